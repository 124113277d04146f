// What one VEVENT says, read from libical's tree: its description and its own times.
#pragma once
#include <optional>
#include <string>

#include <libical/ical.h>

#include "calendar/ical_edges.h"
#include "calendar/ical_events.h"
#include "calendar/ical_time.h"

namespace calendar::ical {

std::optional<std::string> text(const char* value);
const char* parameterText(icalproperty* p, icalparameter_kind kind);

TimeFrame frameOf(icalproperty* p, icaltimetype t, icalcomponent* anchor);

// The date or date-time of a property, the start of a period included.
icaltimetype timeValue(icalproperty* p);
std::optional<Date> propertyDate(icalproperty* p, icalcomponent* anchor);

// Everything about an event but its times, from one VEVENT and its texts as the file has them.
Event describe(icalcomponent* c, const ItemSource& source, const RawTexts& raw);

// How long an occurrence lasts: whole days and weeks of a DURATION count on the wall clock (a
// day across a change of the clocks lasts 23 or 25 hours), hours and less are exact.
struct Length {
  Seconds days = 0;
  Date exact = 0;

  static Length of(icaldurationtype d);
  // The end of an occurrence that starts at start, never before it.
  Date endAfter(Date start, const TimeFrame& frame) const;
  // At least the longest any occurrence can last, for the margin of a search.
  Date atMost() const {
    Date most = exact + static_cast<Date>(days ? days + 1 : 0) * kDay;
    return most > 0 ? most : 0;
  }
};

// Start, end and kind of one VEVENT's own times. The end falls back on DURATION, then on one day
// for a date and on the start for a date-time, as iCalendar has it.
struct Times {
  Date start = 0;
  Date end = 0;
  bool isAllDay = false;
  icaltimetype localStart{};
  TimeFrame frame;
  Length length;  // of every occurrence of a series
};

std::optional<Times> timesOf(icalcomponent* c, icalcomponent* anchor);

}  // namespace calendar::ical
