// The built tool as the host runs it: a process with arguments, standard input, one reply line on
// standard output and an exit status, on a store in a temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/iso8601.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The same formatter makes the expected reply strings and, through utc(), the stamps in the
// calendar files, so both sides of a comparison come from one instant.
const foundation::ISO8601DateFormatter iso;

struct Result {
  std::string out, err;
  int exit = -1;
  // Parsing runs with exceptions off. Output that is not JSON gives a discarded value, which
  // equals no expected object, so the comparison fails instead of throwing.
  json reply() const { return json::parse(out, nullptr, false); }
};

// Runs the tool once as a new process. Nothing carries over between two calls except the files
// under root.
Result runTool(const std::vector<std::string>& args, const fs::path& root,
               const std::string& input = "") {
  std::vector<std::string> argv{DUNMERE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::ProcessOptions options;
  // The variable points the tool at the test's own store, and TZ keeps the machine's time zone out
  // of dates such as that of the all-day event.
  options.environment = {"QUORVANE_CALENDARS=" + root.string(), "TZ=UTC"};
  options.input = input;
  testing_support::ProcessResult p = testing_support::runProcess(argv, options);
  // A run ended by a signal is reported as 128 plus its number, as shells do. Signal 11 gives 139,
  // so a crash cannot pass for the exit status 0 or 1 that the tests expect.
  return {p.out, p.err, p.signal ? 128 + p.signal : p.exitCode};
}

// Replaces the file if it exists and makes its folders first. Binary mode keeps CRLF and NUL bytes
// as given, and the temporary stream closes at the end of the statement, so the text is on disk
// before the next run.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Drops the dashes and colons to get the stamp form of iCalendar. The first eight characters are
// the date alone, which the all-day event uses.
std::string utc(double t) {
  std::string s = iso.stringFromDate(t);  // 2024-05-10T10:00:00Z -> 20240510T100000Z
  std::string out;
  for (char c : s)
    if (c != '-' && c != ':') out += c;
  return out;
}

// Seconds since the epoch, with a fraction. It has to be the system clock, because the result is
// turned into calendar dates.
double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives each test a store of its own in a temporary folder. Tests lay out files with put(), start
// the tool with run(), and compare the reply, the exit status or the files left behind.
class Process : public ::testing::Test {
 protected:
  // At 10:20 base_ becomes 11:00, and at exactly 10:00 it is 11:00 too, so it lies after the
  // present by an hour at most. The window sums in the tests rest on that range.
  void SetUp() override {
    root_ = temp_.path();
    // The next full hour: far enough from "now" that the run's own clock reads agree.
    base_ = std::floor(now() / 3600) * 3600 + 3600;
  }
  // Lays out a store with full access and one calendar. default_calendar holds the folder name
  // "work", while replies show the display name "Work".
  void granted() {
    put(root_ / "authorization", "fullAccess");
    put(root_ / "work" / "displayname", "Work");
    put(root_ / "default_calendar", "work");
  }
  // Every run writes one line and nothing on standard error.
  Result run(const std::vector<std::string>& args, const std::string& input = "") {
    Result r = runTool(args, root_, input);
    EXPECT_EQ(r.err, "");
    // One line feed in all, and one as the last byte, together mean a single finished line.
    // Emptiness is tested before back(), which is undefined on an empty string.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_FALSE(r.out.empty() || r.out.back() != '\n');
    return r;
  }
  testing_support::TempFolder temp_{"dunmere_process_test"};
  fs::path root_;
  double base_ = 0;
};

// Wraps events in a calendar. They are joined as they stand, so each event text must end with its
// own CRLF or END:VCALENDAR would run into its last line.
std::string ics(const std::string& events) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n" + events + "END:VCALENDAR\r\n";
}

}  // namespace

// No arguments mean the same as status, and a surplus argument is ignored. "Status" is refused
// because command words are matched with their case.
TEST_F(Process, StatusAndUnknownCommands) {
  Result r = run({});
  EXPECT_EQ(r.out, "{\"status\":\"notDetermined\"}\n");
  EXPECT_EQ(r.exit, 0);
  r = run({"status", "extra"});
  EXPECT_EQ(r.reply(), (json{{"status", "notDetermined"}}));
  // status never asks: no decision was written.
  EXPECT_FALSE(fs::exists(root_ / "authorization"));
  r = run({"Status"});
  EXPECT_EQ(r.out, "{\"error\":\"unknown command\"}\n");
  EXPECT_EQ(r.exit, 1);
}

// The consent file supplies the answer to the access question. The status run is a separate
// process, so its "granted" must come from a decision kept in the store.
TEST_F(Process, UndecidedThenGrantedIsRemembered) {
  put(root_ / "consent", "grant");
  Result r = run({"events"});
  EXPECT_EQ(r.reply(), (json{{"status", "granted"}, {"events", json::array()}}));
  EXPECT_EQ(run({"status"}).reply()["status"], "granted");
  // An empty authorization file counts as undecided, so the tool asks again and this time meets
  // the refusal. A refusal is an ordinary reply and exits with 0.
  put(root_ / "authorization", "");
  put(root_ / "consent", "deny");
  r = run({"events"});
  EXPECT_EQ(r.reply(), (json{{"status", "denied"}, {"events", json::array()}}));
  EXPECT_EQ(r.exit, 0);
}

// The consent file would grant access, so "denied" shows that the question was not put. The event
// at base_ lies in the coming hour, so an empty list shows that it was withheld.
TEST_F(Process, WriteOnlyNeitherAsksNorReads) {
  put(root_ / "authorization", "writeOnly");
  put(root_ / "consent", "grant");
  put(root_ / "work" / "a.ics",
      ics("BEGIN:VEVENT\r\nUID:a\r\nDTSTART:" + utc(base_) + "\r\nEND:VEVENT\r\n"));
  EXPECT_EQ(run({"events"}).reply(), (json{{"status", "denied"}, {"events", json::array()}}));
  // The input is complete and its times are in order, which leaves the missing access as the
  // reason for the refusal.
  Result r = run({"create"},
                 R"({"title":"x","start":"2030-01-01T10:00:00Z","end":"2030-01-01T11:00:00Z"})");
  EXPECT_EQ(r.reply(),
            (json{{"ok", false}, {"error", "no calendar access"}, {"status", "denied"}}));
  EXPECT_EQ(run({"status"}).reply()["status"], "denied");
}

// Follows one daily series through an exception date, a moved occurrence and two window lengths,
// next to an all-day event and a broken file that must not appear in the list.
TEST_F(Process, ListsOccurrencesOfTheWindow) {
  granted();
  // This address matches the first attendee although the case differs. That attendee then supplies
  // myStatus and is left out of the attendees list.
  put(root_ / "addresses", "me@example.com\n");
  double day = 86400;
  put(root_ / "work" / "series.ics",
      ics("BEGIN:VEVENT\r\nUID:series-1\r\nDTSTART:" + utc(base_ - 10 * day) +
          "\r\nDURATION:PT30M\r\n"
          "RRULE:FREQ=DAILY\r\nEXDATE:" +
          utc(base_ - 2 * day) +
          "\r\nSUMMARY:Daily\r\n"
          "LOCATION:https://zoom.us/j/42\r\n"
          "ATTENDEE;CN=Me;PARTSTAT=TENTATIVE:mailto:ME@example.com\r\n"
          "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
          "ATTENDEE;CN=Hall;CUTYPE=ROOM:mailto:hall@example.com\r\n"
          "END:VEVENT\r\n"
          // The occurrence of tomorrow moves beyond the window.
          "BEGIN:VEVENT\r\nUID:series-1\r\nRECURRENCE-ID:" +
          utc(base_ + day) + "\r\nDTSTART:" + utc(base_ + 5 * day) +
          "\r\nDURATION:PT30M\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n"));
  put(root_ / "work" / "allday.ics",
      ics("BEGIN:VEVENT\r\nUID:allday\r\nDTSTART;VALUE=DATE:" + utc(base_).substr(0, 8) +
          "\r\nSUMMARY:Holiday\r\nEND:VEVENT\r\n"));
  // The explicit length keeps the leading NUL, at which a plain C string would end.
  put(root_ / "work" / "garbage.ics", std::string("\0\xFF\xFE garbage BEGIN:VEVENT", 23));

  // Of the daily slots only base_ fits into 48 hours. The next day's has moved to day five, and
  // base_ plus two days is past the end because base_ itself is later than now.
  Result r = run({"events", "48"});
  EXPECT_EQ(r.exit, 0);
  json reply = r.reply();
  ASSERT_EQ(reply["status"], "granted");
  std::vector<std::string> ids;
  for (const json& e : reply["events"]) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"series-1@" + iso.stringFromDate(base_)})) << r.out;

  // With 90 hours, the slots two and three days after base_ come in, at most 49 and 73 hours away.
  // Day four is at least 96 hours away, and the moved occurrence on day five is further still.
  r = run({"events", "90"});
  reply = r.reply();
  ids.clear();
  for (const json& e : reply["events"]) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"series-1@" + iso.stringFromDate(base_),
                                           "series-1@" + iso.stringFromDate(base_ + 2 * day),
                                           "series-1@" + iso.stringFromDate(base_ + 3 * day)}));
  json first = reply["events"][0];
  EXPECT_EQ(first["myStatus"], "tentative");
  // The user's own entry and the room are gone, which leaves the one other guest.
  EXPECT_EQ(first["attendees"],
            (json{{{"name", "Ann"}, {"email", "ann@example.com"}, {"status", "accepted"}}}));
  EXPECT_EQ(first["link"], "https://zoom.us/j/42");
  EXPECT_EQ(first["calendar"], "Work");
  // The series has a DURATION and no DTEND, so the end is the start plus 30 minutes, or 1800
  // seconds.
  EXPECT_EQ(first["end"], iso.stringFromDate(base_ + 1800));

  // A window that ends now still reaches three hours back: yesterday's EXDATE'd slot and the
  // occurrence two days ago are both outside it.
  EXPECT_EQ(run({"events", "0"}).reply()["events"], json::array());
}

// Saves an event in one process and lists it in another, so what comes back has been through the
// file.
TEST_F(Process, CreateThenListRoundTrip) {
  granted();
  std::string start = iso.stringFromDate(base_), end = iso.stringFromDate(base_ + 2700);
  Result r = run({"create"},
                 R"({"title":"Kick-off","start":")" + start + R"(","end":")" + end +
                     R"(","notes":"Agenda: scope","url":"https://meet.google.com/kic-koff-now"})");
  EXPECT_EQ(r.exit, 0);
  json saved = r.reply();
  ASSERT_EQ(saved["ok"], true) << r.out;
  EXPECT_EQ(saved["calendar"], "Work");
  std::string id = saved["id"];
  // The saved id names the event and its file. Listing adds "@" and the start to tell occurrences
  // apart, so the bare id must not contain that sign.
  EXPECT_EQ(id.find('@'), std::string::npos);
  EXPECT_TRUE(fs::exists(root_ / "work" / (id + ".ics")));

  // No window length is given. The default one must take in base_, at most an hour ahead.
  json listed = run({"events"}).reply()["events"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id + "@" + start);
  EXPECT_EQ(listed[0]["title"], "Kick-off");
  EXPECT_EQ(listed[0]["start"], start);
  EXPECT_EQ(listed[0]["end"], end);
  EXPECT_EQ(listed[0]["notes"], "Agenda: scope");
  EXPECT_EQ(listed[0]["link"], "https://meet.google.com/kic-koff-now");
}

// Input that cannot be used exits with 1, while a well-formed request that the store cannot serve
// gets ok false and exits with 0.
TEST_F(Process, CreateRepliesAndExitCodes) {
  granted();
  // The raw text can be compared because the JSON library keeps object keys sorted, which puts
  // "error" before "ok".
  EXPECT_EQ(run({"create"}).out, "{\"error\":\"bad input\",\"ok\":false}\n");
  EXPECT_EQ(run({"create"}).exit, 1);
  EXPECT_EQ(run({"create", "--dry-run"}, "[1]").exit, 1);
  // The end equals the start, so an event of no length counts as a bad time.
  Result r = run({"create"},
                 R"({"title":"x","start":"2030-01-01T10:00:00Z","end":"2030-01-01T10:00:00Z"})");
  EXPECT_EQ(r.reply(), (json{{"ok", false}, {"error", "bad time"}}));
  EXPECT_EQ(r.exit, 1);
  r = run({"x", "--dry-run", "create"});  // not the command word
  EXPECT_EQ(r.exit, 1);
  // Flags may follow the command in any number, and an unknown one is ignored. The start,
  // 12:00:00.123 at +02:00, becomes 10:00:00Z: the offset is taken off and the fraction dropped.
  // It therefore precedes the end, although its written hour is later.
  r = run({"create", "--verbose", "--dry-run"},
          R"({"title":"T","start":"2030-01-01T12:00:00.123+02:00","end":"2030-01-01T11:00:00Z"})");
  EXPECT_EQ(r.reply(), (json{{"ok", true},
                             {"dryRun", true},
                             {"title", "T"},
                             {"start", "2030-01-01T10:00:00Z"},
                             {"end", "2030-01-01T11:00:00Z"}}));
  EXPECT_EQ(r.exit, 0);
  fs::remove(root_ / "default_calendar");
  r = run({"create"},
          R"({"title":"x","start":"2030-01-01T10:00:00Z","end":"2030-01-01T11:00:00Z"})");
  EXPECT_EQ(r.reply(), (json{{"ok", false}, {"error", "no default calendar"}}));
  EXPECT_EQ(r.exit, 0);
}

TEST_F(Process, ReadOnlyCalendarRefusesTheSave) {
  granted();
  // Without the write bit no file can be made in the folder, but its display name can still be
  // read for the message.
  fs::permissions(root_ / "work", fs::perms::owner_read | fs::perms::owner_exec);
  Result r = run({"create"},
                 R"({"title":"x","start":"2030-01-01T10:00:00Z","end":"2030-01-01T11:00:00Z"})");
  EXPECT_EQ(r.reply(),
            (json{{"ok", false}, {"error", "The calendar \u201CWork\u201D is read-only."}}));
  EXPECT_EQ(r.exit, 0);
  // Deleting entries needs write permission on their folder, so the bits are put back before the
  // temporary folder is cleared away.
  fs::permissions(root_ / "work", fs::perms::owner_all);
  std::vector<std::string> left;
  for (auto& f : fs::directory_iterator(root_ / "work")) left.push_back(f.path().filename());
  // The refused save must leave nothing behind, not even a partial file.
  EXPECT_EQ(left, (std::vector<std::string>{"displayname"}));
}

// Feeds the tool oversized, deeply nested and random input, first as a request and then as
// calendar files. An expected status or reply also proves that the process survived.
TEST_F(Process, LargeAndHostileInputNeverCrashes) {
  granted();
  std::string big =
      R"({"title":"big","start":"2030-01-01T10:00:00Z","end":"2030-01-01T11:00:00Z","notes":")";
  big.append(8 << 20, 'n');
  big += "\"}";
  Result r = run({"create", "--dry-run"}, big);
  EXPECT_EQ(r.reply()["ok"], true);
  // About a million open brackets. A parser that recursed once per bracket could run out of stack,
  // which would show as a signal status instead of 1.
  std::string deep(1 << 20, '[');
  EXPECT_EQ(run({"create"}, deep).exit, 1);
  // The fixed seed gives the same noise in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string noise(1 << 16, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  EXPECT_EQ(run({"create"}, noise).reply()["error"], "bad input");

  std::string nested;
  for (int i = 0; i < 200000; ++i) nested += "BEGIN:VEVENT\r\n";
  put(root_ / "work" / "nested.ics", nested);
  put(root_ / "work" / "noise.ics", noise);
  // One occurrence per second since 1970 puts well over a billion of them before the window, so
  // the run cannot afford to step through them from the start.
  put(root_ / "work" / "secondly.ics",
      ics("BEGIN:VEVENT\r\nUID:s\r\nDTSTART:19700101T000000Z\r\nRRULE:FREQ=SECONDLY\r\nEND:"
          "VEVENT\r\n"));
  // libical reports an END with nothing open on standard error, where a run writes nothing; the
  // file around it is still read.
  put(root_ / "work" / "stray.ics",
      "END:VEVENT\r\n" +
          ics("BEGIN:VEVENT\r\nUID:stray\r\nDTSTART:" + utc(base_) + "\r\nEND:VEVENT\r\n") +
          "END:VCALENDAR\r\n");
  // The length is far beyond any integer type, yet it must give a normal reply.
  r = run({"events", "1e300"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.reply()["status"], "granted");
  // Searches the raw line for the one id, because other files in the store may add events to so
  // wide a window.
  EXPECT_NE(r.out.find("\"stray@" + iso.stringFromDate(base_) + "\""), std::string::npos) << r.out;
  EXPECT_EQ(run({"events", "nan"}).reply()["events"], json::array());
}
