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

// By start, then identifier; occurrences alike in both keep the order they came in. Sorted as
// places first, then each event moved once: moving whole events about is what a sort of a long
// listing would cost.
inline void sortInQueryOrder(std::vector<Event>& events) {
  auto identifier = [](const Event& e) -> const std::string& {
    return e.eventIdentifier ? *e.eventIdentifier : e.calendarItemIdentifier;
  };
  std::vector<size_t> order(events.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Event &x = events[a], &y = events[b];
    if (*x.startDate != *y.startDate) return *x.startDate < *y.startDate;
    int byIdentifier = identifier(x).compare(identifier(y));
    return byIdentifier != 0 ? byIdentifier < 0 : a < b;
  });
  // The event at place i goes to where order names it, one cycle of the permutation at a time.
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    Event held = std::move(events[i]);
    size_t j = i;
    for (size_t from = order[j]; from != i; from = order[j]) {
      events[j] = std::move(events[from]);
      order[j] = j;
      j = from;
    }
    events[j] = std::move(held);
    order[j] = j;
  }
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
