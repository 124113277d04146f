// What one VEVENT says, read from libical's tree: its description and its own times.
#pragma once
#include <optional>
#include <string>

#include <libical/ical.h>

#include "calendar/ical_events.h"
#include "calendar/ical_time.h"

namespace calendar::ical {

std::optional<std::string> text(const char* value);
const char* parameterText(icalproperty* p, icalparameter_kind kind);

TimeFrame frameOf(icalproperty* p, icaltimetype t, icalcomponent* anchor);

// The date or date-time of a property, the start of a period included.
icaltimetype timeValue(icalproperty* p);
std::optional<Date> propertyDate(icalproperty* p, icalcomponent* anchor);

// Everything about an event but its times, from one VEVENT.
Event describe(icalcomponent* c, const ItemSource& source);

// Start, end and kind of one VEVENT's own times. The end falls back on DURATION, then on one day
// for a date and on the start for a date-time, as iCalendar has it.
struct Times {
  Date start = 0;
  Date end = 0;
  bool isAllDay = false;
  icaltimetype localStart{};
  TimeFrame frame;
};

std::optional<Times> timesOf(icalcomponent* c, icalcomponent* anchor);

}  // namespace calendar::ical
