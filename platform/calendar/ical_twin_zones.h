// libical works out a zone's changes from its rules with its general recurrence engine, which
// costs more than a millisecond per zone and run, a good part of a short listing. The rules zones
// are written with (every year, the nth or last weekday of a month) are worked out here into the
// dates they give instead, and libical reads those as they stand: a twin of the zone with the
// same changes over the years calendars use. Beyond them, the zone itself answers.
#pragma once
#include <libical/ical.h>

#include "calendar/ical_time.h"

namespace calendar::ical {

// The last year whose moments the twins answer for.
inline constexpr int kTwinLastYear = 2100;

// Gives the zone a twin when its rules allow one; for zones that live as long as the process
// (builtin ones, and those made once per definition), as their twins do. Gives the zone.
icaltimezone* withTwin(icaltimezone* zone);

// The zone to ask for the offset at a moment: the zone's twin when it has one and the moment is in
// the years it covers, else the zone.
icaltimezone* quickZone(icaltimezone* zone, Seconds utc);

// The twin of a VTIMEZONE, or none when one of its rules is of another shape. The caller owns it.
icaltimezone* twinOf(icalcomponent* vtimezone);

}  // namespace calendar::ical
