// What every store shares with the system's: the window its query accepts, the order of what it
// gives, and the checks before a save, so that stores on different engines answer alike.
#pragma once
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "calendar/event_store.h"

namespace calendar {

// A window of at most four years from its start; one with an unreadable bound matches nothing.
inline Predicate boundedPredicate(Date startDate, Date endDate) {
  constexpr Date kFourYears = 4 * 365.25 * 86400;
  Predicate p{startDate, endDate};
  if (std::isnan(p.startDate) || std::isnan(p.endDate)) p.endDate = p.startDate = 0;
  if (p.endDate > p.startDate + kFourYears) p.endDate = p.startDate + kFourYears;
  return p;
}

// By start, then identifier; occurrences alike in both keep the order they came in.
inline void sortInQueryOrder(std::vector<Event>& events) {
  auto identifier = [](const Event& e) -> const std::string& {
    return e.eventIdentifier ? *e.eventIdentifier : e.calendarItemIdentifier;
  };
  std::stable_sort(events.begin(), events.end(), [&](const Event& a, const Event& b) {
    if (*a.startDate != *b.startDate) return *a.startDate < *b.startDate;
    return identifier(a) < identifier(b);
  });
}

// Gives false and the error, when one is asked for.
inline bool fail(Error* error, int code, std::string description) {
  if (error) *error = Error{code, std::move(description)};
  return false;
}

// A new event must name its calendar and have times in order before any store looks further.
inline bool savable(const Event& event, Error* error) {
  if (!event.calendar) return fail(error, 2, "No calendar has been set.");
  if (!event.startDate) return fail(error, 3, "No start date has been set.");
  if (!event.endDate) return fail(error, 4, "No end date has been set.");
  if (*event.endDate < *event.startDate)
    return fail(error, 5, "The start date must be before the end date.");
  return true;
}

}  // namespace calendar
