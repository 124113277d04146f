// Series put together: masters expanded, overrides (RECURRENCE-ID) in place of the occurrences
// they replace.
#pragma once
#include <cstddef>
#include <vector>

#include <libical/ical.h>

#include "calendar/event_store.h"

namespace calendar::ical {

// One occurrence found: the VEVENT that describes it, by its place among the file's VEVENTs, and
// its times.
struct Found {
  size_t component = 0;
  Date start = 0;
  Date end = 0;
  bool isAllDay = false;
};

// The occurrences in [start, end) of the VEVENTs of one VCALENDAR, numbered from `first`.
void findOccurrences(icalcomponent* vcalendar, size_t first, Date start, Date end,
                     size_t& stepsLeft, std::vector<Found>& found);

}  // namespace calendar::ical
