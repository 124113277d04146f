// Wall-clock arithmetic and time zones: how a local time of a file becomes a moment and back.
#pragma once
#include <optional>

#include <libical/ical.h>

#include "calendar/event_store.h"

namespace calendar::ical {

using Seconds = long long;
constexpr Seconds kDaySeconds = 86400;
constexpr Date kDay = 86400;

Seconds floorDiv(Seconds a, Seconds b);
Seconds daysFromCivil(int y, unsigned m, unsigned d);
// 0 for Sunday to 6 for Saturday.
int weekdayOf(Seconds day);

// A local time as the seconds its wall clock shows, counted as if the clock were UTC.
Seconds wallSeconds(const icaltimetype& t);
icaltimetype wallTime(Seconds wall, bool asDate);
// False for fields that name no real day or time of day (month 13, 25:00), which libical takes in.
bool isCivilTime(const icaltimetype& t);

// A zone named by TZID: the file's own VTIMEZONE first (lifted out of its text, see ical_zones.h,
// or still in it), then the system's zone information
// (also for names that carry a vendor prefix such as "/mozilla.org/.../Europe/Berlin").
icaltimezone* zoneNamed(icalcomponent* anchor, const char* tzid);

// How to read the local times of one property: in UTC, in a zone, or floating (the user's local
// time, as for dates of all-day events).
struct TimeFrame {
  bool utc = false;
  icaltimezone* zone = nullptr;
};

// Seconds east of UTC that the frame's clocks show at a moment.
int offsetAt(const TimeFrame& f, Seconds utc);

// The moment a wall-clock time names in a frame, as iCalendar reads it: a time the clocks skip
// when they spring forward is read with the offset from before the change (02:30 in a gap of one
// hour is 03:30 after it), and a time they show twice when they fall back is the first of the two.
Seconds utcOf(Seconds wall, const TimeFrame& f);

std::optional<Date> toDate(icaltimetype t, const TimeFrame& f);

// The local time in a frame of a moment, as a date when asDate is set.
icaltimetype fromDate(Date d, const TimeFrame& f, bool asDate);

}  // namespace calendar::ical
