/*
 * Checks how a command line becomes a reply, and how the tool decides whether it may read the
 * calendar. Harness drives the whole path, from arguments through run() to body and exit code,
 * while the StatusName and RequestAccess tests call those functions directly. The fake store can
 * grant, deny, answer late or stay silent, and it counts the requests it gets. Those counts matter
 * as much as the results, since only an undecided status may lead to a question.
 */
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dunmere.h"
#include "fake_event_store.h"

using dunmere::testing::FakeEventStore;
using nlohmann::json;

namespace {

struct Harness {
  FakeEventStore store;
  foundation::ISO8601DateFormatter iso;
  foundation::RegularExpression linkRe{dunmere::LINK_PATTERN,
                                       foundation::RegularExpression::caseInsensitive};
  std::string input;

  // Puts a program name in front and picks the command as main does, so an empty list means
  // "status" while a single empty string is an unknown command.
  dunmere::Reply run(std::vector<std::string> args, double waitSeconds = 5) {
    args.insert(args.begin(), "/usr/bin/dunmere");
    std::string cmd = args.size() >= 2 ? args[1] : "status";
    dunmere::Tool tool{store,
                       iso,
                       linkRe,
                       args,
                       cmd,
                       waitSeconds,
                       [] { return 1715335200.0; },  // 2024-05-10T10:00:00Z
                       [this] { return input; }};
    return dunmere::run(tool);
  }
};

}  // namespace

// Command names match exactly, including case and trailing spaces. Arguments after "status" are
// ignored.
TEST(CommandTable, EveryInvocation) {
  struct Row {
    std::vector<std::string> args;
    json body;
    int exit;
  } table[] = {
      {{}, {{"status", "notDetermined"}}, 0},
      {{"status"}, {{"status", "notDetermined"}}, 0},
      {{"status", "events", "--dry-run"}, {{"status", "notDetermined"}}, 0},
      {{"Status"}, {{"error", "unknown command"}}, 1},
      {{"EVENTS"}, {{"error", "unknown command"}}, 1},
      {{"status "}, {{"error", "unknown command"}}, 1},
      {{""}, {{"error", "unknown command"}}, 1},
      {{"help", "status"}, {{"error", "unknown command"}}, 1},
  };
  for (const Row& row : table) {
    Harness h;
    h.store.answer = FakeEventStore::Answer::grant;
    dunmere::Reply reply = h.run(row.args);
    EXPECT_EQ(reply.body(), row.body) << ::testing::PrintToString(row.args);
    EXPECT_EQ(reply.exitCode, row.exit);
    // Neither status nor an unknown command ever asks the user.
    EXPECT_EQ(h.store.fullAccessRequests + h.store.olderRequests, 0);
  }
}

// Only 3 reads as granted. Values outside the known ones fall to "denied", so an unfamiliar status
// is not mistaken for access.
TEST(StatusName, Words) {
  EXPECT_EQ(dunmere::statusName(0), "notDetermined");
  EXPECT_EQ(dunmere::statusName(1), "restricted");
  EXPECT_EQ(dunmere::statusName(2), "denied");
  EXPECT_EQ(dunmere::statusName(3), "granted");
  EXPECT_EQ(dunmere::statusName(4), "denied");
  EXPECT_EQ(dunmere::statusName(5), "denied");
  EXPECT_EQ(dunmere::statusName(-1), "denied");
  FakeEventStore store;
  // The overload taking a store must agree with the one taking a number, and must follow the
  // status as it changes on the same store.
  for (int s : {0, 1, 2, 3, 4, 9}) {
    store.status = s;
    EXPECT_EQ(dunmere::statusName(store), dunmere::statusName(s));
  }
}

TEST(RequestAccess, DecidedStatusesNeverAsk) {
  struct {
    int status;
    bool access;
  } table[] = {{3, true}, {2, false}, {1, false}, {4, false}, {17, false}};
  for (auto& row : table) {
    FakeEventStore store;
    store.status = row.status;
    EXPECT_EQ(dunmere::requestAccess(store, 5), row.access) << row.status;
    EXPECT_EQ(store.fullAccessRequests + store.olderRequests, 0);
  }
}

TEST(RequestAccess, UndecidedAsksWithTheFullAccessRequest) {
  FakeEventStore grant;
  EXPECT_TRUE(dunmere::requestAccess(grant, 5));
  EXPECT_EQ(grant.fullAccessRequests, 1);
  EXPECT_EQ(grant.olderRequests, 0);
  EXPECT_EQ(dunmere::statusName(grant), "granted");

  FakeEventStore deny;
  deny.answer = FakeEventStore::Answer::deny;
  EXPECT_FALSE(dunmere::requestAccess(deny, 5));
  EXPECT_EQ(dunmere::statusName(deny), "denied");
}

TEST(RequestAccess, NoAnswerGivesUpAfterTheWait) {
  FakeEventStore store;
  store.answer = FakeEventStore::Answer::none;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(dunmere::requestAccess(store, 0.2));
  auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound leaves 10 ms of slack under the 200 ms wait for timer differences. The upper
  // one is loose enough for a slow machine yet still catches a wait that ignores its argument.
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_EQ(dunmere::statusName(store), "notDetermined");
}

// The answer is due at 0.4 seconds but the caller leaves after 0.1. The later sleep of 0.6 carries
// the test past the answer, so the status has changed by the time it is read.
TEST(RequestAccess, AnswerAfterTheWaitIsHarmless) {
  FakeEventStore store;
  store.answerDelaySeconds = 0.4;
  EXPECT_FALSE(dunmere::requestAccess(store, 0.1));
  // The completion still runs and touches the shared answer after requestAccess returned; the
  // store's destructor joins it, and the sanitizers watch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(dunmere::statusName(store), "granted");
}

TEST(RequestAccess, TheBinaryWaitsTwoMinutes) { EXPECT_EQ(dunmere::ACCESS_WAIT_SECONDS, 120); }

// The word must be read after the request: an undecided store that refuses replies "denied". The
// first three rows would grant if asked, so their words also show that a settled status is left
// alone.
TEST(EventsCommand, NoAccessRepliesWithTheFreshWord) {
  struct {
    int status;
    FakeEventStore::Answer answer;
    const char* word;
  } table[] = {
      {2, FakeEventStore::Answer::grant, "denied"},
      {1, FakeEventStore::Answer::grant, "restricted"},
      {4, FakeEventStore::Answer::grant, "denied"},
      {0, FakeEventStore::Answer::deny, "denied"},
      {0, FakeEventStore::Answer::none, "notDetermined"},
  };
  for (auto& row : table) {
    Harness h;
    h.store.status = row.status;
    h.store.answer = row.answer;
    // This event starts exactly at the harness clock's time, inside the window from three hours
    // before to 24 hours after. The empty list therefore comes from the lack of access, not from
    // the event being out of range.
    calendar::Event e;
    e.startDate = 1715335200;
    e.endDate = 1715338800;
    h.store.events = {e};
    dunmere::Reply reply = h.run({"events"}, 0.2);
    EXPECT_EQ(reply.body(), (json{{"status", row.word}, {"events", json::array()}}));
    EXPECT_EQ(reply.exitCode, 0);
  }
}
