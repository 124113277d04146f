#include "calendar/ical_recurrence.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace calendar::ical {

Until Until::of(const icalrecurrencetype& rule) {
  icaltimetype u = rule.until;
  if (icaltime_is_null_time(u) || !icaltime_is_valid_time(u)) return {};
  if (u.is_date) return {Day, wallSeconds(u) / kDaySeconds};
  return {icaltime_is_utc(u) ? Moment : Wall, wallSeconds(u)};
}

bool Until::passed(Seconds wall, Seconds utc) const {
  switch (kind) {
    case Moment:
      return utc > value;
    case Day:
      return floorDiv(wall, kDaySeconds) > value;
    case Wall:
      return wall > value;
    default:
      return false;
  }
}

bool Walk::take(Seconds utc) {
  if (utc >= to) return false;
  if (utc >= from) {
    starts.push_back(static_cast<Date>(utc));
    if (++kept >= kMaxOccurrencesPerSeries) return false;
  }
  return true;
}

// Daily and weekly rules without finer parts than weekdays, the ones calendars write nearly
// always, are worked out from the rule: the first period that can reach the window follows from
// the arithmetic of days, so the cost does not grow with the age of the series and no calendar
// engine is involved. Gives false, having done nothing, for any other rule.
bool walkSimpleRule(const icalrecurrencetype& rule, const Times& t, const Until& until,
                    Walk& walk) {
  bool daily = rule.freq == ICAL_DAILY_RECURRENCE;
  if ((!daily && rule.freq != ICAL_WEEKLY_RECURRENCE) || (rule.rscale && *rule.rscale))
    return false;
  // A start that names no real day is normalised in ways of libical's own, and libical counts
  // the weekdays of days before the Gregorian calendar its own way too.
  if (!isCivilTime(t.localStart) || t.localStart.year < 1583) return false;
  for (const short* finer : {rule.by_second, rule.by_minute, rule.by_hour, rule.by_month_day,
                             rule.by_year_day, rule.by_week_no, rule.by_month, rule.by_set_pos})
    if (finer[0] != ICAL_RECURRENCE_ARRAY_MAX) return false;
  Seconds wall0 = wallSeconds(t.localStart);
  Seconds day0 = floorDiv(wall0, kDaySeconds);
  Seconds timeOfDay = wall0 - day0 * kDaySeconds;
  int weekday0 = weekdayOf(day0);
  unsigned weekdays = 0;
  for (int i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (icalrecurrencetype_day_position(rule.by_day[i]) != 0) return false;
    int wd = static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[i])) - 1;
    if (wd < 0 || wd > 6) return false;
    weekdays |= 1u << wd;
  }
  Seconds interval = rule.interval > 0 ? rule.interval : 1;
  // A start on a day its own rule leaves out is counted differently by every reader: libical's.
  if ((daily && weekdays && interval != 1) || (weekdays && !(weekdays & (1u << weekday0))))
    return false;

  // Periods of `period` days from `origin`; the occurrences of a period lie `offsets` days into it.
  Seconds period, origin;
  std::vector<Seconds> offsets;
  if (daily && !weekdays) {
    period = interval;
    origin = day0;
    offsets.push_back(0);
  } else {
    if (!weekdays) weekdays = 1u << weekday0;
    int weekStart = daily || rule.week_start == ICAL_NO_WEEKDAY ? 1 : rule.week_start - 1;
    period = 7 * interval;
    origin = day0 - (weekday0 - weekStart + 7) % 7;
    for (int k = 0; k < 7; ++k)
      if (weekdays & (1u << ((weekStart + k) % 7))) offsets.push_back(k);
  }
  Seconds inFirstPeriod = 0;
  for (Seconds off : offsets) inFirstPeriod += origin + off >= day0;
  // Two days before the earliest start wanted, in wall-clock days, cover every zone's offset.
  Seconds fromDay = floorDiv(static_cast<Seconds>(std::floor(walk.from)), kDaySeconds) - 2;
  Seconds k = std::max<Seconds>(0, floorDiv(fromDay - origin, period));
  Seconds counted = k == 0 ? 0 : inFirstPeriod + (k - 1) * static_cast<Seconds>(offsets.size());
  static const Seconds lastDay = daysFromCivil(9999, 12, 31);
  for (;; ++k) {
    for (Seconds off : offsets) {
      Seconds day = origin + k * period + off;
      if (day < day0) continue;
      if (day > lastDay || walk.stepsLeft == 0) return true;
      --walk.stepsLeft;
      if (rule.count > 0 && ++counted > rule.count) return true;
      Seconds wall = day * kDaySeconds + timeOfDay;
      Seconds utc = utcOf(wall, t.frame);
      if (until.passed(wall, utc) || !walk.take(utc)) return true;
    }
  }
}

// Any other rule, on libical's iterator.
void walkRule(icalrecurrencetype rule, const Times& t, const Until& until, Walk& walk) {
  std::unique_ptr<icalrecur_iterator, decltype(&icalrecur_iterator_free)> it(
      icalrecur_iterator_new(rule, t.localStart), icalrecur_iterator_free);
  if (!it) return;
  // Skip ahead to a little before the window; two days of margin cover any zone offset and
  // daylight-saving step. A rule with a count has to be walked from its start, and so does one
  // with an interval: libical's skip restarts the interval at the new start.
  Date skipTo = walk.from - 2 * kDay;
  if (rule.count == 0 && rule.interval <= 1 && skipTo > t.start)
    icalrecur_iterator_set_start(it.get(), fromDate(skipTo, t.frame, t.isAllDay));
  for (; walk.stepsLeft > 0; --walk.stepsLeft) {
    icaltimetype next = icalrecur_iterator_next(it.get());
    if (icaltime_is_null_time(next) || !icaltime_is_valid_time(next)) break;
    next.is_date = t.localStart.is_date;
    Seconds wall = wallSeconds(next);
    Seconds utc = utcOf(wall, t.frame);
    if (until.passed(wall, utc) || !walk.take(utc)) break;
  }
}

namespace {

// An RDATE: a start that takes the series' length, or a period with its own end or duration.
std::optional<TimeSpan> rdateSpan(icalproperty* p, icalcomponent* anchor, const Times& t) {
  icalvalue* v = icalproperty_get_value(p);
  if (v && icalvalue_isa(v) == ICAL_PERIOD_VALUE) {
    icalperiodtype period = icalvalue_get_period(v);
    TimeFrame frame = frameOf(p, period.start, anchor);
    std::optional<Date> s = toDate(period.start, frame);
    if (!s) return std::nullopt;
    std::optional<Date> e;
    if (!icaltime_is_null_time(period.end)) {
      e = toDate(period.end, frame);
    } else if (!icaldurationtype_is_bad_duration(period.duration)) {
      e = Length::of(period.duration).endAfter(*s, frame);
    }
    // An end before the start makes an occurrence of no length, as for the event's own times.
    return TimeSpan{*s, std::max(e.value_or(t.length.endAfter(*s, t.frame)), *s)};
  }
  std::optional<Date> s = propertyDate(p, anchor);
  if (!s) return std::nullopt;
  return TimeSpan{*s, t.length.endAfter(*s, t.frame)};
}

}  // namespace

std::vector<TimeSpan> seriesSpans(icalcomponent* master, const Times& t, icalcomponent* anchor,
                                  Date from, Date to, size_t& stepsLeft) {
  std::vector<Date> starts{t.start};
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rule = icalproperty_get_rrule(p);
    if (rule.freq == ICAL_NO_RECURRENCE) continue;
    // UNTIL is applied here, on moments: libical would compare it with the wall clock.
    Until until = Until::of(rule);
    rule.until = icaltime_null_time();
    Walk walk{from, to, stepsLeft, starts};
    if (!walkSimpleRule(rule, t, until, walk)) walkRule(rule, t, until, walk);
  }
  std::vector<TimeSpan> spans;
  spans.reserve(starts.size());
  for (Date s : starts) spans.push_back(TimeSpan{s, t.length.endAfter(s, t.frame)});
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY))
    if (std::optional<TimeSpan> span = rdateSpan(p, anchor, t)) spans.push_back(*span);
  // A start given twice is one occurrence; the rule's length wins over an RDATE period's.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const TimeSpan& a, const TimeSpan& b) { return a.start < b.start; });
  spans.erase(std::unique(spans.begin(), spans.end(),
                          [](const TimeSpan& a, const TimeSpan& b) { return a.start == b.start; }),
              spans.end());
  return spans;
}

bool excluded(const Exclusions& ex, Date s, const Times& t) {
  if (std::find(ex.moments.begin(), ex.moments.end(), s) != ex.moments.end()) return true;
  if (ex.days.empty()) return false;
  icaltimetype local = fromDate(s, t.frame, false);
  int key = local.year * 10000 + local.month * 100 + local.day;
  return std::find(ex.days.begin(), ex.days.end(), key) != ex.days.end();
}

Exclusions exclusionsOf(icalcomponent* master, icalcomponent* anchor) {
  Exclusions ex;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
    icaltimetype v = timeValue(p);
    if (icaltime_is_null_time(v)) continue;
    if (v.is_date) {
      ex.days.push_back(v.year * 10000 + v.month * 100 + v.day);
    } else if (std::optional<Date> d = toDate(v, frameOf(p, v, anchor))) {
      ex.moments.push_back(*d);
    }
  }
  return ex;
}

}  // namespace calendar::ical
