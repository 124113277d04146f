// Twins of zones must give every offset their zones give, to the second, over the years they
// cover, and leave the years beyond to the zones.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libical/ical.h>

#include "calendar/ical_twin_zones.h"

using namespace calendar::ical;

namespace {

std::string vtimezone(const std::string& tzid, const std::string& parts) {
  return "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n" + parts + "END:VTIMEZONE\r\n";
}

std::string part(const char* kind, const char* from, const char* to, const char* start,
                 const char* rule) {
  std::string p = std::string("BEGIN:") + kind + "\r\nTZOFFSETFROM:" + from +
                  "\r\nTZOFFSETTO:" + to + "\r\nDTSTART:" + start + "\r\n";
  if (*rule) p += std::string("RRULE:") + rule + "\r\n";
  return p + "END:" + kind + "\r\n";
}

// Offsets and daylight flags of both at every quarter hour of every Sunday (the day all these
// rules change on) and every six hours of the other days, from 1965 to the twins' last year.
void expectSameOffsets(icaltimezone* zone, icaltimezone* twin) {
  const Seconds from = daysFromCivil(1965, 1, 1) * kDaySeconds;
  const Seconds to = daysFromCivil(kTwinLastYear + 1, 1, 1) * kDaySeconds;
  int mismatches = 0;
  for (Seconds t = from; t < to && mismatches < 3;) {
    icaltimetype a = wallTime(t, false), b = a;
    int daylightA = 0, daylightB = 0;
    int offsetA = icaltimezone_get_utc_offset_of_utc_time(zone, &a, &daylightA);
    int offsetB = icaltimezone_get_utc_offset_of_utc_time(twin, &b, &daylightB);
    if (offsetA != offsetB || daylightA != daylightB) {
      ADD_FAILURE() << "at " << t << ": " << offsetA << " against the twin's " << offsetB;
      ++mismatches;
    }
    t += weekdayOf(floorDiv(t, kDaySeconds)) == 0 ? 900 : 6 * 3600;
  }
}

}  // namespace

TEST(TwinZones, GiveTheOffsetsOfTheirZones) {
  const std::string definitions[] = {
      // as calendar services embed them, north and south of the equator
      vtimezone("Europe/Berlin", part("DAYLIGHT", "+0100", "+0200", "19700329T020000",
                                      "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU") +
                                     part("STANDARD", "+0200", "+0100", "19701025T030000",
                                          "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU")),
      vtimezone("America/New_York", part("DAYLIGHT", "-0500", "-0400", "19700308T020000",
                                         "FREQ=YEARLY;BYMONTH=3;BYDAY=2SU") +
                                        part("STANDARD", "-0400", "-0500", "19701101T020000",
                                             "FREQ=YEARLY;BYMONTH=11;BYDAY=1SU")),
      vtimezone("Australia/Sydney", part("STANDARD", "+1100", "+1000", "20080406T030000",
                                         "FREQ=YEARLY;BYMONTH=4;BYDAY=1SU") +
                                        part("DAYLIGHT", "+1000", "+1100", "20081005T020000",
                                             "FREQ=YEARLY;BYMONTH=10;BYDAY=1SU")),
      // rules that end, a start the rule does not name, the last but one weekday, no rule at all
      vtimezone("Old", part("DAYLIGHT", "+0100", "+0200", "19800406T020000",
                            "FREQ=YEARLY;UNTIL=19900401T010000Z;BYMONTH=4;BYDAY=1SU") +
                           part("STANDARD", "+0200", "+0100", "19800101T000000",
                                "FREQ=YEARLY;UNTIL=19900930T010000Z;BYMONTH=9;BYDAY=-2SU") +
                           part("STANDARD", "+0200", "+0100", "19901001T000000", "")),
      vtimezone("Half", part("STANDARD", "+0530", "+0530", "19700101T000000", "")),
  };
  for (const std::string& text : definitions) {
    SCOPED_TRACE(text);
    icalcomponent* c = icalparser_parse_string(text.c_str());
    ASSERT_NE(c, nullptr);
    icaltimezone* zone = icaltimezone_new();
    ASSERT_TRUE(icaltimezone_set_component(zone, c));
    icaltimezone* twin = twinOf(c);
    ASSERT_NE(twin, nullptr);
    expectSameOffsets(zone, twin);
    icaltimezone_free(twin, 1);
    icaltimezone_free(zone, 1);
  }
  // The system's zones, as libical builds them from its zone data, with all their history.
  for (const char* name : {"Europe/Berlin", "America/New_York", "Asia/Tokyo"}) {
    SCOPED_TRACE(name);
    icaltimezone* zone = icaltimezone_get_builtin_timezone(name);
    ASSERT_NE(zone, nullptr);
    icaltimezone* twin = twinOf(icaltimezone_get_component(zone));
    ASSERT_NE(twin, nullptr);
    expectSameOffsets(zone, twin);
    icaltimezone_free(twin, 1);
  }
}

TEST(TwinZones, AskedOnlyWithinTheirYearsAndOnlyForRulesOfTheirShape) {
  icaltimezone* zone = withTwin(icaltimezone_get_builtin_timezone("America/New_York"));
  const Seconds inside = daysFromCivil(2050, 7, 1) * kDaySeconds;
  const Seconds beyond = daysFromCivil(kTwinLastYear + 1, 7, 1) * kDaySeconds;
  EXPECT_NE(quickZone(zone, inside), zone);
  EXPECT_EQ(quickZone(zone, beyond), zone);
  // A rule by days of the month, or by position in the set, is libical's to work out.
  for (const char* rule : {"FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=8,9,10,11,12,13,14;BYDAY=SU",
                           "FREQ=YEARLY;BYMONTH=3;BYDAY=SU;BYSETPOS=2", "FREQ=YEARLY;COUNT=3",
                           "FREQ=MONTHLY;BYDAY=1SU"}) {
    std::string text =
        vtimezone("Other", part("DAYLIGHT", "+0100", "+0200", "19700308T020000", rule));
    icalcomponent* c = icalparser_parse_string(text.c_str());
    EXPECT_EQ(twinOf(c), nullptr) << rule;
    icalcomponent_free(c);
  }
}
