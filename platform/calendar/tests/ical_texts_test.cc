// The texts of a file as they stand: lines folded anywhere, properties nobody reads, and the
// edges of titles and notes that a parameter carries through a store that trims them.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calendar/ical_edges.h"
#include "ical_texts.h"

using namespace calendar;
using calendar::tests::IcalEvents;
using calendar::tests::iso;
using calendar::tests::vcalendar;
using calendar::tests::vevent;

TEST_F(IcalEvents, NamesFoldedAnywhereAndPropertiesNobodyReadsChangeNothing) {
  // iCalendar may fold a line inside its name; such a line still counts for what it names, and a
  // folded END still closes its component. A name is what libical reads as one, white space and
  // all. What no reader asks for (alarms, HTML notes, stamps) is not read into the event.
  std::string ics = vcalendar(
      vevent(
          "UID:f\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240510T090000Z\r\n"
          "RRULE:FREQ=DAILY;COUNT=2\r\nSUMMA\r\n RY:Folded title\r\nRDA\r\n TE:20240520T090000Z\r\n"
          "DESCRIPTION:Notes\r\nX-ALT-DESC;FMTTYPE=text/html:<p>Other</p>\r\n"
          "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Alarm\r\nTRIGGER:-PT15M\r\n"
          "EN\r\n D:VALARM\r\n") +
      vevent("UID:g\r\nDTSTART:20240512T090000Z\r\nSUMMARY:Second\r\n"
             "RRULE ;X-A=1:FREQ=DAILY;COUNT=2\r\n"));  // a name libical reads with its space
  std::map<std::string, std::string> titles;
  for (const Event& e : r.read(ics, "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z")) {
    titles[iso.stringFromDate(*e.startDate)] = e.title.value_or("(none)");
    EXPECT_EQ(e.notes.value_or(""), *e.title == "Second" ? "" : "Notes");
  }
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"2024-05-10T09:00:00Z", "Folded title"},
                                                        {"2024-05-11T09:00:00Z", "Folded title"},
                                                        {"2024-05-12T09:00:00Z", "Second"},
                                                        {"2024-05-13T09:00:00Z", "Second"},
                                                        {"2024-05-20T09:00:00Z", "Folded title"}}));
}

TEST_F(IcalEvents, EdgesCarriedByTheirParameterComeBack) {
  // A store that trims every value it keeps (EDS) keeps the edges in a parameter instead.
  EXPECT_EQ(ical::edgesOf("  Lead\t"), "ss.t");
  EXPECT_EQ(ical::edgesOf("\tnotes"), "t.");
  EXPECT_EQ(ical::edgesOf("plain"), "");
  EXPECT_EQ(ical::edgesOf("   "), "");
  struct Case {
    const char* line;
    const char* title;
  };
  const Case cases[] = {
      {"SUMMARY;X-QUORVANE-EDGES=ss.ss:Lead", "  Lead  "},
      {"SUMMARY;x-quorvane-edges=.t;LANGUAGE=en:Lead", "Lead\t"},
      {"SUMMARY;X-A=\"b;X-QUORVANE-EDGES=s.s\";X-QUORVANE-EDGES=t.:Lead", "\tLead"},
      {"SUMMARY;X-QUORVANE-EDGES=ss.ss:  Lead  ", "  Lead  "},  // kept by the file: not twice
      {"SUMMARY;X-QUORVANE-EDGES=sx.s:Lead", "Lead"},           // not of the form: ignored
      {"SUMMARY;X-QUORVANE-EDGES=s.s.s:Lead", "Lead"},
      {"SUMMARY;X-QUORVANE-EDGESX=s.s:Lead", "Lead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string ics =
        vcalendar(vevent("UID:e\r\nDTSTART:20240510T090000Z\r\n" + std::string(c.line) + "\r\n"));
    auto back = r.read(ics, "2024-05-10T00:00:00Z", "2024-05-11T00:00:00Z");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].title, c.title);
  }
}
