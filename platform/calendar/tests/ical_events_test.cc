/*
 * Reads small iCalendar texts over a time window and checks which events come out, with their
 * times, lengths and fields. In most tests a text built with vcalendar and vevent goes to r.read
 * with two UTC bounds, and the results are compared as ISO strings through starts or as Date
 * values through at. Some tests go the other way too, writing an event with icsForNewEvent and
 * reading it back. Others feed broken or enormous input and check a bound on the result or the
 * time taken. Two tests set TZ for the whole process, and expectations about dates and floating
 * times depend on the zone in force.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calendar/ical_events.h"
#include "foundation/iso8601.h"
#include "ical_texts.h"
#include "test_dates.h"

using namespace calendar;
using calendar::tests::at;
using calendar::tests::IcalEvents;
using calendar::tests::iso;
using calendar::tests::starts;
using calendar::tests::vcalendar;
using calendar::tests::vevent;

// One event carries one line for nearly each field the reader fills, so a mapping that breaks
// shows up here first.
TEST_F(IcalEvents, TimedEventAndItsFields) {
  // The doubled backslashes put iCalendar's own escapes into the text: "\," must read as a plain
  // comma and "\n" as a line break, as the title and notes below expect.
  std::string ics = vcalendar(
      vevent("UID:abc-1\r\nDTSTART:20240510T100000Z\r\nDTEND:20240510T110000Z\r\nSUMMARY:"
             "Planning\\, part 2\r\n"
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
  // Neither "item" nor the calendar title "Work" stands in the text. They belong to the source
  // that the reader is given along with it.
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
  // The organizer's address is not one of the user's own, while the first attendee's is, although
  // it is written in mixed case.
  EXPECT_FALSE(e.organizer->isCurrentUser);
  ASSERT_EQ(e.attendees.size(), 9u);
  // The rows follow the order of the ATTENDEE lines, so a line added above needs its row at the
  // same place. A missing CUTYPE reads as a person, while an unfamiliar one such as X-ROBOT reads
  // as unknown. A missing PARTSTAT gives the unknown status, not pending: pending needs an
  // explicit NEEDS-ACTION, as on the resource.
  struct Want {
    ParticipantType type;
    ParticipantStatus status;
    bool me;
  } want[] = {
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
  // The address stays as written, capitals and scheme included; letter case is set aside just for
  // deciding whether it is the user.
  EXPECT_EQ(e.attendees[0].URL, "MAILTO:ME@Example.com");
  // The group has no CN, and its name stays unset instead of falling back to the address.
  EXPECT_FALSE(e.attendees[2].name);
}

// The end here comes from DURATION: 10:00 plus 30 minutes gives 10:30. The organizer's address
// differs from the user's in letter case at most, and still counts as the user.
TEST_F(IcalEvents, BusyUnlessTransparentAndOrganizerCanBeMe) {
  std::string ics =
      vcalendar(vevent("UID:b\r\nDTSTART:20240510T100000Z\r\nDURATION:PT30M\r\nTRANSP:OPAQUE\r\n"
                       "ORGANIZER:mailto:Me@Example.COM\r\n"));
  auto events = r.read(ics, "2024-05-10T00:00:00Z", "2024-05-11T00:00:00Z");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].availability, EventAvailabilityBusy);
  EXPECT_EQ(*events[0].endDate, at("2024-05-10T10:30:00Z"));
  EXPECT_TRUE(events[0].organizer->isCurrentUser);
  EXPECT_FALSE(events[0].organizer->name);
}

// An event belongs to the window when it ends after the window's start and starts before the
// window's end. Touching an edge is not enough.
TEST_F(IcalEvents, OverlapRuleAtTheWindowEdges) {
  // Gives the number of events read from a single event with these bounds, against a fixed window
  // of 10:00 to 12:00.
  auto one = [&](const char* s, const char* e) {
    return r
        .read(vcalendar(vevent(std::string("UID:x\r\nDTSTART:") + s + "\r\nDTEND:" + e + "\r\n")),
              "2024-05-10T10:00:00Z", "2024-05-10T12:00:00Z")
        .size();
  };
  EXPECT_EQ(one("20240510T090000Z", "20240510T100000Z"), 0u);  // ends as the window starts
  // One second of overlap is enough, here at the front edge and in the next check at the back
  // edge.
  EXPECT_EQ(one("20240510T090000Z", "20240510T100001Z"), 1u);
  EXPECT_EQ(one("20240510T115959Z", "20240510T130000Z"), 1u);
  EXPECT_EQ(one("20240510T120000Z", "20240510T130000Z"), 0u);  // starts as the window ends
  EXPECT_EQ(one("20240510T080000Z", "20240510T140000Z"), 1u);  // spans the window
}

// DTEND of an all-day event is the first day no longer covered, so an event on the 10th ends at
// midnight of the 11th. The expected midnights are in UTC, which takes the local zone to be UTC.
TEST_F(IcalEvents, AllDayEventsAreMarked) {
  std::string ics =
      vcalendar(vevent("UID:d\r\nDTSTART;VALUE=DATE:20240510\r\nDTEND;VALUE=DATE:20240511\r\n"));
  // The window lies in the middle of the day and holds neither midnight, so the event is found by
  // its overlap and still keeps its full bounds.
  auto events = r.read(ics, "2024-05-10T10:00:00Z", "2024-05-10T12:00:00Z");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].isAllDay);
  EXPECT_EQ(*events[0].startDate, at("2024-05-10T00:00:00Z"));
  EXPECT_EQ(*events[0].endDate, at("2024-05-11T00:00:00Z"));
}

// The series began months before the window. The window closes at 06:00 on the 12th, before that
// day's 09:00 start, which leaves two occurrences.
TEST_F(IcalEvents, RepeatingEventOccurrencesShareTheIdentifier) {
  std::string ics = vcalendar(vevent(
      "UID:series\r\nDTSTART:20240101T090000Z\r\nDTEND:20240101T093000Z\r\nRRULE:FREQ=DAILY\r\n"));
  auto events = r.read(ics, "2024-05-10T06:00:00Z", "2024-05-12T06:00:00Z");
  EXPECT_EQ(starts(events),
            (std::vector<std::string>{"2024-05-10T09:00:00Z", "2024-05-11T09:00:00Z"}));
  // Occurrences carry the bare UID with nothing added to tell them apart; the start date does
  // that.
  for (const Event& e : events) EXPECT_EQ(e.eventIdentifier, "series");
}

TEST_F(IcalEvents, SkippingAheadMatchesWalkingFromTheStart) {
  // A rule with a count is walked from its start; the same rule with an end date skips ahead.
  for (const char* rule :
       {"FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=MONTHLY;BYDAY=2TU", "FREQ=DAILY;INTERVAL=3",
        "FREQ=HOURLY;INTERVAL=7", "FREQ=YEARLY;BYMONTH=5;BYMONTHDAY=10"}) {
    // The intervals of 3 days and 7 hours matter most here: a jump ahead that lands off the rhythm
    // set by DTSTART would shift the occurrences after it.
    SCOPED_TRACE(rule);
    // The count must reach past the window, or the two series would differ. The densest rule, one
    // start in 7 hours, makes roughly 5,500 starts from January 2020 to June 2024, far below
    // 100,000.
    auto walk = r.read(vcalendar(vevent(std::string("UID:w\r\nDTSTART:20200110T090000Z\r\nRRULE:") +
                                        rule + ";COUNT=100000\r\n")),
                       "2024-04-01T00:00:00Z", "2024-06-01T00:00:00Z");
    auto skip = r.read(vcalendar(vevent(std::string("UID:w\r\nDTSTART:20200110T090000Z\r\nRRULE:") +
                                        rule + ";UNTIL=20300101T000000Z\r\n")),
                       "2024-04-01T00:00:00Z", "2024-06-01T00:00:00Z");
    // Two empty lists would compare equal, so the walk must have found something for the next
    // check to mean anything.
    EXPECT_FALSE(walk.empty());
    EXPECT_EQ(starts(walk), starts(skip));
  }
}

TEST_F(IcalEvents, CountAndUntilEndASeries) {
  auto counted =
      r.read(vcalendar(vevent("UID:c\r\nDTSTART:20240510T090000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\n")),
             "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z");
  // COUNT includes DTSTART itself: the 10th and the 11th.
  EXPECT_EQ(counted.size(), 2u);
  auto until = r.read(
      vcalendar(vevent(
          "UID:u\r\nDTSTART:20240510T090000Z\r\nRRULE:FREQ=DAILY;UNTIL=20240512T090000Z\r\n")),
      "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z");
  // UNTIL is inclusive. The start on the 12th at 09:00 equals it and is kept, which makes three.
  EXPECT_EQ(until.size(), 3u);
}

// The rule gives 6 to 10 May at 10:00 in Berlin, which is 08:00Z. The zoned EXDATE takes out the
// 7th and 8th, and the UTC one takes out the 9th because 08:00Z is the same moment. RDATE adds the
// 20th, leaving three starts.
TEST_F(IcalEvents, ExdateAndRdate) {
  std::string ics = vcalendar(vevent(
      "UID:s\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\nDTEND;TZID=Europe/"
      "Berlin:20240506T110000\r\n"
      "RRULE:FREQ=DAILY;COUNT=5\r\nEXDATE;TZID=Europe/Berlin:20240507T100000,20240508T100000\r\n"
      "EXDATE:20240509T080000Z\r\nRDATE:20240520T150000Z\r\n"));
  auto events = r.read(ics, "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z");
  EXPECT_EQ(starts(events),
            (std::vector<std::string>{"2024-05-06T08:00:00Z", "2024-05-10T08:00:00Z",
                                      "2024-05-20T15:00:00Z"}));
  // The date added by RDATE has no length of its own and takes the hour between DTSTART and DTEND.
  for (const Event& e : events) EXPECT_EQ(*e.endDate - *e.startDate, 3600);
}

// An override has to be looked up both ways: by its RECURRENCE-ID, to remove the regular
// occurrence it replaces, and by its own time, to find where it now lies. The slot of the 12th is
// outside the window, yet its override starts inside and must appear.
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
  // The regular start on the 8th falls in the window but has moved away, so the 9th at 09:00 is
  // the one regular occurrence left beside the override at 14:00.
  EXPECT_EQ(starts(events),
            (std::vector<std::string>{"2024-05-09T09:00:00Z", "2024-05-09T14:00:00Z"}));
  for (const Event& e : events) {
    EXPECT_EQ(e.eventIdentifier, "m");
    EXPECT_EQ(e.title, *e.startDate == at("2024-05-09T14:00:00Z") ? "Moved here" : "Daily");
  }
  // Where the override's own time lies in the window, only it shows, with its own text.
  auto later = r.read(ics, "2024-05-20T00:00:00Z", "2024-05-21T00:00:00Z");
  // The series has its regular occurrence on the 20th at 09:00, the same moment the moved one
  // starts, so both are expected.
  ASSERT_EQ(later.size(), 2u);
  std::vector<std::string> titles{*later[0].title, *later[1].title};
  // Both events start at the same moment, so the titles are sorted to keep the check free of their
  // order.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Daily", "Moved away"}));
}

TEST_F(IcalEvents, SeriesAcrossDaylightSavingKeepsItsLocalTime) {
  // Berlin moves to summer time on 31 March 2024: 09:00 local is 08:00Z before, 07:00Z after.
  const char* window[] = {"2024-03-20T00:00:00Z", "2024-04-10T00:00:00Z"};
  std::string systemZone =
      vcalendar(vevent("UID:dst\r\nDTSTART;TZID=Europe/Berlin:20240301T090000\r\nDTEND;TZID=Europe/"
                       "Berlin:20240301T100000\r\n"
                       "RRULE:FREQ=WEEKLY\r\n"));
  // 1 March 2024 is a Friday, so the window holds the Fridays 22 and 29 March and 5 April, with
  // the clock change between the last two.
  auto events = r.read(systemZone, window[0], window[1]);
  EXPECT_EQ(starts(events),
            (std::vector<std::string>{"2024-03-22T08:00:00Z", "2024-03-29T08:00:00Z",
                                      "2024-04-05T07:00:00Z"}));
  // The same with the zone given in the file, under a vendor-prefixed name.
  std::string ownZone = vcalendar(
      "BEGIN:VTIMEZONE\r\nTZID:Custom/Berlin\r\n"
      "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:19700329T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
      vevent("UID:dst2\r\nDTSTART;TZID=Custom/"
             "Berlin:20240301T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n"));
  // Only starts are compared, so it does not matter that the texts give their length as DTEND, as
  // DURATION or not at all.
  EXPECT_EQ(starts(r.read(ownZone, window[0], window[1])), starts(events));
  // This text has no VTIMEZONE. The zone must be recognised from the Europe/Berlin at the end of
  // the longer TZID; taken as unknown, the times would be floating.
  std::string prefixed =
      vcalendar(vevent("UID:dst3\r\nDTSTART;TZID=/mozilla.org/20050126_1/Europe/"
                       "Berlin:20240301T090000\r\nRRULE:FREQ=WEEKLY\r\n"));
  EXPECT_EQ(starts(r.read(prefixed, window[0], window[1])), starts(events));
}

// A time with neither a zone nor a Z is read in the user's zone. New York is four hours behind UTC
// in May, so 09:00 becomes 13:00Z.
TEST_F(IcalEvents, FloatingTimesAreLocal) {
  setenv("TZ", "America/New_York", 1);
  // Makes the C library take up the new TZ before the text is read.
  tzset();
  auto events = r.read(vcalendar(vevent("UID:f\r\nDTSTART:20240510T090000\r\n")),
                       "2024-05-10T00:00:00Z", "2024-05-11T00:00:00Z");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(iso.stringFromDate(*events[0].startDate), "2024-05-10T13:00:00Z");
}

// Neither byte is valid UTF-8 where it stands. Each is replaced by U+FFFD, the bytes EF BF BD, and
// the text around it is kept, so the event is not lost.
TEST_F(IcalEvents, InvalidUtf8IsRepaired) {
  auto events =
      r.read(vcalendar(vevent("UID:u\xFF\r\nDTSTART:20240510T090000Z\r\nSUMMARY:caf\xE9\r\n")),
             "2024-05-10T00:00:00Z", "2024-05-11T00:00:00Z");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "caf\xEF\xBF\xBD");
  EXPECT_EQ(events[0].eventIdentifier, "u\xEF\xBF\xBD");
}

// The main demand is that reading returns at all. One event is allowed, not required, since a text
// with a usable DTSTART may still give its single occurrence when its rule, exceptions and end are
// nonsense.
TEST_F(IcalEvents, MalformedTextGivesNothing) {
  std::string deep;
  // 100,000 components opened inside one another and never closed: a reader that goes one call
  // deeper per level could run out of stack.
  for (int i = 0; i < 100000; ++i) deep += "BEGIN:VCALENDAR\r\n";
  const std::string cases[] = {
      "",
      "garbage",
      "BEGIN:VCALENDAR",
      "BEGIN:VEVENT\r\nDTSTART:20240510T090000Z\r\n",
      vcalendar(vevent("UID:n\r\nSUMMARY:no start\r\n")),
      vcalendar(vevent("UID:n\r\nDTSTART:2024-05-10\r\n")),
      vcalendar(vevent("UID:n\r\nDTSTART:20241340T090000Z\r\n")),
      vcalendar(vevent("UID:n\r\nDTSTART:20240510T090000Z\r\nRRULE:FREQ=BOGUS;BYDAY=XX\r\n"
                       "EXDATE:nonsense\r\nRDATE:also\r\nDTEND:bad\r\n")),
      deep,
  };
  for (const std::string& ics : cases) {
    // A fresh list for each text keeps the count below from including results of the texts before
    // it.
    std::vector<Event> out;
    appendOccurrences(ics, ItemSource{&r.cal, "x", &r.mine}, at("2024-05-01T00:00:00Z"),
                      at("2024-06-01T00:00:00Z"), out);
    EXPECT_LE(out.size(), 1u);
  }
}

// The first rule really reaches the window: two billion seconds from 1970 run into 2033. But a
// COUNT has to be walked from the start, about 1.7 billion steps to May 2024, so the reader is
// expected to give up and return nothing.
TEST_F(IcalEvents, HostileSeriesIsBounded) {
  auto t0 = std::chrono::steady_clock::now();
  auto events = r.read(
      vcalendar(
          vevent("UID:h\r\nDTSTART:19700101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=2000000000\r\n")),
      "2024-05-01T00:00:00Z", "2028-05-01T00:00:00Z");
  EXPECT_TRUE(events.empty());
  // Without a count nothing needs walking, but four years of seconds are about 126 million
  // occurrences, so here the cap on occurrences per series is what keeps the list small.
  auto dense =
      r.read(vcalendar(vevent("UID:h\r\nDTSTART:20240501T000000Z\r\nRRULE:FREQ=SECONDLY\r\n")),
             "2024-05-01T00:00:00Z", "2028-05-01T00:00:00Z");
  EXPECT_LE(dense.size(), kMaxOccurrencesPerSeries + 1);
  // One limit covers both reads. The steady clock is used because changes to the system time do
  // not affect it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

// Writes an event and reads it back. The title and notes hold characters that iCalendar gives a
// meaning, namely semicolon, comma, backslash and line break, so they survive only if writing and
// reading agree on the escapes.
TEST_F(IcalEvents, NewEventTextReadsBack) {
  Event e;
  e.title = "Review; a, b\r\nsecond line";
  // iCalendar times hold whole seconds. The fraction is dropped, not rounded up, as the start read
  // back below shows.
  e.startDate = at("2024-05-10T09:00:00Z") + 0.75;
  e.endDate = at("2024-05-10T10:00:00Z");
  e.notes = "Bring \\ slides";
  e.URL = "https://zoom.us/j/1?x=1;y=2";
  std::string ics = icsForNewEvent(e, "ABC-123", at("2024-05-01T00:00:00Z"));
  EXPECT_NE(ics.find("UID:ABC-123"), std::string::npos);
  auto back = r.read(ics, "2024-05-10T00:00:00Z", "2024-05-11T00:00:00Z");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].eventIdentifier, "ABC-123");
  // The CRLF in the title comes back as a single line feed.
  EXPECT_EQ(back[0].title, "Review; a, b\nsecond line");
  EXPECT_EQ(back[0].notes, "Bring \\ slides");
  // A URL is not a text value, so its semicolon must come back without a backslash before it.
  EXPECT_EQ(back[0].URL, "https://zoom.us/j/1?x=1;y=2");
  EXPECT_EQ(*back[0].startDate, at("2024-05-10T09:00:00Z"));
  EXPECT_EQ(*back[0].endDate, at("2024-05-10T10:00:00Z"));
  // Leaves notes and URL unset and the title empty, to check that the event is still written and
  // that unset fields come back unset, not as empty strings.
  Event bare;
  bare.title = "";
  bare.startDate = at("2024-05-10T09:00:00Z");
  bare.endDate = at("2024-05-10T10:00:00Z");
  auto plain = r.read(icsForNewEvent(bare, "B", 0), "2024-05-10T00:00:00Z", "2024-05-11T00:00:00Z");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_FALSE(plain[0].notes);
  EXPECT_FALSE(plain[0].URL);
}

// The key makes addresses comparable: the mailto scheme goes in whatever case it is written, and
// the letters become lower case. Another scheme is part of the key and stays.
TEST(AddressKey, DropsMailtoAndLetterCase) {
  EXPECT_EQ(addressKey("MailTo:Ann@Example.COM"), "ann@example.com");
  EXPECT_EQ(addressKey("ann@example.com"), "ann@example.com");
  EXPECT_EQ(addressKey("https://x"), "https://x");
}

// Events far from the window must be dropped without losing long ones that reach into it, or ones
// whose written date misleads. In the last check midnight of the 11th in Kiritimati, 14 hours
// ahead of UTC, is 10:00Z on the 10th, exactly the window's start.
TEST_F(IcalEvents, PlainEventsFarFromTheWindowAndTheirEdgeCases) {
  const char* window[] = {"2024-05-10T10:00:00Z", "2024-05-10T12:00:00Z"};
  // Wraps the given property lines in one event and counts what the window of 10:00 to 12:00 shows
  // of it.
  auto count = [&](const std::string& lines) {
    return r.read(vcalendar(vevent(lines)), window[0], window[1]).size();
  };
  EXPECT_EQ(count("UID:a\r\nDTSTART:20240301T100000Z\r\nDTEND:20240301T110000Z\r\n"), 0u);
  EXPECT_EQ(count("UID:a\r\nDTSTART:20240601T100000Z\r\n"), 0u);
  // Weeks long, started long before the window.
  EXPECT_EQ(count("UID:a\r\nDTSTART:20240301T100000Z\r\nDTEND:20240510T110000Z\r\n"), 1u);
  EXPECT_EQ(count("UID:a\r\nDTSTART;VALUE=DATE:20240301\r\nDTEND;VALUE=DATE:20240601\r\n"), 1u);
  // 71 days from 1 March at 10:00Z end on 11 May at 10:00Z, so the length has to be worked out
  // before the event can be judged too old.
  EXPECT_EQ(count("UID:a\r\nDTSTART:20240301T100000Z\r\nDURATION:P71D\r\n"), 1u);
  // Folded lines and lower-case names are read by the parser alone.
  EXPECT_EQ(
      count(
          "UID:a\r\nDTSTART;TZID=Europe/\r\n Berlin:20240510T123000\r\nDTEND:20240510T120000Z\r\n"),
      1u);
  // The fold splits DTEND after the year. Joined, it reads 20240510T110000Z and reaches into the
  // window; judged by the unjoined line or by an exact DTSTART name, the event could be missed.
  EXPECT_EQ(count("UID:a\r\ndtstart:20240301T100000Z\r\nDTEND:2024\r\n 0510T110000Z\r\n"), 1u);
  // Near the window in wall time, and inside it once the zone is applied.
  EXPECT_EQ(count("UID:a\r\nDTSTART;TZID=Pacific/Kiritimati:20240511T000000\r\nDTEND;TZID=Pacific/"
                  "Kiritimati:20240511T010000\r\n"),
            1u);
}

// 20 events with 200 rules each make 4,000 rules, each some 1.7 billion steps away from the
// window. A limit per rule or per series would add up, so the work must be bounded for the text as
// a whole.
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

// The first rows tell a comparison of moments from one of wall-clock digits. In Sydney the last
// start is 23:30 local, or 12:30Z, and stays under an UNTIL of 12:59:59Z although its digits are
// later. In New York 09:00 local is 14:00Z and goes under an UNTIL of 12:00Z although its digits
// are earlier.
TEST_F(IcalEvents, ZonedUntilAndLocalTimesTheClocksSkipOrRepeat) {
  // Each row gives event lines, which must end in a line break because a DURATION is appended to
  // them directly, and the starts expected in UTC.
  struct {
    const char* lines;
    std::vector<std::string> starts;
  } table[] = {
      // UNTIL in UTC on a zoned series is a moment: exactly the last start keeps it, and a start
      // after it is gone, whatever the zone's offset (Berlin +1, Sydney +11, New York -5).
      {"DTSTART;TZID=Europe/Berlin:20300108T120000\r\nRRULE:FREQ=DAILY;UNTIL=20300110T110000Z\r\n",
       {"2030-01-08T11:00:00Z", "2030-01-09T11:00:00Z", "2030-01-10T11:00:00Z"}},
      {"DTSTART;TZID=Australia/"
       "Sydney:20300108T233000\r\nRRULE:FREQ=DAILY;UNTIL=20300110T125959Z\r\n",
       {"2030-01-08T12:30:00Z", "2030-01-09T12:30:00Z", "2030-01-10T12:30:00Z"}},
      {"DTSTART;TZID=America/"
       "New_York:20300108T090000\r\nRRULE:FREQ=DAILY;UNTIL=20300110T120000Z\r\n",
       {"2030-01-08T14:00:00Z", "2030-01-09T14:00:00Z"}},
      // The same on a rule that libical's iterator walks.
      {"DTSTART;TZID=Europe/"
       "Berlin:20300108T120000\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=8,9;UNTIL=20300209T110000Z\r\n",
       {"2030-01-08T11:00:00Z", "2030-01-09T11:00:00Z", "2030-02-08T11:00:00Z",
        "2030-02-09T11:00:00Z"}},
      // 02:30 on 10 March 2030 does not exist in New York: read with the offset before, -5.
      {"DTSTART;TZID=America/New_York:20300310T023000\r\n", {"2030-03-10T07:30:00Z"}},
      {"DTSTART;TZID=America/New_York:20300309T023000\r\nRRULE:FREQ=DAILY;COUNT=3\r\n",
       {"2030-03-09T07:30:00Z", "2030-03-10T07:30:00Z", "2030-03-11T06:30:00Z"}},
      {"DTSTART;TZID=America/"
       "New_York:20300110T023000\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=10;COUNT=3\r\n",
       {"2030-01-10T07:30:00Z", "2030-02-10T07:30:00Z", "2030-03-10T07:30:00Z"}},
      // 01:30 on 3 November 2030 happens twice in New York: the first, still at -4.
      {"DTSTART;TZID=America/New_York:20301103T013000\r\n", {"2030-11-03T05:30:00Z"}},
      {"DTSTART;TZID=America/New_York:20301102T013000\r\nRRULE:FREQ=DAILY;COUNT=3\r\n",
       {"2030-11-02T05:30:00Z", "2030-11-03T05:30:00Z", "2030-11-04T06:30:00Z"}},
  };
  for (auto& row : table) {
    SCOPED_TRACE(row.lines);
    auto events =
        r.read(vcalendar(vevent(std::string("UID:z\r\n") + row.lines + "DURATION:PT10M\r\n")),
               "2029-12-01T00:00:00Z", "2031-01-01T00:00:00Z");
    EXPECT_EQ(starts(events), row.starts);
  }
  // Floating times follow the same rules in the user's own zone.
  setenv("TZ", "America/New_York", 1);
  // The zone must be in force before the floating time is read. 02:30 does not exist that day, so
  // it is taken at -5 and gives 07:30Z, as in the zoned rows.
  tzset();
  auto floating = r.read(vcalendar(vevent("UID:f\r\nDTSTART:20300310T023000\r\n")),
                         "2030-03-09T00:00:00Z", "2030-03-11T00:00:00Z");
  EXPECT_EQ(starts(floating), (std::vector<std::string>{"2030-03-10T07:30:00Z"}));
}

// Checks a fast way of computing against a slower, general one. 4 January 2028 is a Tuesday and
// the BYDAY lists include TU, so DTSTART fits its own rule in each row.
TEST_F(IcalEvents, DailyAndWeeklyRulesAgreeWithTheGeneralWalk) {
  // A BYHOUR and BYMINUTE that only repeat DTSTART's own time leave the occurrences as they are,
  // but send the rule through libical's iterator instead of the arithmetic of days.
  const char* rules[] = {
      "FREQ=DAILY",
      "FREQ=DAILY;INTERVAL=3",
      "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR",
      "FREQ=WEEKLY",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH",
      "FREQ=WEEKLY;INTERVAL=3;BYDAY=TU,SU;WKST=SU",
      "FREQ=WEEKLY;BYDAY=TU,SA;COUNT=400",
      "FREQ=DAILY;INTERVAL=2;COUNT=500",
      "FREQ=WEEKLY;INTERVAL=2;UNTIL=20300315T080000Z",
  };
  // The two zones change their clocks on different days in spring 2030, 10 March in New York and
  // 31 March in Berlin, and both windows cover both dates.
  for (const char* zone : {"Europe/Berlin", "America/New_York"}) {
    for (const char* rule : rules) {
      SCOPED_TRACE(std::string(zone) + " " + rule);
      // Builds the series with an optional addition to its rule; the addition used below repeats
      // the 09:30 of DTSTART.
      auto ics = [&](const char* extra) {
        return vcalendar(vevent(std::string("UID:w\r\nDTSTART;TZID=") + zone +
                                ":20280104T093000\r\n"
                                "DURATION:PT1H\r\nRRULE:" +
                                rule + extra + "\r\n"));
      };
      // The first window opens before the series, the second two years into it, where the
      // arithmetic must land on the right interval and also know how much of a COUNT is already
      // used up.
      for (const char* from : {"2028-01-01T00:00:00Z", "2030-02-20T00:00:00Z"}) {
        auto quick = r.read(ics(""), from, "2030-04-20T00:00:00Z");
        auto general = r.read(ics(";BYHOUR=9;BYMINUTE=30"), from, "2030-04-20T00:00:00Z");
        // Keeps the comparison from passing on two empty lists.
        EXPECT_FALSE(general.empty());
        EXPECT_EQ(starts(quick), starts(general));
      }
    }
  }
}

// With RANGE=THISANDFUTURE the override holds from the 8th on. The later starts move by the same
// hour, from 09:00 to 10:00, and take its half hour and its title, while the 6th and 7th stay as
// they were. A plain override would change the 8th alone.
TEST_F(IcalEvents, ThisAndFutureOverrideMovesTheRestOfTheSeries) {
  std::string ics = vcalendar(
      vevent("UID:t\r\nDTSTART:20240506T090000Z\r\nDTEND:20240506T100000Z\r\nRRULE:FREQ=DAILY\r\n"
             "SUMMARY:Daily\r\n") +
      vevent("UID:t\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:20240508T090000Z\r\n"
             "DTSTART:20240508T100000Z\r\nDTEND:20240508T103000Z\r\nSUMMARY:Later\r\n"));
  auto events = r.read(ics, "2024-05-06T00:00:00Z", "2024-05-11T00:00:00Z");
  EXPECT_EQ(starts(events),
            (std::vector<std::string>{"2024-05-06T09:00:00Z", "2024-05-07T09:00:00Z",
                                      "2024-05-08T10:00:00Z", "2024-05-09T10:00:00Z",
                                      "2024-05-10T10:00:00Z"}));
  for (const Event& e : events) {
    bool later = *e.startDate >= at("2024-05-08T00:00:00Z");
    EXPECT_EQ(e.title, later ? "Later" : "Daily");
    EXPECT_EQ(*e.endDate - *e.startDate, later ? 1800 : 3600);
  }
}

// A period given with an end lasts until that end, two hours here, and one given with a duration
// lasts 30 minutes. The plain date falls back on the event's own hour.
TEST_F(IcalEvents, RdatePeriodsKeepTheirOwnLength) {
  std::string ics =
      vcalendar(vevent("UID:p\r\nDTSTART:20240506T090000Z\r\nDTEND:20240506T100000Z\r\n"
                       "RDATE;VALUE=PERIOD:20240520T150000Z/20240520T170000Z\r\n"
                       "RDATE;VALUE=PERIOD:20240521T150000Z/PT30M\r\nRDATE:20240522T150000Z\r\n"));
  auto events = r.read(ics, "2024-05-19T00:00:00Z", "2024-05-23T00:00:00Z");
  ASSERT_EQ(events.size(), 3u);
  // Keyed by start, so the check does not depend on the order of the events.
  std::map<std::string, Date> lengths;
  for (const Event& e : events)
    lengths[iso.stringFromDate(*e.startDate)] = *e.endDate - *e.startDate;
  EXPECT_EQ(lengths, (std::map<std::string, Date>{{"2024-05-20T15:00:00Z", 7200},
                                                  {"2024-05-21T15:00:00Z", 1800},
                                                  {"2024-05-22T15:00:00Z", 3600}}));
}

// The event starts at 10:30, inside the window, but its written ends lie before the window opens.
// Judging the overlap by those ends would lose it, so the end is first raised to the start.
TEST_F(IcalEvents, EndBeforeStartIsAnOccurrenceOfNoLength) {
  // However far back the end lies, the event is its start.
  for (const char* end : {"20240510T090000Z", "20240505T100000Z", "20230510T100000Z"}) {
    SCOPED_TRACE(end);
    auto events =
        r.read(vcalendar(vevent(std::string("UID:n\r\nDTSTART:20240510T103000Z\r\nDTEND:") + end +
                                "\r\n")),
               "2024-05-10T10:00:00Z", "2024-05-10T12:00:00Z");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].endDate, *events[0].startDate);
  }
}

// A day from 30 March at noon is noon on the 31st, 10:00Z, just 23 hours later, while PT24H gives
// 11:00Z. For P1DT1H the day is added on the wall clock first and the exact hour after it, which
// also gives 11:00Z. The rows with RRULE, BYHOUR and RDATE check that each way of producing an
// occurrence applies this to its own date and not to the length of the first one.
TEST_F(IcalEvents, DaysAndWeeksOfADurationFollowTheWallClock) {
  // Berlin springs forward on 2024-03-31 and falls back on 2024-10-27: a day across either ends
  // at the same local time it started, while hours stay exact.
  struct Case {
    const char* start;  // local time in Europe/Berlin
    const char* lines;
    const char* occurrence;  // the one whose end is checked
    const char* end;
  };
  const Case cases[] = {
      {"20240330T120000", "DURATION:P1D", "2024-03-30T11:00:00Z", "2024-03-31T10:00:00Z"},
      {"20240330T120000", "DURATION:PT24H", "2024-03-30T11:00:00Z", "2024-03-31T11:00:00Z"},
      {"20240330T120000", "DURATION:P1DT1H", "2024-03-30T11:00:00Z", "2024-03-31T11:00:00Z"},
      {"20240328T120000", "DURATION:P1W", "2024-03-28T11:00:00Z", "2024-04-04T10:00:00Z"},
      {"20241026T120000", "DURATION:P1D", "2024-10-26T10:00:00Z", "2024-10-27T11:00:00Z"},
      {"20240316T120000", "DURATION:P1D\r\nRRULE:FREQ=WEEKLY", "2024-03-30T11:00:00Z",
       "2024-03-31T10:00:00Z"},
      {"20240316T120000", "DURATION:P1D\r\nRRULE:FREQ=WEEKLY", "2024-03-23T11:00:00Z",
       "2024-03-24T11:00:00Z"},
      {"20240316T120000", "DURATION:P1D\r\nRRULE:FREQ=WEEKLY;BYHOUR=12", "2024-03-30T11:00:00Z",
       "2024-03-31T10:00:00Z"},
      {"20240316T120000", "DURATION:P1D\r\nRDATE;TZID=Europe/Berlin:20240330T120000",
       "2024-03-30T11:00:00Z", "2024-03-31T10:00:00Z"},
      // An end given as DTEND lasts the same exact time for every occurrence.
      {"20240316T120000", "DTEND;TZID=Europe/Berlin:20240317T120000\r\nRRULE:FREQ=WEEKLY",
       "2024-03-30T11:00:00Z", "2024-03-31T11:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " " + c.lines);
    auto events = r.read(vcalendar(vevent(std::string("UID:d\r\nDTSTART;TZID=Europe/Berlin:") +
                                          c.start + "\r\n" + c.lines + "\r\n")),
                         "2024-03-20T00:00:00Z", "2024-11-01T00:00:00Z");
    // Rows with a rule or an RDATE give several occurrences, so the one to check is picked by its
    // start.
    auto it = std::find_if(events.begin(), events.end(),
                           [&](const Event& e) { return *e.startDate == at(c.occurrence); });
    // Stops here when the occurrence is missing, because the next line reads through the iterator.
    ASSERT_NE(it, events.end());
    EXPECT_EQ(iso.stringFromDate(*it->endDate), c.end);
  }
  // However many weeks a DURATION holds, the event is there from its start on.
  auto far = r.read(vcalendar(vevent("UID:f\r\nDTSTART;TZID=Europe/Berlin:20240330T120000\r\n"
                                     "DURATION:P99999999W\r\n")),
                    "2030-01-01T00:00:00Z", "2030-01-02T00:00:00Z");
  // Such a length is about 60 trillion seconds, far beyond 32 bits. Whatever end comes out must
  // still lie after 2030, and the start must be untouched.
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(*far[0].startDate, at("2024-03-30T11:00:00Z"));
}

// If a missing UID were treated as a shared one, the two series would be merged. The EXDATE must
// take just the 6th at 15:00 from the second, which leaves it the 13th, and the first must keep
// its three days.
TEST_F(IcalEvents, EventsWithoutUidKeepTheirRepetition) {
  // Two series without UID in one file, beside one with: each is its own series, and none of
  // them takes the other's occurrences or exceptions.
  std::string ics =
      vcalendar(vevent("DTSTART:20240506T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
                       "SUMMARY:First\r\n") +
                vevent("DTSTART:20240506T150000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n"
                       "EXDATE:20240506T150000Z\r\nSUMMARY:Second\r\n") +
                vevent("UID:u\r\nDTSTART:20240507T120000Z\r\nDURATION:PT1H\r\nSUMMARY:Named\r\n"));
  auto events = r.read(ics, "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z");
  std::map<std::string, std::string> titles;
  for (const Event& e : events) titles[iso.stringFromDate(*e.startDate)] = *e.title;
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"2024-05-06T09:00:00Z", "First"},
                                                        {"2024-05-07T09:00:00Z", "First"},
                                                        {"2024-05-08T09:00:00Z", "First"},
                                                        {"2024-05-13T15:00:00Z", "Second"},
                                                        {"2024-05-07T12:00:00Z", "Named"}}));
  // An event without a UID gets no identifier at all, neither an empty nor an invented one.
  for (const Event& e : events) EXPECT_EQ(e.eventIdentifier.has_value(), *e.title == "Named");
}

// Spaces at the edges of a text belong to it and must survive both writing and reading.
TEST_F(IcalEvents, SpacesAtTheEdgesOfTextsComeBack) {
  Event e;
  e.title = "  Lead and trail  ";
  e.notes = "\tnotes ";
  e.startDate = at("2024-05-10T09:00:00Z");
  e.endDate = at("2024-05-10T10:00:00Z");
  auto back = r.read(icsForNewEvent(e, "S", 0), "2024-05-10T00:00:00Z", "2024-05-11T00:00:00Z");
  ASSERT_EQ(back.size(), 1u);
  // Compared with the event that was written, so a space or tab lost on either way shows.
  EXPECT_EQ(back[0].title, e.title);
  EXPECT_EQ(back[0].notes, e.notes);
  // Files of other programs: a value folded across lines, a quoted colon among the parameters,
  // a text of spaces alone; the override's own title counts for its occurrence.
  std::string ics =
      vcalendar(vevent("UID:f\r\nDTSTART:20240510T090000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\n"
                       "SUMMARY;X-A=\"a:b\":  folded \r\n  across  \r\nLOCATION:   \r\n") +
                vevent("UID:f\r\nRECURRENCE-ID:20240511T090000Z\r\nDTSTART:20240511T100000Z\r\n"
                       "SUMMARY: moved\r\n"));
  // Unfolding removes the line break and one space after it, so the rest of the title starts with
  // a space and two stand between the words. The colon in quotes belongs to the parameter; the
  // value begins after the next one.
  auto events = r.read(ics, "2024-05-10T00:00:00Z", "2024-05-12T00:00:00Z");
  std::map<std::string, std::string> titles;
  for (const Event& ev : events) {
    titles[iso.stringFromDate(*ev.startDate)] = *ev.title;
    // The moved occurrence has no LOCATION of its own and is left out of this check.
    if (*ev.title != " moved") {
      EXPECT_EQ(ev.location, "   ");
    }
  }
  EXPECT_EQ(titles,
            (std::map<std::string, std::string>{{"2024-05-10T09:00:00Z", "  folded  across  "},
                                                {"2024-05-11T10:00:00Z", " moved"}}));
}

TEST_F(IcalEvents, EachFileReadsItsTimesInItsOwnZoneDefinition) {
  // Zones are worked out once for all files that define them alike; files that define the same
  // TZID differently each keep their own, and one that defines none does not borrow another's.
  auto zone = [](const char* tzid, const char* offset) {
    // A zone with a single part whose two offsets are equal, so it has the same offset all year
    // and the expected start is simply noon minus that offset.
    return std::string("BEGIN:VTIMEZONE\r\nTZID:") + tzid +
           "\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:" + offset +
           "\r\nTZOFFSETTO:" + offset + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  };
  auto event = [](const char* tzid) {
    return vevent(std::string("UID:z\r\nDTSTART;TZID=") + tzid +
                  ":20240510T120000\r\nDURATION:PT1H\r\n");
  };
  struct Case {
    std::string ics;
    const char* start;
  };
  // The same TZID stands for different offsets from row to row: noon in Office is 10:00Z at +2 and
  // 07:00Z at +5. A definition counts even when it follows the event, and one in the file wins
  // over the system's zone of that name, so Berlin defined as +3 gives 09:00Z and without a
  // definition its usual summer +2 gives 10:00Z.
  const Case cases[] = {
      {vcalendar(zone("Office", "+0200") + event("Office")), "2024-05-10T10:00:00Z"},
      {vcalendar(zone("Office", "+0500") + event("Office")), "2024-05-10T07:00:00Z"},
      {vcalendar(event("Office") + zone("Office", "+0200")), "2024-05-10T10:00:00Z"},
      {vcalendar(event("Office")), "2024-05-10T12:00:00Z"},  // unknown: floating, here UTC
      {vcalendar(zone("Europe/Berlin", "+0300") + event("Europe/Berlin")), "2024-05-10T09:00:00Z"},
      {vcalendar(event("Europe/Berlin")), "2024-05-10T10:00:00Z"},
  };
  // In the second round the definitions from all the rows have been seen before, so a result kept
  // under the TZID alone would show as a wrong start.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ics);
      EXPECT_EQ(starts(r.read(c.ics, "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z")),
                std::vector<std::string>{c.start});
    }
  }
}
