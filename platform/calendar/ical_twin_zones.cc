#include "calendar/ical_twin_zones.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace calendar::ical {
namespace {

// A rule of the shape zones are written with: every year, the nth or last weekday of a month.
struct YearlyRule {
  int month = 0;
  int nth = 0;                   // 1 to 4 from the start of the month, -1 to -4 from its end
  int weekday = 0;               // 0 for Sunday
  std::optional<Seconds> until;  // on the wall clock the change happens on, as libical compares
};

bool unused(const short* by) { return by[0] == ICAL_RECURRENCE_ARRAY_MAX; }

// fromOffset is the zone's offset before the change: libical reads an UNTIL in UTC with it.
std::optional<YearlyRule> yearlyRuleOf(const icalrecurrencetype& r, int fromOffset) {
  if (r.freq != ICAL_YEARLY_RECURRENCE || r.interval > 1 || r.count != 0 || (r.rscale && *r.rscale))
    return std::nullopt;
  for (const short* by : {r.by_second, r.by_minute, r.by_hour, r.by_month_day, r.by_year_day,
                          r.by_week_no, r.by_set_pos})
    if (!unused(by)) return std::nullopt;
  if (unused(r.by_month) || !unused(r.by_month + 1) || unused(r.by_day) || !unused(r.by_day + 1))
    return std::nullopt;
  YearlyRule y;
  y.month = r.by_month[0];
  y.nth = icalrecurrencetype_day_position(r.by_day[0]);
  y.weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(r.by_day[0])) - 1;
  if (y.month < 1 || y.month > 12 || y.nth == 0 || y.nth > 4 || y.nth < -4 || y.weekday < 0 ||
      y.weekday > 6)
    return std::nullopt;
  if (!icaltime_is_null_time(r.until)) {
    if (!icaltime_is_utc(r.until) || r.until.is_date || !isCivilTime(r.until)) return std::nullopt;
    y.until = wallSeconds(r.until) + fromOffset;
  }
  return y;
}

// The day of the month of the rule's weekday in a year.
int dayIn(const YearlyRule& r, int year) {
  auto month = static_cast<unsigned>(r.month);
  if (r.nth > 0) {
    int first = weekdayOf(daysFromCivil(year, month, 1));
    return 1 + (r.weekday - first + 7) % 7 + 7 * (r.nth - 1);
  }
  int last = static_cast<int>(daysFromCivil(month == 12 ? year + 1 : year, month % 12 + 1, 1) -
                              daysFromCivil(year, month, 1));
  int lastWeekday = weekdayOf(daysFromCivil(year, month, static_cast<unsigned>(last)));
  return last - (lastWeekday - r.weekday + 7) % 7 - 7 * (-r.nth - 1);
}

// One STANDARD or DAYLIGHT with its rule given as the dates it names, as libical would work them
// out: DTSTART first, then every later date the rule gives up to the twins' last year and its
// UNTIL. False, having changed nothing, for a rule of another shape or an unclear component.
bool ruleAsDates(icalcomponent* c) {
  int rules = icalcomponent_count_properties(c, ICAL_RRULE_PROPERTY);
  if (rules == 0) return true;
  if (rules != 1 || icalcomponent_count_properties(c, ICAL_RDATE_PROPERTY) != 0 ||
      icalcomponent_count_properties(c, ICAL_DTSTART_PROPERTY) != 1 ||
      icalcomponent_count_properties(c, ICAL_TZOFFSETFROM_PROPERTY) != 1 ||
      icalcomponent_count_properties(c, ICAL_TZOFFSETTO_PROPERTY) != 1)
    return false;
  icalproperty* rrule = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY);
  icaltimetype start =
      icalproperty_get_dtstart(icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY));
  int from = icalproperty_get_tzoffsetfrom(
      icalcomponent_get_first_property(c, ICAL_TZOFFSETFROM_PROPERTY));
  std::optional<YearlyRule> rule = yearlyRuleOf(icalproperty_get_rrule(rrule), from);
  if (!rule || start.is_date || icaltime_is_utc(start) || !isCivilTime(start) ||
      start.year < 1583 || start.year > kTwinLastYear)
    return false;
  Seconds first = wallSeconds(start),
          timeOfDay = first - floorDiv(first, kDaySeconds) * kDaySeconds;
  for (int year = start.year; year <= kTwinLastYear + 1; ++year) {
    Seconds wall = daysFromCivil(year, static_cast<unsigned>(rule->month),
                                 static_cast<unsigned>(dayIn(*rule, year))) *
                       kDaySeconds +
                   timeOfDay;
    if (wall <= first) continue;
    if (rule->until && wall > *rule->until) break;
    icaldatetimeperiodtype date{};
    date.time = wallTime(wall, false);
    date.period = icalperiodtype_null_period();
    icalcomponent_add_property(c, icalproperty_new_rdate(date));
  }
  icalcomponent_remove_property(c, rrule);
  icalproperty_free(rrule);
  return true;
}

struct Twins {
  std::mutex lock;
  std::vector<std::pair<icaltimezone*, icaltimezone*>> byZone;  // zone, twin or none
};

Twins& twins() {
  static auto* all = new Twins;  // lives as long as the process, as the zones do
  return *all;
}

// Offsets are asked in runs for one zone; the last answer spares the lock. A zone given a twin
// may have the place of one that had none, so making a twin forgets it.
thread_local icaltimezone* lastZone = nullptr;
thread_local icaltimezone* lastTwin = nullptr;

}  // namespace

icaltimezone* twinOf(icalcomponent* vtimezone) {
  icalcomponent* copy = icalcomponent_new_clone(vtimezone);
  if (!copy) return nullptr;
  for (icalcomponent* c = icalcomponent_get_first_component(copy, ICAL_ANY_COMPONENT); c;
       c = icalcomponent_get_next_component(copy, ICAL_ANY_COMPONENT)) {
    icalcomponent_kind kind = icalcomponent_isa(c);
    if ((kind == ICAL_XSTANDARD_COMPONENT || kind == ICAL_XDAYLIGHT_COMPONENT) && !ruleAsDates(c)) {
      icalcomponent_free(copy);
      return nullptr;
    }
  }
  icaltimezone* twin = icaltimezone_new();
  if (!icaltimezone_set_component(twin, copy)) {  // without a TZID the zone takes nothing
    icaltimezone_free(twin, 1);
    icalcomponent_free(copy);
    return nullptr;
  }
  return twin;
}

icaltimezone* withTwin(icaltimezone* zone) {
  if (!zone) return zone;
  Twins& all = twins();
  std::lock_guard<std::mutex> hold(all.lock);
  for (const auto& [known, twin] : all.byZone)
    if (known == zone) return zone;
  icalcomponent* c = icaltimezone_get_component(zone);
  all.byZone.emplace_back(zone, c ? twinOf(c) : nullptr);
  lastZone = nullptr;
  return zone;
}

icaltimezone* quickZone(icaltimezone* zone, Seconds utc) {
  static const Seconds kEnd = daysFromCivil(kTwinLastYear + 1, 1, 1) * kDaySeconds;
  if (!zone || utc >= kEnd) return zone;
  if (zone != lastZone) {
    Twins& all = twins();
    std::lock_guard<std::mutex> hold(all.lock);
    lastZone = zone;
    lastTwin = nullptr;
    for (const auto& [known, twin] : all.byZone)
      if (known == zone) lastTwin = twin;
  }
  return lastTwin ? lastTwin : zone;
}

}  // namespace calendar::ical
