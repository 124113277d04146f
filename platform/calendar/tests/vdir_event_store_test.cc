/*
 * Drives a vdir event store through real folders and files in a temporary root: the tests write
 * settings and calendar items, call the store, and check its answers or what it left on disk. Each
 * subfolder of the root is a calendar, its .ics files are the items, and plain files in the root
 * hold authorization, consent, own addresses and the default calendar. The store rereads these
 * files on each call, so a test can change them under a store it has already made. Access answers
 * arrive through a dispatch queue, so tests wait for them on a condition variable.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "calendar/vdir_event_store.h"
#include "foundation/iso8601.h"
#include "support/temp_folder.h"
#include "test_dates.h"

using namespace calendar;
using calendar::tests::at;
using calendar::tests::iso;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders, so putting a file into a new subfolder also creates that
// calendar. An existing file is replaced, and the temporary stream closes at the end of the
// statement, so the store reads the whole text afterwards.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using testing_support::slurp;

// Builds a one-hour event. The extra text goes in just before END:VEVENT and has to bring its own
// line ends.
std::string event(const std::string& uid, const std::string& start, const std::string& extra = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:" + start +
         "\r\nDURATION:PT1H\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Waits for one access answer.
struct AnswerBox {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  bool granted = false;
  // The callback keeps a pointer to this box, so the box must outlive any answer still to come.
  // Notifying under the lock keeps the waiter from returning, and the box from being destroyed,
  // while notify_all is still running.
  AccessCompletion completion() {
    return [this](bool g, const Error*) {
      std::lock_guard<std::mutex> lock(m);
      ++calls;
      granted = g;
      cv.notify_all();
    };
  }
  // Tests the count rather than the wakeup alone, so an answer that came before the wait is still
  // seen. False means the time ran out without an answer.
  bool waitFor(double seconds) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return calls > 0; });
  }
};

class VdirStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    // The zone belongs to the whole process, and tzset makes the C library take up the changed
    // variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  testing_support::TempFolder temp_{"vdir_store_test"};
  fs::path root_;
};

}  // namespace

TEST_F(VdirStore, MissingStoreIsAnEmptyUndecidedCalendar) {
  VdirEventStore store((root_ / "nowhere").string());
  EXPECT_EQ(store.authorizationStatusForEntityType(EntityTypeEvent),
            AuthorizationStatusNotDetermined);
  EXPECT_TRUE(store.calendars().empty());
  EXPECT_TRUE(store.eventsMatchingPredicate(store.predicateForEvents(0, 1e9)).empty());
  EXPECT_FALSE(store.defaultCalendarForNewEvents());
}

TEST_F(VdirStore, AuthorizationFromItsFile) {
  VdirEventStore store(root_.string());
  struct {
    const char* text;
    // Words map to their position in the store's list after trimming, and other text has to be a
    // whole decimal number. FullAccess differs in case and is no number, and 99999999999 does not
    // fit 32 bits, so both fall back to 0. 7 and -1 pass through although no word stands for them.
    int status;
  } table[] = {{"notDetermined", 0},
               {"restricted\n", 1},
               {"denied", 2},
               {" fullAccess \n", 3},
               {"writeOnly", 4},
               {"3", 3},
               {"7", 7},
               {"-1", -1},
               {"FullAccess", 0},
               {"", 0},
               {"99999999999", 0}};
  for (auto& row : table) {
    put(root_ / "authorization", row.text);
    EXPECT_EQ(store.authorizationStatusForEntityType(EntityTypeEvent), row.status) << row.text;
  }
}

TEST_F(VdirStore, ConsentIsAskedOnlyWhenUndecidedAndRemembered) {
  VdirEventStore store(root_.string());
  struct {
    const char* consent;
    bool granted;
    // An empty consent file grants, because any answer other than deny or none does.
    const char* remembered;
  } table[] = {
      {"grant", true, "fullAccess\n"}, {"deny", false, "denied\n"}, {"", true, "fullAccess\n"}};
  for (auto& row : table) {
    SCOPED_TRACE(row.consent);
    // Without this the status remembered from the previous row would answer, and the new consent
    // would not be read.
    fs::remove(root_ / "authorization");
    put(root_ / "consent", row.consent);
    AnswerBox box;
    store.requestFullAccessToEvents(box.completion());
    ASSERT_TRUE(box.waitFor(5));
    EXPECT_EQ(box.granted, row.granted);
    EXPECT_EQ(slurp(root_ / "authorization"), row.remembered);
    // Decided now: the answer comes at once and the consent file is not read again.
    put(root_ / "consent", row.granted ? "deny" : "grant");
    AnswerBox again;
    store.requestAccessToEntityType(EntityTypeEvent, again.completion());
    ASSERT_TRUE(again.waitFor(5));
    EXPECT_EQ(again.granted, row.granted);
  }
}

// With none the store drops the completion and records nothing, so the status stays undecided and
// the second request asks afresh.
TEST_F(VdirStore, UnansweredAndLateConsent) {
  VdirEventStore store(root_.string());
  put(root_ / "consent", "none");
  AnswerBox never;
  store.requestFullAccessToEvents(never.completion());
  EXPECT_FALSE(never.waitFor(0.3));
  EXPECT_EQ(store.authorizationStatusForEntityType(EntityTypeEvent),
            AuthorizationStatusNotDetermined);

  // The word ends at the first blank and the rest is read as a delay in seconds, here 0.5. The
  // check below allows 50 ms less than that.
  put(root_ / "consent", "grant 0.5");
  AnswerBox late;
  auto t0 = std::chrono::steady_clock::now();
  store.requestFullAccessToEvents(late.completion());
  ASSERT_TRUE(late.waitFor(5));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
  EXPECT_TRUE(late.granted);
}

// A write-only status is already a decision, so the consent file is not consulted, and only full
// access counts as granted.
TEST_F(VdirStore, WriteOnlyIsNotAskedAgain) {
  VdirEventStore store(root_.string());
  put(root_ / "authorization", "writeOnly");
  put(root_ / "consent", "grant");
  AnswerBox box;
  store.requestFullAccessToEvents(box.completion());
  ASSERT_TRUE(box.waitFor(5));
  EXPECT_FALSE(box.granted);
  EXPECT_EQ(store.authorizationStatusForEntityType(EntityTypeEvent), AuthorizationStatusWriteOnly);
}

TEST_F(VdirStore, QueryOverEveryCalendarInStartThenIdentifierOrder) {
  put(root_ / "work" / "displayname", "Work\n");
  put(root_ / "work" / "b.ics", event("bbb", "20240510T100000Z"));
  put(root_ / "work" / "a.ics", event("zzz", "20240510T090000Z"));
  put(root_ / "private" / "c.ics", event("aaa", "20240510T100000Z"));
  // From here on come entries the query must pass over: a wrong suffix, hidden names, a broken
  // text, a hidden folder, an item outside any calendar, and a pipe and a folder that merely carry
  // the .ics suffix.
  put(root_ / "private" / "notes.txt", event("txt", "20240510T100000Z"));
  put(root_ / "private" / ".hidden.ics", event("hidden", "20240510T100000Z"));
  put(root_ / "private" / "broken.ics", "BEGIN:VCALENDAR\r\nthis is not");
  put(root_ / ".trash" / "d.ics", event("trash", "20240510T100000Z"));
  put(root_ / "loose.ics", event("loose", "20240510T100000Z"));
  ASSERT_EQ(mkfifo((root_ / "private" / "fifo.ics").c_str(), 0644), 0);
  fs::create_directories(root_ / "private" / "folder.ics");

  VdirEventStore store(root_.string());
  auto cals = store.calendars();
  ASSERT_EQ(cals.size(), 2u);
  EXPECT_EQ(cals[0].calendarIdentifier, "private");
  EXPECT_EQ(cals[0].title, "private");  // no displayname: the folder's name
  EXPECT_EQ(cals[1].title, "Work");

  auto events = store.eventsMatchingPredicate(
      store.predicateForEvents(at("2024-05-10T00:00:00Z"), at("2024-05-11T00:00:00Z")));
  // zzz starts at 09:00 and comes first despite its identifier. The two events at 10:00 tie, so
  // aaa precedes bbb although they lie in different calendars.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].eventIdentifier, "zzz");
  EXPECT_EQ(events[1].eventIdentifier, "aaa");
  EXPECT_EQ(events[1].calendar->title, "private");
  EXPECT_EQ(events[2].eventIdentifier, "bbb");
  EXPECT_EQ(events[2].calendar->title, "Work");
}

TEST_F(VdirStore, CurrentUserFromTheAddressesFile) {
  // Covers a blank first line, surrounding spaces, a mailto prefix, mixed case and a last line
  // without a newline; the addresses still match the attendee and the organizer below.
  put(root_ / "addresses", "\n  MAILTO:Me@Example.com \nother@example.com");
  put(root_ / "cal" / "x.ics",
      event("x", "20240510T100000Z",
            "ATTENDEE:mailto:me@EXAMPLE.com\r\nATTENDEE:mailto:someone@example.com\r\n"
            "ORGANIZER:mailto:Other@example.com\r\n"));
  VdirEventStore store(root_.string());
  auto events = store.eventsMatchingPredicate(
      store.predicateForEvents(at("2024-05-10T00:00:00Z"), at("2024-05-11T00:00:00Z")));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].attendees[0].isCurrentUser);
  EXPECT_FALSE(events[0].attendees[1].isCurrentUser);
  EXPECT_TRUE(events[0].organizer->isCurrentUser);
}

// An endless range is cut to four years of 365.25 days, 126230400 seconds. A NaN end must not
// yield a range that compares as forward, and the query returns nothing for such a predicate.
TEST_F(VdirStore, PredicateReachesAtMostFourYears) {
  VdirEventStore store(root_.string());
  Predicate p = store.predicateForEvents(1000, INFINITY);
  EXPECT_DOUBLE_EQ(p.endDate - p.startDate, 4 * 365.25 * 86400);
  p = store.predicateForEvents(1000, NAN);
  EXPECT_FALSE(p.endDate > p.startDate);
  EXPECT_EQ(store.predicateForEvents(1000, 2000).endDate, 2000);
}

TEST_F(VdirStore, DefaultCalendarNamedBySetting) {
  VdirEventStore store(root_.string());
  fs::create_directories(root_ / "work");
  put(root_ / "work" / "displayname", "Work");
  EXPECT_FALSE(store.defaultCalendarForNewEvents());
  // Names that start with a dot or contain a slash are refused before any lookup; missing passes
  // that check but matches no calendar.
  for (const char* bad : {"missing", "../work", ".", "work/x"}) {
    put(root_ / "default_calendar", bad);
    EXPECT_FALSE(store.defaultCalendarForNewEvents()) << bad;
  }
  put(root_ / "default_calendar", "work\n");
  auto cal = store.defaultCalendarForNewEvents();
  ASSERT_TRUE(cal);
  EXPECT_EQ(cal->title, "Work");
  EXPECT_EQ(cal->calendarIdentifier, "work");
}

TEST_F(VdirStore, SavesANewEventAtomicallyAndReadsItBack) {
  put(root_ / "authorization", "fullAccess");
  put(root_ / "work" / "displayname", "Work");
  put(root_ / "default_calendar", "work");
  VdirEventStore store(root_.string());
  Event e;
  e.title = "Sync";
  e.startDate = at("2024-05-10T10:00:00Z");
  e.endDate = at("2024-05-10T10:30:00Z");
  e.notes = "notes";
  e.calendar = store.defaultCalendarForNewEvents();
  Error error;
  ASSERT_TRUE(store.saveEvent(e, SpanThisEvent, true, &error)) << error.localizedDescription;
  ASSERT_TRUE(e.eventIdentifier);
  EXPECT_EQ(e.eventIdentifier->size(), 36u);
  EXPECT_EQ(e.eventIdentifier->find('@'), std::string::npos);
  std::vector<std::string> files;
  for (auto& f : fs::directory_iterator(root_ / "work")) files.push_back(f.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{*e.eventIdentifier + ".ics", "displayname"}));

  auto events = store.eventsMatchingPredicate(
      store.predicateForEvents(at("2024-05-10T00:00:00Z"), at("2024-05-11T00:00:00Z")));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventIdentifier, e.eventIdentifier);
  EXPECT_EQ(events[0].title, "Sync");
  EXPECT_EQ(events[0].notes, "notes");
  EXPECT_EQ(*events[0].endDate, at("2024-05-10T10:30:00Z"));

  // Same content under a new identifier: each save draws its own uid and file name, so the first
  // event is not overwritten.
  Event second = e;
  second.eventIdentifier.reset();
  ASSERT_TRUE(store.saveEvent(second, SpanThisEvent, true, &error));
  EXPECT_NE(second.eventIdentifier, e.eventIdentifier);
}

// The refusals follow the order of the store's checks: access, a calendar being set, its folder
// existing, then its write bits. Each step below removes one obstacle to reach the next.
TEST_F(VdirStore, RefusedSavesLeaveNothingBehind) {
  put(root_ / "work" / "displayname", "Work");
  VdirEventStore store(root_.string());
  Event e;
  e.title = "x";
  e.startDate = at("2024-05-10T10:00:00Z");
  e.endDate = at("2024-05-10T11:00:00Z");
  Error error;
  EXPECT_FALSE(store.saveEvent(e, SpanThisEvent, true, &error));  // no access yet
  EXPECT_EQ(error.localizedDescription, "Access to the calendar has not been granted.");
  put(root_ / "authorization", "fullAccess");
  EXPECT_FALSE(store.saveEvent(e, SpanThisEvent, true, &error));
  EXPECT_EQ(error.localizedDescription, "No calendar has been set.");
  e.calendar = Calendar{"gone", "Gone"};
  EXPECT_FALSE(store.saveEvent(e, SpanThisEvent, true, &error));
  EXPECT_EQ(error.localizedDescription, "The calendar \u201CGone\u201D could not be found.");

  e.calendar = Calendar{"work", "Work"};
  // Clears the write bits for owner, group and others. The store looks at the mode itself, so the
  // refusal also holds for a user such as root whom the system would let write.
  fs::permissions(root_ / "work", fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  EXPECT_FALSE(store.saveEvent(e, SpanThisEvent, true, &error));
  EXPECT_EQ(error.localizedDescription, "The calendar \u201CWork\u201D is read-only.");
  EXPECT_FALSE(e.eventIdentifier);
  size_t entries = 0;
  // Directory iteration also returns hidden names, so a leftover temporary file would be counted.
  for (auto& f : fs::directory_iterator(root_ / "work"))
    entries += f.path().filename() != "displayname";
  EXPECT_EQ(entries, 0u);
}

TEST_F(VdirStore, LargeItemsReadWholeUpToTheLimit) {
  std::string notes(300000, 'n');
  put(root_ / "cal" / "large.ics",
      event("large", "20240510T100000Z", "DESCRIPTION:" + notes + "\r\n"));
  std::string huge = event("huge", "20240510T100000Z", "X-PAD:");
  // Puts the padding right after X-PAD:, ahead of the 27 bytes that close the event and calendar.
  // The padding alone equals the limit, so the whole file exceeds it and is skipped.
  huge.insert(huge.size() - std::string("END:VEVENT\r\nEND:VCALENDAR\r\n").size(),
              std::string(VdirEventStore::kMaxItemBytes, 'x') + "\r\n");
  put(root_ / "cal" / "huge.ics", huge);
  VdirEventStore store(root_.string());
  auto events = store.eventsMatchingPredicate(
      store.predicateForEvents(at("2024-05-10T00:00:00Z"), at("2024-05-11T00:00:00Z")));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventIdentifier, "large");
  EXPECT_EQ(events[0].notes->size(), notes.size());
}

TEST_F(VdirStore, RefusesWhatItCouldNotReadBack) {
  put(root_ / "authorization", "fullAccess");
  put(root_ / "work" / "displayname", "Work");
  VdirEventStore store(root_.string());
  Event e;
  e.title = "Big";
  e.startDate = at("2024-05-10T10:00:00Z");
  e.endDate = at("2024-05-10T11:00:00Z");
  e.calendar = Calendar{"work", "Work"};
  // The notes alone reach the limit, so the text around them pushes the item over it. The size is
  // checked before anything is written and before the event gets its identifier.
  e.notes = std::string(VdirEventStore::kMaxItemBytes, 'n');
  Error error;
  EXPECT_FALSE(store.saveEvent(e, SpanThisEvent, true, &error));
  EXPECT_EQ(error.localizedDescription,
            "The event is too large to be saved in the calendar \u201CWork\u201D.");
  EXPECT_FALSE(e.eventIdentifier);
  size_t entries = 0;
  for (auto& f : fs::directory_iterator(root_ / "work"))
    entries += f.path().filename() != "displayname";
  EXPECT_EQ(entries, 0u);
}
