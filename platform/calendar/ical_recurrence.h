// The occurrences of a repeating event before overrides: its rules, RDATEs and EXDATEs.
#pragma once
#include <cstddef>
#include <optional>
#include <vector>

#include <libical/ical.h>

#include "calendar/ical_properties.h"
#include "calendar/ical_time.h"

namespace calendar::ical {

// One occurrence of a series before overrides: its start and end.
struct TimeSpan {
  Date start = 0;
  Date end = 0;
};

// Where a rule stops by UNTIL. On a series in a zone or in UTC the end is a moment (iCalendar
// has it written in UTC there); a date ends the series with that day; a floating time is compared
// with the series' own wall clock.
struct Until {
  enum Kind { None, Moment, Day, Wall } kind = None;
  Seconds value = 0;

  static Until of(const icalrecurrencetype& rule);
  bool passed(Seconds wall, Seconds utc) const;
};

// What one walk of a rule collects: starts in [from, to), within the item's step budget.
struct Walk {
  Date from;
  Date to;
  size_t& stepsLeft;
  std::vector<Date>& starts;
  size_t kept = 0;

  // False once the walk has to stop.
  bool take(Seconds utc);
};

// Daily and weekly rules without finer parts than weekdays, worked out from the arithmetic of
// days. Gives false, having done nothing, for any other rule: those go to walkRule.
bool walkSimpleRule(const icalrecurrencetype& rule, const Times& t, const Until& until, Walk& walk);
// Any rule, on libical's iterator.
void walkRule(icalrecurrencetype rule, const Times& t, const Until& until, Walk& walk);

// The occurrences of a series that start in [from, to), DTSTART always included, in order.
std::vector<TimeSpan> seriesSpans(icalcomponent* master, const Times& t, icalcomponent* anchor,
                                  Date from, Date to, size_t& stepsLeft);

struct Exclusions {
  std::vector<Date> moments;
  std::vector<int> days;  // year * 10000 + month * 100 + day, for date-valued EXDATEs
};

Exclusions exclusionsOf(icalcomponent* master, icalcomponent* anchor);
bool excluded(const Exclusions& ex, Date s, const Times& t);

}  // namespace calendar::ical
