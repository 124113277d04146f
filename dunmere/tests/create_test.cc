/*
 * Puts request text through createCommand and checks three things: the JSON reply, the exit code
 * and what reached the store. The create() helper builds the tool around a FakeEventStore owned by
 * the test, so a test sets access status, answer or refusal first and reads the saved events
 * afterwards. The cases follow the command's own order: input is judged first, then access, then
 * the default calendar, then the save. Unusable input exits with 1, while a refusal further on
 * still exits with 0 and says so through "ok" and "error". A separate table covers isAbsoluteURL,
 * which needs no store.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dunmere.h"
#include "fake_event_store.h"
#include "test_values.h"

using dunmere::testing::FakeEventStore;
using dunmere::testing::iso;
using dunmere::testing::linkRe;
using nlohmann::json;

namespace {

struct Outcome {
  json body;
  int exit;
};

// Calls createCommand directly, so the choice of command by name in run() plays no part here. The
// store is passed by reference because callers inspect it after the call.
Outcome create(FakeEventStore& store, const std::string& input, bool dryRun = false) {
  std::vector<std::string> args{"dunmere", "create"};
  if (dryRun) args.push_back("--dry-run");
  // The wait of 0.2 seconds bounds the case where the store gives no answer; with the program's
  // own two minutes that test would stall. The clock is fixed at 0, since the expected replies
  // depend only on the times in the input.
  dunmere::Tool tool{
      store, iso, linkRe, args, "create", 0.2, [] { return 0.0; }, [&] { return input; }};
  dunmere::Reply r = dunmere::createCommand(tool);
  return {r.body(), r.exitCode};
}

// Two bare members without braces, to be spliced into an object. They are valid and an hour apart,
// so a row that uses them and fails does so for some other reason.
const std::string OK_TIMES = R"("start":"2024-05-10T10:00:00Z","end":"2024-05-10T11:00:00Z")";

}  // namespace

// Each row must give the same error in a real run and in a dry run, so a dry run can be relied on
// to predict whether input is accepted.
TEST(Create, FailureTable) {
  const json badInput = {{"ok", false}, {"error", "bad input"}};
  const json badTime = {{"ok", false}, {"error", "bad time"}};
  // Times are compared as instants, not as text: 12:00 at +02:00 is 10:00Z, equal to the end
  // beside it, and an event must end after it starts. The year limits also apply after conversion:
  // 00:30 at +01:00 on the first day of year 0001 falls in year 0000 in UTC, and 23:30 at -01:00
  // on the last day of 9999 falls in year 10000.
  struct {
    std::string input;
    json reply;
  } table[] = {
      {"", badInput},
      {"   ", badInput},
      {"not json", badInput},
      {"[1,2]", badInput},
      {"\"text\"", badInput},
      {"42", badInput},
      {"null", badInput},
      {"true", badInput},
      {"{", badInput},
      {"{}", badInput},
      {"{\"title\":\"x\"} trailing", badInput},
      {"{\"title\":\"x\",/*c*/" + OK_TIMES + "}", badInput},
      {"{\"title\":\"caf\xE9\"," + OK_TIMES + "}", badInput},  // not UTF-8
      {"{\"title\":1," + OK_TIMES + "}", badInput},
      {"{\"title\":null," + OK_TIMES + "}", badInput},
      {"{" + OK_TIMES + "}", badInput},
      {R"({"title":"x","start":"2024-05-10T10:00:00Z"})", badInput},
      {R"({"title":"x","start":5,"end":"2024-05-10T11:00:00Z"})", badInput},
      // Every required key is checked before any time is read.
      {R"({"title":"x","start":"tomorrow"})", badInput},
      {R"({"title":"x","start":"tomorrow","end":"2024-05-10T11:00:00Z"})", badTime},
      {R"({"title":"x","start":"2024-05-10","end":"2024-05-10T11:00:00Z"})", badTime},
      {R"({"title":"x","start":"2024-05-10T10:00:00","end":"2024-05-10T11:00:00Z"})", badTime},
      {R"({"title":"x","start":"2024-05-10T10:00:00Z","end":"2024-05-10T11:00"})", badTime},
      {R"({"title":"x","start":"2024-05-10T10:00:00Z","end":"2024-05-10T10:00:00Z"})", badTime},
      {R"({"title":"x","start":"2024-05-10T10:00:00Z","end":"2024-05-10T09:00:00Z"})", badTime},
      {R"({"title":"x","start":"2024-05-10T12:00:00+02:00","end":"2024-05-10T10:00:00Z"})",
       badTime},
      // Times are saved to the whole second: apart by less than one, they would be equal.
      {R"({"title":"x","start":"2024-05-10T10:00:00.1Z","end":"2024-05-10T10:00:00.9Z"})", badTime},
      {R"({"title":"x","start":"2024-05-10T10:00:00Z","end":"2024-05-10T10:00:00.5Z"})", badTime},
      // Years outside 0001-9999, as given or once in UTC, have no RFC 3339 form.
      {R"({"title":"x","start":"0000-06-01T10:00:00Z","end":"2024-05-10T10:00:00Z"})", badTime},
      {R"({"title":"x","start":"0001-01-01T00:30:00+01:00","end":"2024-05-10T10:00:00Z"})",
       badTime},
      {R"({"title":"x","start":"2024-05-10T10:00:00Z","end":"9999-12-31T23:30:00-01:00"})",
       badTime},
  };
  for (auto& row : table) {
    for (bool dryRun : {false, true}) {
      FakeEventStore store;
      Outcome r = create(store, row.input, dryRun);
      EXPECT_EQ(r.body, row.reply) << row.input << (dryRun ? " (dry run)" : "");
      EXPECT_EQ(r.exit, 1);
      // A fresh fake store is undecided, so asking for access would be counted here. Zero shows
      // that bad input is turned down before the user is bothered with a question.
      EXPECT_EQ(store.fullAccessRequests, 0);
      EXPECT_TRUE(store.saved.empty());
    }
  }
}

// A dry run succeeds even with access denied, because it only reads the input. The start
// 12:30:15.750+02:00 comes back as 10:30:15Z: the offset is taken off and the fraction is cut, not
// rounded up to 16. An empty title is accepted, unlike a missing one.
TEST(Create, DryRunEchoesNormalisedTimesWithoutAsking) {
  FakeEventStore store;
  store.status = calendar::AuthorizationStatusDenied;
  Outcome r = create(
      store, R"({"title":"","start":"2024-05-10T12:30:15.750+02:00","end":"2024-05-10T11:00:00Z"})",
      true);
  EXPECT_EQ(r.body, (json{{"ok", true},
                          {"dryRun", true},
                          {"title", ""},
                          {"start", "2024-05-10T10:30:15Z"},
                          {"end", "2024-05-10T11:00:00Z"}}));
  EXPECT_EQ(r.exit, 0);
  // With the status undecided a real run would have to ask, so this is the state in which the
  // request counts below mean something. The unknown key "extra" is ignored.
  store.status = calendar::AuthorizationStatusNotDetermined;
  r = create(store, "{\"title\":\"T\"," + OK_TIMES + ",\"extra\":[1]}", true);
  EXPECT_EQ(r.body["title"], "T");
  EXPECT_EQ(store.fullAccessRequests + store.olderRequests, 0);
  EXPECT_TRUE(store.saved.empty());
  // Whole seconds apart, whatever the fractions; and the first and last moments of years 0001-9999.
  r = create(store,
             R"({"title":"T","start":"2024-05-10T10:00:00.9Z","end":"2024-05-10T10:00:01.1Z"})",
             true);
  // Only 0.2 seconds lie between these times, but cutting the fractions leaves 10:00:00 and
  // 10:00:01, a valid second apart.
  EXPECT_EQ(r.body["end"], "2024-05-10T10:00:01Z");
  r = create(store,
             R"({"title":"T","start":"0001-01-01T00:00:00Z","end":"9999-12-31T23:59:59.5Z"})",
             true);
  EXPECT_EQ(r.body["start"], "0001-01-01T00:00:00Z");
  // Rounding 23:59:59.5 up would land in year 10000, which has no valid form; cutting it stays in
  // range.
  EXPECT_EQ(r.body["end"], "9999-12-31T23:59:59Z");
}

TEST(Create, SavesIntoTheDefaultCalendar) {
  FakeEventStore store;
  store.status = calendar::AuthorizationStatusFullAccess;
  Outcome r = create(
      store, R"({"title":"Plan","start":"2024-05-10T10:00:00Z","end":"2024-05-10T11:00:00.5Z",)"
             R"("notes":"Bring ideas","url":"https://zoom.us/j/5"})");
  EXPECT_EQ(r.body, (json{{"ok", true}, {"id", "NEW-ID-1"}, {"calendar", "Work"}}));
  EXPECT_EQ(r.exit, 0);
  // This has to be an ASSERT: the next line takes the first element, which does not exist if
  // nothing was saved.
  ASSERT_EQ(store.saved.size(), 1u);
  const calendar::Event& e = store.saved[0];
  EXPECT_EQ(e.title, "Plan");
  EXPECT_EQ(*e.startDate, 1715335200);
  EXPECT_EQ(*e.endDate, 1715338800);  // saved to the whole second
  EXPECT_EQ(e.notes, "Bring ideas");
  EXPECT_EQ(e.URL, "https://zoom.us/j/5");
  EXPECT_EQ(e.calendar->calendarIdentifier, "work");
}

// A bad optional field costs only that field: the event is still created, without it. The two
// flags say whether notes and url survive. Empty notes are kept as an empty string, and a url
// needs a scheme but not an address after two slashes.
TEST(Create, OptionalFieldsOfTheWrongKindAreDropped) {
  struct {
    const char* extra;
    bool notes;
    bool url;
  } table[] = {
      {R"("notes":5,"url":"not a url")", false, false},
      {R"("notes":null,"url":42)", false, false},
      {R"("notes":"","url":"mailto:a@b.c")", true, true},
      {R"("url":"https://exa mple.com")", false, false},
      {R"("url":"/relative/path")", false, false},
      {R"("url":"https://example.com/%zz")", false, false},
      {R"("url":"x-custom+1.scheme:opaque")", false, true},
  };
  for (auto& row : table) {
    FakeEventStore store;
    store.status = calendar::AuthorizationStatusFullAccess;
    Outcome r = create(store, "{\"title\":\"T\"," + OK_TIMES + "," + row.extra + "}");
    EXPECT_EQ(r.body["ok"], true) << row.extra;
    ASSERT_EQ(store.saved.size(), 1u);
    EXPECT_EQ(store.saved[0].notes.has_value(), row.notes) << row.extra;
    EXPECT_EQ(store.saved[0].URL.has_value(), row.url) << row.extra;
  }
}

// One store for each way a well-formed request can still fail. Write-only access counts as denied
// and is not asked about again.
TEST(Create, AccessCalendarAndSaveOutcomes) {
  const std::string input = "{\"title\":\"T\"," + OK_TIMES + "}";
  FakeEventStore denied;
  denied.status = calendar::AuthorizationStatusWriteOnly;
  EXPECT_EQ(create(denied, input).body,
            (json{{"ok", false}, {"error", "no calendar access"}, {"status", "denied"}}));
  EXPECT_EQ(denied.fullAccessRequests, 0);

  FakeEventStore unanswered;
  unanswered.answer = FakeEventStore::Answer::none;
  Outcome r = create(unanswered, input);
  EXPECT_EQ(r.body,
            (json{{"ok", false}, {"error", "no calendar access"}, {"status", "notDetermined"}}));
  EXPECT_EQ(r.exit, 0);

  // The status word is read after the answer, so a refusal shows as "denied" and not as the
  // "notDetermined" the store began with.
  FakeEventStore refused;
  refused.answer = FakeEventStore::Answer::deny;
  EXPECT_EQ(create(refused, input).body["status"], "denied");

  FakeEventStore noDefault;
  noDefault.defaultCalendar.reset();
  r = create(noDefault, input);  // asks, is granted, then finds no calendar
  EXPECT_EQ(r.body, (json{{"ok", false}, {"error", "no default calendar"}}));
  EXPECT_EQ(r.exit, 0);
  EXPECT_TRUE(noDefault.saved.empty());

  FakeEventStore full;
  full.status = calendar::AuthorizationStatusFullAccess;
  // The store's message becomes the reply's error word for word; the code 8 does not appear in it.
  full.refuseSave = calendar::Error{8, "The calendar is full."};
  r = create(full, input);
  EXPECT_EQ(r.body, (json{{"ok", false}, {"error", "The calendar is full."}}));
  EXPECT_EQ(r.exit, 0);
}

TEST(IsAbsoluteURL, Table) {
  for (const char* yes : {"https://zoom.us/j/1?pwd=a&b=c#f", "mailto:a@b.c", "urn:isbn:123",
                          "a:", "http://[::1]:80/"})
    EXPECT_TRUE(dunmere::isAbsoluteURL(yes)) << yes;
  // Among the refusals, "1http" fails because a scheme must start with a letter, and "%4" because
  // an escape needs two hex digits. Non-ASCII bytes must be escaped, not given raw.
  for (const char* no : {"", "zoom.us/j/1", ":x", "1http://x", "ht tp://x", "http://x y",
                         "http://x\n", "http://\xC3\xA9", "http://x/%4", "not a url"})
    EXPECT_FALSE(dunmere::isAbsoluteURL(no)) << no;
}
