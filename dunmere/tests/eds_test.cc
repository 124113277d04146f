// dunmere on Evolution Data Server: the same events put in a vdir and in an EDS calendar must give
// the same replies. Runs on a private headless EDS (see headless_eds.h); the tool runs as a
// process, the store also in this one where exact windows are needed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/eds_event_store.h"
#include "calendar/tests/headless_eds.h"
#include "foundation/iso8601.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;
using calendar::testing::HeadlessEds;
using nlohmann::json;

// A source registry of EDS, once finalized, leaves the objects of its private thread behind; this
// program makes and drops several. GLib keeps no frame pointers, so allocations are traced with
// the slow unwinder to tell that they come from there.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libedataserver-1.2.so\n"; }

namespace {

const foundation::ISO8601DateFormatter iso;
constexpr double kHour = 3600, kDay = 86400;
// A run that takes longer than this is a hang; the services answer in well under a second.
constexpr auto kRunDeadline = std::chrono::seconds(60);

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// 20240510T100000Z, or its date alone.
std::string utc(double t) {
  std::string out;
  for (char c : iso.stringFromDate(t))
    if (c != '-' && c != ':') out += c;
  return out;
}
std::string day(double t) { return utc(t).substr(0, 8); }

std::string ics(const std::string& events) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n" + events + "END:VCALENDAR\r\n";
}

std::string vevent(const std::string& lines) {
  return "BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\n" + lines + "END:VEVENT\r\n";
}

struct Outcome {
  json reply;
  std::string err;
  int exit = -1;  // -1: killed at the deadline
};

// Runs dunmere with changes to this process's environment (none: unset), bounded in time.
Outcome dunmere(const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env,
                const std::string& input = "") {
  std::vector<std::string> argv{DUNMERE_PATH}, environment;
  argv.insert(argv.end(), args.begin(), args.end());
  for (const auto& [name, value] : env) environment.push_back(value ? name + "=" + *value : name);
  testing_support::ProcessResult p = testing_support::runProcess(
      argv, {.deadline = kRunDeadline, .environment = environment, .input = input});
  Outcome r;
  if (p.timedOut) return r;
  r.exit = p.signal ? 128 + p.signal : p.exitCode;
  r.reply = json::parse(p.out, nullptr, false);
  r.err = p.err;
  return r;
}

// One headless EDS for the whole program; each test adds its own calendars and removes them.
class Eds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { eds_ = new HeadlessEds(); }
  static void TearDownTestSuite() {
    delete eds_;
    eds_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(eds_->ok()) << eds_->log();
    vdir_ = fs::path(eds_->home()) / "vdir";
    put(vdir_ / "authorization", "fullAccess\n");
    put(vdir_ / "addresses", "me@example.com\n");
    // The EDS store takes the user's addresses from the vdir store's default folder.
    put(fs::path(eds_->home()) / ".local/share/quorvane/calendars/addresses", "me@example.com\n");
  }
  void TearDown() override {
    for (const std::string& uid : calendars_) eds_->removeCalendar(uid);
    fs::remove_all(vdir_);
    fs::remove_all(fs::path(eds_->home()) / ".local/share/quorvane");
  }

  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The same calendar, with the same title and items, in the vdir and in EDS.
  void addCalendar(const std::string& folder, const std::string& title,
                   const std::map<std::string, std::string>& items) {
    put(vdir_ / folder / "displayname", title);
    std::vector<std::string> texts;
    for (const auto& [name, text] : items) {
      put(vdir_ / folder / (name + ".ics"), text);
      texts.push_back(text);
    }
    std::string uid = eds_->addCalendar(title);
    ASSERT_FALSE(uid.empty()) << eds_->log();
    calendars_.push_back(uid);
    ASSERT_TRUE(eds_->addEvents(uid, texts)) << eds_->log();
  }

  Outcome onVdir(const std::vector<std::string>& args, const std::string& input = "") {
    return checked(dunmere(args, {{"QUORVANE_CALENDARS", vdir_.string()}}, input));
  }
  Outcome onEds(const std::vector<std::string>& args, const std::string& input = "") {
    return checked(dunmere(args, {{"QUORVANE_CALENDARS", std::nullopt}}, input));
  }
  static Outcome checked(Outcome r) {
    EXPECT_NE(r.exit, -1) << "no reply before the deadline";
    EXPECT_EQ(r.err, "");
    return r;
  }

  static HeadlessEds* eds_;
  fs::path vdir_;
  std::vector<std::string> calendars_;
};

HeadlessEds* Eds::eds_ = nullptr;

TEST_F(Eds, SameRecordsAsTheVdir) {
  // Noon UTC of three weeks ago: a weekly series from there at 09:00 in New York passes a clock
  // change within the year listed below.
  double first = std::floor(now() / kDay) * kDay - 21 * kDay + 12 * kHour;
  auto ny = [&](int week, const char* time = "T090000") {
    return "TZID=America/New_York:" + day(first + week * 7 * kDay) + time;
  };
  std::string series = ics(
      vevent("UID:weekly@example.com\r\nDTSTART;" + ny(0) + "\r\nDTEND;" + ny(0, "T100000") +
             "\r\nRRULE:FREQ=WEEKLY;COUNT=52\r\nEXDATE;" + ny(4) +
             "\r\nSUMMARY:Weekly\r\nLOCATION:https://meet.google.com/abc-defg-hij\r\n") +
      vevent("UID:weekly@example.com\r\nRECURRENCE-ID;" + ny(5) + "\r\nDTSTART;" +
             ny(5, "T140000") + "\r\nDTEND;" + ny(5, "T150000") + "\r\nSUMMARY:Weekly, moved\r\n"));
  std::string partstats;
  for (const char* p : {"NEEDS-ACTION", "ACCEPTED", "DECLINED", "TENTATIVE", "DELEGATED",
                        "COMPLETED", "IN-PROCESS"})
    partstats +=
        std::string("ATTENDEE;CN=") + p + ";PARTSTAT=" + p + ":mailto:" + p + "@example.com\r\n";
  double soon = std::floor(now() / kHour) * kHour + 2 * kDay;
  std::string meeting = ics(vevent(
      "UID:meeting@example.com\r\nDTSTART:" + utc(soon) + "\r\nDTEND:" + utc(soon + kHour) +
      "\r\nSUMMARY:Review\r\nLOCATION:Room 4\r\nDESCRIPTION:Agenda\\nJoin https://zoom.us/j/7\r\n"
      "URL:https://example.com/review\r\nTRANSP:TRANSPARENT\r\n"
      "ORGANIZER;CN=Boss:mailto:Boss@Example.com\r\n" +
      partstats +
      "ATTENDEE;CN=No Status:mailto:none@example.com\r\n"
      "ATTENDEE;CN=Me;PARTSTAT=TENTATIVE:mailto:ME@example.com\r\n"
      "ATTENDEE;CN=Hall;CUTYPE=ROOM;PARTSTAT=ACCEPTED:mailto:hall@example.com\r\n"));
  std::string tokyo = ics(vevent("UID:tokyo@example.com\r\nDTSTART;TZID=Asia/Tokyo:" + day(soon) +
                                 "T080000\r\nDURATION:PT45M\r\nSUMMARY:Early in Tokyo\r\n"));
  std::string holiday = ics(vevent("UID:holiday@example.com\r\nDTSTART;VALUE=DATE:" + day(soon) +
                                   "\r\nSUMMARY:Holiday\r\n"));
  addCalendar("team", "Team",
              {{"weekly", series}, {"meeting", meeting}, {"tokyo", tokyo}, {"holiday", holiday}});

  Outcome vdir = onVdir({"events", "8760"});
  Outcome eds = onEds({"events", "8760"});
  ASSERT_EQ(vdir.reply["status"], "granted");
  ASSERT_EQ(eds.reply["status"], "granted");
  const json& expected = vdir.reply["events"];
  const json& got = eds.reply["events"];
  // The series' occurrences from today on, without the excluded one, the moved one in its place,
  // the meeting and the Tokyo event; no all-day event.
  ASSERT_GE(expected.size(), 40u);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "record " << i;
  EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                          [](const json& e) { return e["title"] == "Weekly, moved"; }));
}

TEST_F(Eds, WindowEdgesAreExact) {
  // A window of one afternoon, and events in New York that touch its edges from either side.
  const double w0 = 1772323200 + 15 * kHour, w1 = w0 + 3 * kHour;  // 2026-03-01T15:00Z .. 18:00Z
  auto local = [](double t) { return "TZID=America/New_York:" + utc(t - 5 * kHour).substr(0, 15); };
  struct Case {
    const char* uid;
    double start, end;
    bool listed;
  } cases[] = {
      {"ends-at-start", w0 - kHour, w0, false}, {"ends-after-start", w0 - kHour, w0 + 1, true},
      {"empty-at-start", w0, w0, true},         {"starts-before-end", w1 - 1, w1 + kHour, true},
      {"starts-at-end", w1, w1 + kHour, false}, {"empty-at-end", w1, w1, false},
      {"spans", w0 - kDay, w1 + kDay, true},
  };
  std::map<std::string, std::string> items;
  for (const Case& c : cases)
    items[c.uid] = ics(vevent(std::string("UID:") + c.uid + "\r\nDTSTART;" + local(c.start) +
                              "\r\nDTEND;" + local(c.end) + "\r\nSUMMARY:x\r\n"));
  addCalendar("edges", "Edges", items);

  std::unique_ptr<calendar::EventStore> eds = calendar::openEdsEventStore();
  ASSERT_TRUE(eds);
  std::map<std::string, std::pair<double, double>> listed, expected;
  for (const calendar::Event& e : eds->eventsMatchingPredicate(eds->predicateForEvents(w0, w1)))
    listed[*e.eventIdentifier] = {*e.startDate, *e.endDate};
  for (const Case& c : cases)
    if (c.listed) expected[c.uid] = {c.start, c.end};
  EXPECT_EQ(listed, expected);
}

TEST_F(Eds, CreateThenListInBothStores) {
  put(vdir_ / "personal" / "displayname", "Personal");
  put(vdir_ / "default_calendar", "personal");
  double start = std::floor(now() / kHour) * kHour + 5 * kHour;
  std::string input = R"({"title":"Kick-off","start":")" + iso.stringFromDate(start) +
                      R"(","end":")" + iso.stringFromDate(start + kHour) +
                      R"(","notes":"https://zoom.us/j/99","url":"https://example.com/k"})";
  for (bool onEdsStore : {false, true}) {
    SCOPED_TRACE(onEdsStore ? "EDS" : "vdir");
    Outcome created = onEdsStore ? onEds({"create"}, input) : onVdir({"create"}, input);
    ASSERT_EQ(created.reply["ok"], true) << created.reply;
    EXPECT_EQ(created.reply["calendar"], "Personal");  // the default calendar of a new EDS
    std::string id = created.reply["id"];
    EXPECT_FALSE(id.empty());
    Outcome listed = onEdsStore ? onEds({"events"}) : onVdir({"events"});
    json record;
    for (const json& e : listed.reply["events"])
      if (e["id"] == id + "@" + iso.stringFromDate(start)) record = e;
    EXPECT_EQ(record["title"], "Kick-off") << listed.reply;
    EXPECT_EQ(record["end"], iso.stringFromDate(start + kHour));
    EXPECT_EQ(record["calendar"], "Personal");
    EXPECT_EQ(record["link"], "https://zoom.us/j/99");
  }
}

TEST_F(Eds, SpacesAtTheEdgesOfWhatCreateSavedComeBack) {
  // EDS stores what it is sent as libical parses it, which trims every value: a title or notes
  // the user began or ended with spaces or tabs must come back as typed all the same.
  put(vdir_ / "personal" / "displayname", "Personal");
  put(vdir_ / "default_calendar", "personal");
  struct Case {
    const char* title;
    const char* notes;
  };
  const Case cases[] = {{"  Lead and trail  ", "\tnotes "},
                        {"Trail only\t", "  two lines\nof notes"},
                        {" \t Mixed", "plain"}};
  double start = std::floor(now() / kHour) * kHour + 5 * kHour;
  for (bool onEdsStore : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(onEdsStore ? "EDS: " : "vdir: ") + c.title);
      json input = {{"title", c.title},
                    {"notes", c.notes},
                    {"start", iso.stringFromDate(start)},
                    {"end", iso.stringFromDate(start + kHour)}};
      Outcome created =
          onEdsStore ? onEds({"create"}, input.dump()) : onVdir({"create"}, input.dump());
      ASSERT_EQ(created.reply["ok"], true) << created.reply;
      std::string id = created.reply["id"];
      Outcome listed = onEdsStore ? onEds({"events"}) : onVdir({"events"});
      json record;
      for (const json& e : listed.reply["events"])
        if (e["id"] == id + "@" + iso.stringFromDate(start)) record = e;
      EXPECT_EQ(record["title"], std::string(c.title)) << listed.reply;
      EXPECT_EQ(record["notes"], std::string(c.notes));
    }
  }
}

// Without a calendar factory EDS is unreachable: restricted, answered at once. Without a session
// bus, configured or reachable, the tool keeps to the vdir in its default folder.
TEST_F(Eds, UnreachableOrAbsent) {
  eds_->stopFactory();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(onEds({"status"}).reply, (json{{"status", "restricted"}}));
  EXPECT_EQ(onEds({"events"}).reply, (json{{"status", "restricted"}, {"events", json::array()}}));
  std::string input =
      R"({"title":"x","start":"2030-01-01T10:00:00Z","end":"2030-01-01T11:00:00Z"})";
  EXPECT_EQ(onEds({"create"}, input).reply,
            (json{{"ok", false}, {"error", "no calendar access"}, {"status", "restricted"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_TRUE(eds_->startFactory()) << eds_->log();

  std::string noBus = (fs::path(eds_->home()) / "no-bus").string();
  fs::create_directories(noBus);
  const std::map<std::string, std::optional<std::string>> absent[] = {
      {{"QUORVANE_CALENDARS", std::nullopt},
       {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
       {"XDG_RUNTIME_DIR", noBus}},
      {{"QUORVANE_CALENDARS", std::nullopt},
       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + noBus + "/bus"}},
  };
  for (const auto& env : absent) {
    Outcome r = checked(dunmere({"status"}, env));
    EXPECT_EQ(r.reply, (json{{"status", "notDetermined"}}));  // no vdir in the default folder
  }
}

}  // namespace

namespace {

// Day of the month of a year's n-th Sunday of a month (n = -1: the last).
int sunday(int year, unsigned month, int n) {
  using namespace std::chrono;
  year_month_weekday ymw = n > 0 ? year_month_weekday{std::chrono::year{year} / month / Sunday[n]}
                                 : year_month_weekday{};
  if (n > 0) return static_cast<int>(static_cast<unsigned>(year_month_day{ymw}.day()));
  year_month_weekday_last last{std::chrono::year{year} / month / Sunday[std::chrono::last]};
  return static_cast<int>(static_cast<unsigned>(year_month_day{last}.day()));
}

std::string date(int year, unsigned month, int dayOfMonth) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02u%02d", year, month, dayOfMonth);
  return text;
}

}  // namespace

TEST_F(Eds, TrickyEventsGiveTheSameRecordsInBothStores) {
  // All in next year, whose clock changes are worked out here: times the clocks skip or show
  // twice, zones 30 and 45 minutes off the hour with their own daylight saving, a series that
  // goes on after one of its instances fell in a gap, a monthly rule from the 31st, an override
  // for this and all later instances, RDATEs of whole days.
  using namespace std::chrono;
  int y = static_cast<int>(year_month_day{floor<days>(system_clock::now())}.year()) + 1;
  auto in = [](const char* zone, const std::string& d, const char* time) {
    return std::string("TZID=") + zone + ":" + d + time;
  };
  auto item = [](const std::string& uid, const std::string& lines) {
    return ics(vevent("UID:" + uid + "\r\n" + lines + "SUMMARY:" + uid + "\r\n"));
  };
  std::map<std::string, std::string> items;
  const std::string nyGap = date(y, 3, sunday(y, 3, 2)), nyTwice = date(y, 11, sunday(y, 11, 1));
  items["ny-gap"] = item(
      "ny-gap", "DTSTART;" + in("America/New_York", nyGap, "T023000") + "\r\nDURATION:PT1H\r\n");
  items["ny-twice"] = item("ny-twice", "DTSTART;" + in("America/New_York", nyTwice, "T013000") +
                                           "\r\nDURATION:PT30M\r\n");
  // Chatham springs from 02:45 to 03:45 on the last Sunday of September.
  const std::string chatham = date(y, 9, sunday(y, 9, -1) - 7);
  items["chatham"] = item("chatham", "DTSTART;" + in("Pacific/Chatham", chatham, "T030000") +
                                         "\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n");
  // Lord Howe springs from 02:00 to 02:30 on the first Sunday of October, and falls back from
  // 02:00 to 01:30 on the first Sunday of April.
  const std::string lordHowe = date(y, 9, sunday(y, 10, 1) + 30 - 7);
  items["lord-howe"] =
      item("lord-howe", "DTSTART;" + in("Australia/Lord_Howe", lordHowe, "T021500") +
                            "\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n");
  items["lord-howe-twice"] =
      item("lord-howe-twice",
           "DTSTART;" + in("Australia/Lord_Howe", date(y, 4, sunday(y, 4, 1)), "T014500") +
               "\r\nDURATION:PT20M\r\n");
  items["kathmandu"] =
      item("kathmandu", "DTSTART;" + in("Asia/Kathmandu", date(y, 6, 1), "T090000") +
                            "\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=3\r\n");
  items["monthly-31"] =
      item("monthly-31", "DTSTART;" + in("Europe/Berlin", date(y, 1, 31), "T100000") +
                             "\r\nDURATION:PT1H\r\nRRULE:FREQ=MONTHLY;COUNT=6\r\n");
  items["rdate-days"] =
      item("rdate-days", "DTSTART;" + in("Europe/Berlin", date(y, 6, 1), "T090000") +
                             "\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\nRDATE;VALUE=DATE:" +
                             date(y, 6, 10) + "," + date(y, 6, 12) + "\r\n");
  const std::string may = date(y, 5, 4);
  items["future"] = ics(vevent("UID:future\r\nDTSTART:" + may +
                               "T090000Z\r\nDURATION:PT1H\r\n"
                               "RRULE:FREQ=DAILY;COUNT=10\r\nSUMMARY:Daily\r\n") +
                        vevent("UID:future\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:" + date(y, 5, 8) +
                               "T090000Z\r\n" + "DTSTART:" + date(y, 5, 8) +
                               "T100000Z\r\nDURATION:PT30M\r\nSUMMARY:Later\r\n"));
  addCalendar("tricky", "Tricky", items);

  Outcome vdir = onVdir({"events", "43800"});
  Outcome eds = onEds({"events", "43800"});
  ASSERT_EQ(vdir.reply["status"], "granted");
  ASSERT_EQ(eds.reply["status"], "granted");
  // Each record by its key, so that a difference names the occurrence it is in.
  auto byId = [](const json& events) {
    std::map<std::string, json> out;
    for (const json& e : events) out[e["id"]] = e;
    return out;
  };
  std::map<std::string, json> expected = byId(vdir.reply["events"]),
                              got = byId(eds.reply["events"]);
  EXPECT_EQ(expected.size(), 2u + 4 + 4 + 1 + 3 + 6 + 4 + 10);
  for (const auto& [id, record] : expected) {
    auto it = got.find(id);
    if (it == got.end()) {
      ADD_FAILURE() << "only in the vdir: " << record.dump();
      continue;
    }
    EXPECT_EQ(it->second, record);
  }
  for (const auto& [id, record] : got)
    if (!expected.count(id)) ADD_FAILURE() << "only in EDS: " << record.dump();
}
