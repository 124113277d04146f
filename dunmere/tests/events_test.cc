/*
 * Pins down how the events command turns calendar entries into JSON, from the small rules up to
 * the whole reply. The first tests feed strings to the window, address and link functions; the
 * next check records built by eventRecord; the last run eventsCommand against an in-memory store
 * with a fixed clock. Those last tests take record as their yardstick, so they show that the
 * command agrees with eventRecord, while the values inside a record are checked by the tests
 * before them.
 */
#include <cmath>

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

// Both times must be text that iso can parse, because the optional results are dereferenced at
// once. The two identifiers differ on purpose of comparison: an id of "ev@..." shows that
// eventIdentifier was used, not "item-ev".
calendar::Event timed(const char* id, const char* start, const char* end) {
  calendar::Event e;
  e.eventIdentifier = id;
  e.calendarItemIdentifier = std::string("item-") + id;
  e.startDate = *iso.dateFromString(start);
  e.endDate = *iso.dateFromString(end);
  return e;
}

// A null name leaves the field unset, which is a different case from an empty name. The mark for
// the current user is not set here; tests that need it add it afterwards.
calendar::Participant person(const char* name, const char* url, calendar::ParticipantStatus s,
                             calendar::ParticipantType t = calendar::ParticipantTypePerson) {
  calendar::Participant p;
  if (name) p.name = name;
  p.URL = url;
  p.participantStatus = s;
  p.participantType = t;
  return p;
}

// Needs an event that yields a record, since the result is dereferenced. The case without an end
// time therefore calls eventRecord directly.
json record(const calendar::Event& e) { return *dunmere::eventRecord(e, iso, linkRe); }

std::optional<std::string> link(const std::string& text) { return dunmere::findLink(linkRe, text); }

}  // namespace

// Hours come from the third argument and return as seconds: "1.5" gives 1.5 * 3600 = 5400. Missing
// or empty text, or text that is not a number from first to last character, falls back to 24
// hours, 86400. Zero, negative, exponent and hexadecimal forms do count, so "0x10" is 16 hours,
// and a fourth argument changes nothing.
TEST(WindowLength, HoursTable) {
  struct {
    std::vector<std::string> args;
    double seconds;
  } table[] = {
      {{"d", "events"}, 86400},          {{"d", "events", "abc"}, 86400},
      {{"d", "events", ""}, 86400},      {{"d", "events", " 2"}, 86400},
      {{"d", "events", "\t2"}, 86400},   {{"d", "events", "2x"}, 86400},
      {{"d", "events", "2 "}, 86400},    {{"d", "events", "0.5"}, 1800},
      {{"d", "events", "1.5"}, 5400},    {{"d", "events", "0"}, 0},
      {{"d", "events", "1e1"}, 36000},   {{"d", "events", "+3"}, 10800},
      {{"d", "events", "-1"}, -3600},    {{"d", "events", "0x10"}, 57600},
      {{"d", "events", "2", "x"}, 7200}, {{"d", "events", "1,5"}, 86400},
  };
  for (auto& row : table)
    EXPECT_EQ(dunmere::windowLength(row.args), row.seconds) << row.args.back();
  EXPECT_TRUE(std::isinf(dunmere::windowLength({"d", "events", "inf"})));
  // NaN is unequal even to itself, so it could not be a table row compared with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(dunmere::windowLength({"d", "events", "nan"})));
}

// The scheme matches in any letter case, while the address keeps its own. Escapes are decoded, so
// %2B becomes a plus sign; one broken escape, or bytes that do not form UTF-8, empties the whole
// address instead of leaving part of it. A leading blank is not trimmed and so gives no address.
TEST(EmailRule, Table) {
  struct {
    const char* url;
    const char* address;
  } table[] = {
      {"mailto:ann@example.com", "ann@example.com"},
      {"MAILTO:Ann.Lee@Example.com", "Ann.Lee@Example.com"},
      {"MailTo:ann%2Blists@example.com", "ann+lists@example.com"},
      {"mailto:J%C3%B6rg@example.de", "J\xC3\xB6rg@example.de"},
      {"mailto:%E2%82", ""},  // escapes that are not UTF-8
      {"mailto:ann%ZZ@example.com", ""},
      {"mailto:ann%2", ""},
      {"mailto:ann%", ""},
      {"mailto:", ""},
      {"mailto", ""},
      {"https://directory.example.com/u/ann", ""},
      {"urn:uuid:1234", ""},
      {"", ""},
      {" mailto:ann@example.com", ""},
  };
  for (auto& row : table) EXPECT_EQ(dunmere::email(row.url), row.address) << row.url;
}

TEST(FindLink, SevenServicesAnyLetterCaseAnywhereInTheRun) {
  for (const char* url :
       {"https://zoom.us/j/1", "https://us02web.zoom.us/j/123?pwd=x", "http://meet.google.com/abc",
        "https://teams.microsoft.com/l/meetup-join/19%3a", "https://teams.live.com/meet/9",
        "https://acme.webex.com/meet/pr", "https://whereby.com/room", "https://meet.jit.si/Room",
        "HTTPS://ZOOM.US/J/1", "https://example.com/redirect?to=zoom.us/j/1"}) {
    // The words on both sides prove that the match is the exact run and that its letter case is
    // kept. In the last row the host sits in the query of another site's address, and that still
    // counts.
    EXPECT_EQ(link(std::string("Join: ") + url + " now"), url);
  }
  // The dot in a host is literal: any other character in its place is no match.
  EXPECT_FALSE(link("https://zoomXus/j/1"));
  EXPECT_FALSE(link("zoom.us/j/1 without a scheme"));
  EXPECT_FALSE(link("https://example.com/meeting"));
  EXPECT_FALSE(dunmere::findLink(linkRe, std::nullopt));
  EXPECT_EQ(link("xhttps://zoom.us/j/1"), "https://zoom.us/j/1");  // not anchored
}

// Punctuation at the end stays in the link: the full stop, comma and closing parenthesis below are
// all returned with it.
TEST(FindLink, RunEndsOnlyAtWhiteSpaceBracketsAndQuote) {
  EXPECT_EQ(link("<https://zoom.us/j/1>"), "https://zoom.us/j/1");
  EXPECT_EQ(link("href=\"https://zoom.us/j/1\">"), "https://zoom.us/j/1");
  EXPECT_EQ(link("see https://zoom.us/j/1."), "https://zoom.us/j/1.");
  EXPECT_EQ(link("(https://zoom.us/j/1)"), "https://zoom.us/j/1)");
  EXPECT_EQ(link("https://zoom.us/j/1, then"), "https://zoom.us/j/1,");
  // The multi-byte entries are U+00A0, U+2003, U+3000 and U+2028, so the pattern has to work on
  // characters, not on single bytes.
  for (const char* space :
       {"\t", "\n", "\f", "\r", " ", "\xC2\xA0", "\xE2\x80\x83", "\xE3\x80\x80", "\xE2\x80\xA8"})
    EXPECT_EQ(link(std::string("https://zoom.us/j/1") + space + "x"), "https://zoom.us/j/1")
        << space;
  // Not white space to the platform's expressions: vertical tab and next line stay in the run.
  EXPECT_EQ(link("https://zoom.us/j/1\vx"), "https://zoom.us/j/1\vx");
  EXPECT_EQ(link("https://zoom.us/j/1\xC2\x85x"), "https://zoom.us/j/1\xC2\x85x");
  // A run without a known host is passed over, and then the earliest match in the text wins,
  // whichever service it names.
  EXPECT_EQ(link("https://a.com https://meet.jit.si/x https://zoom.us/j/1"),
            "https://meet.jit.si/x");
}

TEST(FindLink, LongTextWithoutHostIsQuick) {
  std::string notes = "https://";
  // 2 << 20 makes 2,097,152 letters in one run that opens with a scheme and never reaches a host.
  // The search must give up on it and go on to the second link; work growing with the square of
  // the length would be some four trillion steps and overrun the limit.
  notes.append(2 << 20, 'a');
  notes += " https://zoom.us/j/9";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(link(notes), "https://zoom.us/j/9");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// With no eventIdentifier set, the id falls back to calendarItemIdentifier, then "@" and the
// start. The extra 0.9 seconds are cut off, not rounded up to 10:00:01. Comparing the whole object
// also proves that link, free and organizer are absent here, not null.
TEST(EventRecord, NineKeysForABareEvent) {
  calendar::Event e;
  e.calendarItemIdentifier = "item-7";
  e.startDate = *iso.dateFromString("2024-05-10T10:00:00Z") + 0.9;
  e.endDate = *iso.dateFromString("2024-05-10T11:00:00Z");
  EXPECT_EQ(record(e), (json{{"id", "item-7@2024-05-10T10:00:00Z"},
                             {"title", ""},
                             {"start", "2024-05-10T10:00:00Z"},
                             {"end", "2024-05-10T11:00:00Z"},
                             {"calendar", ""},
                             {"location", ""},
                             {"notes", ""},
                             {"attendees", json::array()},
                             {"myStatus", "unknown"}}));
  // An event without an end gives no record at all, not one with an empty "end".
  calendar::Event noEnd = e;
  noEnd.endDate.reset();
  EXPECT_FALSE(dunmere::eventRecord(noEnd, iso, linkRe));
}

// Six attendees go in and three come out: the room, the resource and the user's own entry are
// dropped, while the group and the unknown type stay. A missing name or an address that is not
// mailto becomes an empty string, and a delegated status reads "unknown".
TEST(EventRecord, AttendeesAndMyStatus) {
  calendar::Event e = timed("ev", "2024-05-10T10:00:00Z", "2024-05-10T11:00:00Z");
  e.title = "Sync";
  e.calendar = calendar::Calendar{"work", "Work"};
  e.attendees = {
      person("Ann", "mailto:ann@example.com", calendar::ParticipantStatusAccepted),
      person("Hall", "mailto:hall@example.com", calendar::ParticipantStatusAccepted,
             calendar::ParticipantTypeRoom),
      person(nullptr, "MAILTO:Team%40x@example.com", calendar::ParticipantStatusDelegated,
             calendar::ParticipantTypeGroup),
      person("Beamer", "mailto:b@example.com", calendar::ParticipantStatusPending,
             calendar::ParticipantTypeResource),
      person("Who", "https://dir.example.com/who", calendar::ParticipantStatusDeclined,
             calendar::ParticipantTypeUnknown),
      person("Me", "mailto:me@example.com", calendar::ParticipantStatusTentative),
  };
  e.attendees.back().isCurrentUser = true;
  json r = record(e);
  // The user's own answer appears here only, as that entry is not in the attendees list.
  EXPECT_EQ(r["myStatus"], "tentative");
  EXPECT_EQ(r["attendees"],
            (json{{{"name", "Ann"}, {"email", "ann@example.com"}, {"status", "accepted"}},
                  {{"name", ""}, {"email", "Team@x@example.com"}, {"status", "unknown"}},
                  {{"name", "Who"}, {"email", ""}, {"status", "declined"}}}));
  EXPECT_EQ(r["calendar"], "Work");
  EXPECT_EQ(r["id"], "ev@2024-05-10T10:00:00Z");
  EXPECT_FALSE(r.contains("free"));
  EXPECT_FALSE(r.contains("organizer"));
  EXPECT_FALSE(r.contains("link"));

  // Several marked as the user: the last one's word wins.
  calendar::Participant again =
      person("Me too", "mailto:me2@example.com", calendar::ParticipantStatusDeclined);
  again.isCurrentUser = true;
  e.attendees.push_back(again);
  EXPECT_EQ(record(e)["myStatus"], "declined");
}

TEST(EventRecord, FreeOrganizerAndResponseWords) {
  calendar::Event e = timed("ev", "2024-05-10T10:00:00Z", "2024-05-10T11:00:00Z");
  for (auto [availability, free] : {std::pair{calendar::EventAvailabilityFree, true},
                                    {calendar::EventAvailabilityBusy, false},
                                    {calendar::EventAvailabilityTentative, false},
                                    {calendar::EventAvailabilityNotSupported, false}}) {
    e.availability = availability;
    json r = record(e);
    EXPECT_EQ(r.contains("free"), free);
    // Indexing a mutable json object by a missing key would insert a null, so the value is read
    // only when the key should exist.
    if (free) {
      EXPECT_EQ(r["free"], true);
    }
  }
  e.organizer = person("Boss", "mailto:Boss@Example.com", calendar::ParticipantStatusUnknown);
  EXPECT_EQ(record(e)["organizer"],
            (json{{"name", "Boss"}, {"email", "Boss@Example.com"}, {"isMe", false}}));
  e.organizer->isCurrentUser = true;
  e.organizer->name.reset();
  EXPECT_EQ(record(e)["organizer"],
            (json{{"name", ""}, {"email", "Boss@Example.com"}, {"isMe", true}}));
  // The index is the raw status number, so 2 must give "accepted". Numbers 5 to 8 share "unknown"
  // with 0.
  const char* words[] = {"unknown", "pending", "accepted", "declined", "tentative",
                         "unknown", "unknown", "unknown",  "unknown"};
  for (int s = 0; s <= 8; ++s) EXPECT_EQ(dunmere::statusOf(s), words[s]);
}

TEST(EventRecord, LinkFromUrlThenLocationThenWholeNotes) {
  calendar::Event e = timed("ev", "2024-05-10T10:00:00Z", "2024-05-10T11:00:00Z");
  // A URL without a meeting host does not end the search; it moves on to the location, and the
  // notes come last.
  e.URL = "https://example.com/agenda";
  e.location = "Room 3 / https://meet.google.com/abc-defg-hij";
  e.notes = "https://zoom.us/j/1";
  EXPECT_EQ(record(e)["link"], "https://meet.google.com/abc-defg-hij");
  e.URL = "https://whereby.com/team";
  EXPECT_EQ(record(e)["link"], "https://whereby.com/team");
  e.URL.reset();
  e.location.reset();
  EXPECT_EQ(record(e)["link"], "https://zoom.us/j/1");

  // Notes of 3001 characters (one of them two bytes long) with the link only at the end.
  std::string notes = "\xC3\xA9";
  // The two-byte letter counts once: 1 + 2999 = 3000 characters in 3001 bytes, just what the
  // record keeps. A cut at 3000 bytes would lose the last n. The link lies beyond the cut, so the
  // search must use the full notes.
  notes.append(2999, 'n');
  std::string tail = " https://teams.microsoft.com/l/x";
  e.notes = notes + tail;
  json r = record(e);
  EXPECT_EQ(r["notes"], notes);
  EXPECT_EQ(r["link"], "https://teams.microsoft.com/l/x");
}

TEST(EventsCommand, WindowAndAllDayEventsLeftOut) {
  FakeEventStore store;
  store.status = calendar::AuthorizationStatusFullAccess;
  calendar::Event allDay = timed("day", "2024-05-10T00:00:00Z", "2024-05-11T00:00:00Z");
  allDay.isAllDay = true;
  calendar::Event a = timed("series", "2024-05-10T11:00:00Z", "2024-05-10T12:00:00Z");
  calendar::Event b = timed("series", "2024-05-11T11:00:00Z", "2024-05-11T12:00:00Z");
  // Both timed events are expected in each row, even for "0", because the fake does not filter by
  // window. The command leaves the window to the store but drops the all-day event itself.
  store.events = {allDay, a, b};
  struct {
    std::vector<std::string> args;
    double hoursAhead;
  } table[] = {{{"dunmere", "events"}, 24},
               {{"dunmere", "events", "0.5"}, 0.5},
               {{"dunmere", "events", "0"}, 0},
               {{"dunmere", "events", "x"}, 24}};
  for (auto& row : table) {
    dunmere::Tool tool{store, iso, linkRe, row.args, "events", 1, [] { return 1715335200.0; }, {}};
    dunmere::Reply reply = dunmere::eventsCommand(tool);
    EXPECT_EQ(reply.exitCode, 0);
    // The fixed clock stands at 2024-05-10T10:00:00Z, so the window opens at 07:00 whatever the
    // argument. Only the end moves: "0.5" puts it at 10:30.
    EXPECT_EQ(store.lastPredicate.startDate, 1715335200.0 - 3 * 3600);
    EXPECT_EQ(store.lastPredicate.endDate, 1715335200.0 + row.hoursAhead * 3600);
    json body = json::parse(reply.line);
    EXPECT_EQ(body["status"], "granted");
    ASSERT_EQ(body["events"].size(), 2u);
    // Occurrences share the rest of their record and still each have their own times.
    EXPECT_EQ(body["events"][0], record(a));
    EXPECT_EQ(body["events"][1], record(b));
  }
  // With no events the reply is still "granted" and carries an empty array, not null or a missing
  // key.
  store.events.clear();
  dunmere::Tool tool{store, iso, linkRe, {"dunmere", "events"}, "events", 1, [] { return 0.0; },
                     {}};
  std::string line = dunmere::eventsCommand(tool).line;
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(json::parse(line), (json{{"status", "granted"}, {"events", json::array()}}));
}

// The three events share one identifier. A record reused on the identifier alone would show Ann as
// "accepted" in the moved event, where she declined. The quote in the identifier must also be
// escaped, or the reply would not parse.
TEST(EventsCommand, OnlyTheSameEventSharesARecord) {
  FakeEventStore store;
  store.status = calendar::AuthorizationStatusFullAccess;
  calendar::Event a = timed("s\"1", "2024-05-10T11:00:00Z", "2024-05-10T12:00:00Z");
  a.notes = "Join https://zoom.us/j/1";
  a.attendees = {person("Ann", "mailto:ann@example.com", calendar::ParticipantStatusAccepted)};
  calendar::Event moved = a;  // an override: the same identifier with other text
  moved.startDate = *iso.dateFromString("2024-05-11T09:00:00Z");
  moved.endDate = *iso.dateFromString("2024-05-11T09:30:00Z");
  moved.attendees[0].participantStatus = calendar::ParticipantStatusDeclined;
  calendar::Event next = a;
  next.startDate = *iso.dateFromString("2024-05-12T11:00:00Z");
  next.endDate = *iso.dateFromString("2024-05-12T12:00:00Z");
  // With the moved event in the middle, reusing whatever record came just before would be caught
  // too, at the third event.
  store.events = {a, moved, next};
  dunmere::Tool tool{
      store, iso, linkRe, {"dunmere", "events", "72"}, "events", 1, [] { return 1715335200.0; },
      {}};
  json body = json::parse(dunmere::eventsCommand(tool).line);
  ASSERT_EQ(body["events"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(body["events"][i], record(store.events[i])) << i;
}
