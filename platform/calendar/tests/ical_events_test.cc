#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calendar/ical_events.h"
#include "foundation/iso8601.h"

using namespace calendar;

namespace {

const foundation::ISO8601DateFormatter iso;

Date at(const char* text) { return *iso.dateFromString(text); }

std::string vcalendar(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

std::string vevent(const std::string& lines) { return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n"; }

struct Reader {
  Calendar cal{"work", "Work"};
  std::vector<std::string> mine{"me@example.com"};
  std::vector<Event> read(const std::string& ics, const char* from, const char* to) {
    std::vector<Event> out;
    appendOccurrences(ics, ItemSource{&cal, "item", &mine}, at(from), at(to), out);
    return out;
  }
};

std::vector<std::string> starts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(iso.stringFromDate(*e.startDate));
  std::sort(out.begin(), out.end());
  return out;
}

class IcalEvents : public ::testing::Test {
 protected:
  // Floating times are the user's local time; pin it so expectations hold on any machine.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  Reader r;
};

}  // namespace

TEST_F(IcalEvents, TimedEventAndItsFields) {
  std::string ics = vcalendar(vevent(
      "UID:abc-1\r\nDTSTART:20240510T100000Z\r\nDTEND:20240510T110000Z\r\nSUMMARY:Planning\\, part 2\r\n"
      "LOCATION:Room 4\r\nDESCRIPTION:Line one\\nLine two\r\nURL:https://example.com/x\r\n"
      "TRANSP:TRANSPARENT\r\n"
      "ORGANIZER;CN=Boss:mailto:boss@example.com\r\n"
      "ATTENDEE;CN=Me;PARTSTAT=TENTATIVE:MAILTO:ME@Example.com\r\n"
      "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED;CUTYPE=INDIVIDUAL:mailto:ann@example.com\r\n"
      "ATTENDEE;PARTSTAT=DECLINED;CUTYPE=GROUP:mailto:team@example.com\r\n"
      "ATTENDEE;CN=Hall;CUTYPE=ROOM:mailto:hall@example.com\r\n"
      "ATTENDEE;CUTYPE=RESOURCE;PARTSTAT=NEEDS-ACTION:mailto:beamer@example.com\r\n"
      "ATTENDEE;CUTYPE=X-ROBOT;PARTSTAT=IN-PROCESS:mailto:bot@example.com\r\n"
      "ATTENDEE;PARTSTAT=DELEGATED:mailto:d@example.com\r\n"
      "ATTENDEE;PARTSTAT=COMPLETED:mailto:c@example.com\r\n"
      "ATTENDEE:mailto:none@example.com\r\n"));
  auto events = r.read(ics, "2024-05-10T00:00:00Z", "2024-05-11T00:00:00Z");
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  EXPECT_EQ(e.eventIdentifier, "abc-1");
  EXPECT_EQ(e.calendarItemIdentifier, "item");
  EXPECT_EQ(e.title, "Planning, part 2");
  EXPECT_EQ(e.location, "Room 4");
  EXPECT_EQ(e.notes, "Line one\nLine two");
  EXPECT_EQ(e.URL, "https://example.com/x");
  EXPECT_EQ(e.availability, EventAvailabilityFree);
  EXPECT_FALSE(e.isAllDay);
  EXPECT_EQ(e.calendar->title, "Work");
  EXPECT_EQ(*e.startDate, at("2024-05-10T10:00:00Z"));
  EXPECT_EQ(*e.endDate, at("2024-05-10T11:00:00Z"));
  ASSERT_TRUE(e.organizer);
  EXPECT_EQ(e.organizer->name, "Boss");
  EXPECT_EQ(e.organizer->URL, "mailto:boss@example.com");
  EXPECT_FALSE(e.organizer->isCurrentUser);
  ASSERT_EQ(e.attendees.size(), 9u);
  struct Want { ParticipantType type; ParticipantStatus status; bool me; } want[] = {
      {ParticipantTypePerson, ParticipantStatusTentative, true},
      {ParticipantTypePerson, ParticipantStatusAccepted, false},
      {ParticipantTypeGroup, ParticipantStatusDeclined, false},
      {ParticipantTypeRoom, ParticipantStatusUnknown, false},
      {ParticipantTypeResource, ParticipantStatusPending, false},
      {ParticipantTypeUnknown, ParticipantStatusInProcess, false},
      {ParticipantTypePerson, ParticipantStatusDelegated, false},
      {ParticipantTypePerson, ParticipantStatusCompleted, false},
      {ParticipantTypePerson, ParticipantStatusUnknown, false},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e.attendees[i].participantType, want[i].type);
    EXPECT_EQ(e.attendees[i].participantStatus, want[i].status);
    EXPECT_EQ(e.attendees[i].isCurrentUser, want[i].me);
  }
  EXPECT_EQ(e.attendees[0].URL, "MAILTO:ME@Example.com");
  EXPECT_FALSE(e.attendees[2].name);
}

TEST_F(IcalEvents, BusyUnlessTransparentAndOrganizerCanBeMe) {
  std::string ics = vcalendar(vevent(
      "UID:b\r\nDTSTART:20240510T100000Z\r\nDURATION:PT30M\r\nTRANSP:OPAQUE\r\n"
      "ORGANIZER:mailto:Me@Example.COM\r\n"));
  auto events = r.read(ics, "2024-05-10T00:00:00Z", "2024-05-11T00:00:00Z");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].availability, EventAvailabilityBusy);
  EXPECT_EQ(*events[0].endDate, at("2024-05-10T10:30:00Z"));
  EXPECT_TRUE(events[0].organizer->isCurrentUser);
  EXPECT_FALSE(events[0].organizer->name);
}

TEST_F(IcalEvents, OverlapRuleAtTheWindowEdges) {
  auto one = [&](const char* s, const char* e) {
    return r.read(vcalendar(vevent(std::string("UID:x\r\nDTSTART:") + s + "\r\nDTEND:" + e + "\r\n")),
                  "2024-05-10T10:00:00Z", "2024-05-10T12:00:00Z").size();
  };
  EXPECT_EQ(one("20240510T090000Z", "20240510T100000Z"), 0u);  // ends as the window starts
  EXPECT_EQ(one("20240510T090000Z", "20240510T100001Z"), 1u);
  EXPECT_EQ(one("20240510T115959Z", "20240510T130000Z"), 1u);
  EXPECT_EQ(one("20240510T120000Z", "20240510T130000Z"), 0u);  // starts as the window ends
  EXPECT_EQ(one("20240510T080000Z", "20240510T140000Z"), 1u);  // spans the window
}

TEST_F(IcalEvents, AllDayEventsAreMarked) {
  std::string ics = vcalendar(vevent("UID:d\r\nDTSTART;VALUE=DATE:20240510\r\nDTEND;VALUE=DATE:20240511\r\n"));
  auto events = r.read(ics, "2024-05-10T10:00:00Z", "2024-05-10T12:00:00Z");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].isAllDay);
  EXPECT_EQ(*events[0].startDate, at("2024-05-10T00:00:00Z"));
  EXPECT_EQ(*events[0].endDate, at("2024-05-11T00:00:00Z"));
}

TEST_F(IcalEvents, RepeatingEventOccurrencesShareTheIdentifier) {
  std::string ics = vcalendar(vevent(
      "UID:series\r\nDTSTART:20240101T090000Z\r\nDTEND:20240101T093000Z\r\nRRULE:FREQ=DAILY\r\n"));
  auto events = r.read(ics, "2024-05-10T06:00:00Z", "2024-05-12T06:00:00Z");
  EXPECT_EQ(starts(events), (std::vector<std::string>{"2024-05-10T09:00:00Z", "2024-05-11T09:00:00Z"}));
  for (const Event& e : events) EXPECT_EQ(e.eventIdentifier, "series");
}

TEST_F(IcalEvents, SkippingAheadMatchesWalkingFromTheStart) {
  // A rule with a count is walked from its start; the same rule with an end date skips ahead.
  for (const char* rule : {"FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=MONTHLY;BYDAY=2TU", "FREQ=DAILY;INTERVAL=3",
                           "FREQ=HOURLY;INTERVAL=7", "FREQ=YEARLY;BYMONTH=5;BYMONTHDAY=10"}) {
    SCOPED_TRACE(rule);
    auto walk = r.read(vcalendar(vevent(std::string("UID:w\r\nDTSTART:20200110T090000Z\r\nRRULE:") +
                                        rule + ";COUNT=100000\r\n")),
                       "2024-04-01T00:00:00Z", "2024-06-01T00:00:00Z");
    auto skip = r.read(vcalendar(vevent(std::string("UID:w\r\nDTSTART:20200110T090000Z\r\nRRULE:") +
                                        rule + ";UNTIL=20300101T000000Z\r\n")),
                       "2024-04-01T00:00:00Z", "2024-06-01T00:00:00Z");
    EXPECT_FALSE(walk.empty());
    EXPECT_EQ(starts(walk), starts(skip));
  }
}

TEST_F(IcalEvents, CountAndUntilEndASeries) {
  auto counted = r.read(vcalendar(vevent("UID:c\r\nDTSTART:20240510T090000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\n")),
                        "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z");
  EXPECT_EQ(counted.size(), 2u);
  auto until = r.read(
      vcalendar(vevent("UID:u\r\nDTSTART:20240510T090000Z\r\nRRULE:FREQ=DAILY;UNTIL=20240512T090000Z\r\n")),
      "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z");
  EXPECT_EQ(until.size(), 3u);
}

TEST_F(IcalEvents, ExdateAndRdate) {
  std::string ics = vcalendar(vevent(
      "UID:s\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\nDTEND;TZID=Europe/Berlin:20240506T110000\r\n"
      "RRULE:FREQ=DAILY;COUNT=5\r\nEXDATE;TZID=Europe/Berlin:20240507T100000,20240508T100000\r\n"
      "EXDATE:20240509T080000Z\r\nRDATE:20240520T150000Z\r\n"));
  auto events = r.read(ics, "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z");
  EXPECT_EQ(starts(events), (std::vector<std::string>{"2024-05-06T08:00:00Z", "2024-05-10T08:00:00Z",
                                                      "2024-05-20T15:00:00Z"}));
  for (const Event& e : events) EXPECT_EQ(*e.endDate - *e.startDate, 3600);
}

TEST_F(IcalEvents, OverrideMovedIntoAndOutOfTheWindow) {
  std::string ics = vcalendar(
      vevent("UID:m\r\nDTSTART:20240506T090000Z\r\nDTEND:20240506T100000Z\r\nRRULE:FREQ=DAILY\r\n"
             "SUMMARY:Daily\r\n") +
      // The occurrence of the 8th moves out of the window, the one of the 12th into it.
      vevent("UID:m\r\nRECURRENCE-ID:20240508T090000Z\r\nDTSTART:20240520T090000Z\r\n"
             "DTEND:20240520T100000Z\r\nSUMMARY:Moved away\r\n") +
      vevent("UID:m\r\nRECURRENCE-ID:20240512T090000Z\r\nDTSTART:20240509T140000Z\r\n"
             "DTEND:20240509T150000Z\r\nSUMMARY:Moved here\r\n"));
  auto events = r.read(ics, "2024-05-07T12:00:00Z", "2024-05-10T00:00:00Z");
  EXPECT_EQ(starts(events), (std::vector<std::string>{"2024-05-09T09:00:00Z", "2024-05-09T14:00:00Z"}));
  for (const Event& e : events) {
    EXPECT_EQ(e.eventIdentifier, "m");
    EXPECT_EQ(e.title, *e.startDate == at("2024-05-09T14:00:00Z") ? "Moved here" : "Daily");
  }
  // Where the override's own time lies in the window, only it shows, with its own text.
  auto later = r.read(ics, "2024-05-20T00:00:00Z", "2024-05-21T00:00:00Z");
  ASSERT_EQ(later.size(), 2u);
  std::vector<std::string> titles{*later[0].title, *later[1].title};
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Daily", "Moved away"}));
}

TEST_F(IcalEvents, SeriesAcrossDaylightSavingKeepsItsLocalTime) {
  // Berlin moves to summer time on 31 March 2024: 09:00 local is 08:00Z before, 07:00Z after.
  const char* window[] = {"2024-03-20T00:00:00Z", "2024-04-10T00:00:00Z"};
  std::string systemZone = vcalendar(vevent(
      "UID:dst\r\nDTSTART;TZID=Europe/Berlin:20240301T090000\r\nDTEND;TZID=Europe/Berlin:20240301T100000\r\n"
      "RRULE:FREQ=WEEKLY\r\n"));
  auto events = r.read(systemZone, window[0], window[1]);
  EXPECT_EQ(starts(events), (std::vector<std::string>{"2024-03-22T08:00:00Z", "2024-03-29T08:00:00Z",
                                                      "2024-04-05T07:00:00Z"}));
  // The same with the zone given in the file, under a vendor-prefixed name.
  std::string ownZone = vcalendar(
      "BEGIN:VTIMEZONE\r\nTZID:Custom/Berlin\r\n"
      "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:19700329T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
      vevent("UID:dst2\r\nDTSTART;TZID=Custom/Berlin:20240301T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n"));
  EXPECT_EQ(starts(r.read(ownZone, window[0], window[1])), starts(events));
  std::string prefixed = vcalendar(vevent(
      "UID:dst3\r\nDTSTART;TZID=/mozilla.org/20050126_1/Europe/Berlin:20240301T090000\r\nRRULE:FREQ=WEEKLY\r\n"));
  EXPECT_EQ(starts(r.read(prefixed, window[0], window[1])), starts(events));
}

TEST_F(IcalEvents, FloatingTimesAreLocal) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  auto events = r.read(vcalendar(vevent("UID:f\r\nDTSTART:20240510T090000\r\n")), "2024-05-10T00:00:00Z",
                       "2024-05-11T00:00:00Z");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(iso.stringFromDate(*events[0].startDate), "2024-05-10T13:00:00Z");
}

TEST_F(IcalEvents, InvalidUtf8IsRepaired) {
  auto events = r.read(vcalendar(vevent("UID:u\xFF\r\nDTSTART:20240510T090000Z\r\nSUMMARY:caf\xE9\r\n")),
                       "2024-05-10T00:00:00Z", "2024-05-11T00:00:00Z");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "caf\xEF\xBF\xBD");
  EXPECT_EQ(events[0].eventIdentifier, "u\xEF\xBF\xBD");
}

TEST_F(IcalEvents, MalformedTextGivesNothing) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "BEGIN:VCALENDAR\r\n";
  const std::string cases[] = {
      "", "garbage", "BEGIN:VCALENDAR", "BEGIN:VEVENT\r\nDTSTART:20240510T090000Z\r\n",
      vcalendar(vevent("UID:n\r\nSUMMARY:no start\r\n")),
      vcalendar(vevent("UID:n\r\nDTSTART:2024-05-10\r\n")),
      vcalendar(vevent("UID:n\r\nDTSTART:20241340T090000Z\r\n")),
      vcalendar(vevent("UID:n\r\nDTSTART:20240510T090000Z\r\nRRULE:FREQ=BOGUS;BYDAY=XX\r\n"
                       "EXDATE:nonsense\r\nRDATE:also\r\nDTEND:bad\r\n")),
      deep,
  };
  for (const std::string& ics : cases) {
    std::vector<Event> out;
    appendOccurrences(ics, ItemSource{&r.cal, "x", &r.mine}, at("2024-05-01T00:00:00Z"),
                      at("2024-06-01T00:00:00Z"), out);
    EXPECT_LE(out.size(), 1u);
  }
}

TEST_F(IcalEvents, HostileSeriesIsBounded) {
  auto t0 = std::chrono::steady_clock::now();
  auto events = r.read(vcalendar(vevent("UID:h\r\nDTSTART:19700101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=2000000000\r\n")),
                       "2024-05-01T00:00:00Z", "2028-05-01T00:00:00Z");
  EXPECT_TRUE(events.empty());
  auto dense = r.read(vcalendar(vevent("UID:h\r\nDTSTART:20240501T000000Z\r\nRRULE:FREQ=SECONDLY\r\n")),
                      "2024-05-01T00:00:00Z", "2028-05-01T00:00:00Z");
  EXPECT_LE(dense.size(), kMaxOccurrencesPerSeries + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST_F(IcalEvents, NewEventTextReadsBack) {
  Event e;
  e.title = "Review; a, b\r\nsecond line";
  e.startDate = at("2024-05-10T09:00:00Z") + 0.75;
  e.endDate = at("2024-05-10T10:00:00Z");
  e.notes = "Bring \\ slides";
  e.URL = "https://zoom.us/j/1?x=1;y=2";
  std::string ics = icsForNewEvent(e, "ABC-123", at("2024-05-01T00:00:00Z"));
  EXPECT_NE(ics.find("UID:ABC-123"), std::string::npos);
  auto back = r.read(ics, "2024-05-10T00:00:00Z", "2024-05-11T00:00:00Z");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].eventIdentifier, "ABC-123");
  EXPECT_EQ(back[0].title, "Review; a, b\nsecond line");
  EXPECT_EQ(back[0].notes, "Bring \\ slides");
  EXPECT_EQ(back[0].URL, "https://zoom.us/j/1?x=1;y=2");
  EXPECT_EQ(*back[0].startDate, at("2024-05-10T09:00:00Z"));
  EXPECT_EQ(*back[0].endDate, at("2024-05-10T10:00:00Z"));
  Event bare;
  bare.title = "";
  bare.startDate = at("2024-05-10T09:00:00Z");
  bare.endDate = at("2024-05-10T10:00:00Z");
  auto plain = r.read(icsForNewEvent(bare, "B", 0), "2024-05-10T00:00:00Z", "2024-05-11T00:00:00Z");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_FALSE(plain[0].notes);
  EXPECT_FALSE(plain[0].URL);
}

TEST(AddressKey, DropsMailtoAndLetterCase) {
  EXPECT_EQ(addressKey("MailTo:Ann@Example.COM"), "ann@example.com");
  EXPECT_EQ(addressKey("ann@example.com"), "ann@example.com");
  EXPECT_EQ(addressKey("https://x"), "https://x");
}

TEST_F(IcalEvents, PlainEventsFarFromTheWindowAndTheirEdgeCases) {
  const char* window[] = {"2024-05-10T10:00:00Z", "2024-05-10T12:00:00Z"};
  auto count = [&](const std::string& lines) { return r.read(vcalendar(vevent(lines)), window[0], window[1]).size(); };
  EXPECT_EQ(count("UID:a\r\nDTSTART:20240301T100000Z\r\nDTEND:20240301T110000Z\r\n"), 0u);
  EXPECT_EQ(count("UID:a\r\nDTSTART:20240601T100000Z\r\n"), 0u);
  // Weeks long, started long before the window.
  EXPECT_EQ(count("UID:a\r\nDTSTART:20240301T100000Z\r\nDTEND:20240510T110000Z\r\n"), 1u);
  EXPECT_EQ(count("UID:a\r\nDTSTART;VALUE=DATE:20240301\r\nDTEND;VALUE=DATE:20240601\r\n"), 1u);
  EXPECT_EQ(count("UID:a\r\nDTSTART:20240301T100000Z\r\nDURATION:P71D\r\n"), 1u);
  // Folded lines and lower-case names are read by the parser alone.
  EXPECT_EQ(count("UID:a\r\nDTSTART;TZID=Europe/\r\n Berlin:20240510T123000\r\nDTEND:20240510T120000Z\r\n"), 1u);
  EXPECT_EQ(count("UID:a\r\ndtstart:20240301T100000Z\r\nDTEND:2024\r\n 0510T110000Z\r\n"), 1u);
  // Near the window in wall time, and inside it once the zone is applied.
  EXPECT_EQ(count("UID:a\r\nDTSTART;TZID=Pacific/Kiritimati:20240511T000000\r\nDTEND;TZID=Pacific/Kiritimati:20240511T010000\r\n"), 1u);
}

TEST_F(IcalEvents, ManyHostileRulesShareOneBudget) {
  std::string rules;
  for (int i = 0; i < 200; ++i) rules += "RRULE:FREQ=SECONDLY;COUNT=2000000000\r\n";
  std::string events;
  for (int i = 0; i < 20; ++i)
    events += vevent("UID:h" + std::to_string(i) + "\r\nDTSTART:19700101T000000Z\r\n" + rules);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.read(vcalendar(events), "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z").empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}
