#include "calendar/ical_events.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>

#include <libical/ical.h>

#include "foundation/text.h"

namespace calendar {
namespace {

constexpr Date kDay = 86400;

struct IcalFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, IcalFree>;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Counts BEGIN and END lines so that a file nested deeper than any calendar program writes is
// refused before libical builds (and later recursively frees) its tree.
bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    if (startsWithNoCase(line, "begin:")) {
      if (++depth > kMaxComponentDepth) return false;
    } else if (startsWithNoCase(line, "end:")) {
      --depth;
    }
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return true;
}

// A quick look at the raw text that rules out, without parsing, a file holding one plain event
// (no repetition, no override, no DURATION) whose times lie days away from the window. Any doubt
// (folded or unusual lines, several events) leaves the decision to the full parse. Times are read
// as if in UTC; the two days of margin cover every zone offset.
class QuickLook {
 public:
  static bool clearlyOutside(std::string_view text, Date start, Date end) {
    std::optional<Date> dtstart, dtend;
    bool startIsDate = false;
    int events = 0;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      std::string_view line = text.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
      pos = eol == std::string_view::npos ? text.size() : eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      bool continued = pos < text.size() && (text[pos] == ' ' || text[pos] == '\t');
      if (startsWithNoCase(line, "begin:vevent")) {
        if (++events > 1) return false;
      } else if (startsWithNoCase(line, "rrule") || startsWithNoCase(line, "rdate") ||
                 startsWithNoCase(line, "exrule") || startsWithNoCase(line, "recurrence-id") ||
                 startsWithNoCase(line, "duration")) {
        return false;
      } else if (isProperty(line, "dtstart")) {
        if (dtstart || continued || !(dtstart = value(line, &startIsDate))) return false;
      } else if (isProperty(line, "dtend")) {
        bool isDate;
        if (dtend || continued || !(dtend = value(line, &isDate))) return false;
      }
    }
    if (!dtstart || events != 1) return false;
    // An end before the start gives an occurrence of no length at the start, as the parse reads it.
    Date lastEnd = dtend ? std::max(*dtend, *dtstart) : *dtstart + (startIsDate ? kDay : 0);
    constexpr Date margin = 2 * kDay;
    return lastEnd + margin < start || *dtstart - margin >= end;
  }

 private:
  static bool isProperty(std::string_view line, std::string_view name) {
    return startsWithNoCase(line, name) && line.size() > name.size() &&
           (line[name.size()] == ':' || line[name.size()] == ';');
  }

  // The date or date-time after the line's last colon: YYYYMMDD, optionally THHMMSS and Z.
  static std::optional<Date> value(std::string_view line, bool* isDate) {
    size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view v = line.substr(colon + 1);
    if (!v.empty() && (v.back() == 'Z' || v.back() == 'z')) v.remove_suffix(1);
    if (v.size() != 8 && v.size() != 15) return std::nullopt;
    int f[6] = {0, 0, 0, 0, 0, 0};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    size_t i = 0;
    for (int k = 0; k < (v.size() == 8 ? 3 : 6); ++k) {
      if (k == 3 && v[i++] != 'T') return std::nullopt;
      for (int d = 0; d < widths[k]; ++d, ++i) {
        if (v[i] < '0' || v[i] > '9') return std::nullopt;
        f[k] = f[k] * 10 + (v[i] - '0');
      }
    }
    *isDate = v.size() == 8;
    using namespace std::chrono;
    sys_days date{year{f[0]} / month{static_cast<unsigned>(f[1])} /
                  day{static_cast<unsigned>(f[2])}};
    return static_cast<Date>(date.time_since_epoch().count()) * kDay + f[3] * 3600 + f[4] * 60 +
           f[5];
  }
};

std::optional<std::string> text(const char* value) {
  if (!value) return std::nullopt;
  return foundation::repairedUtf8(value);
}

const char* parameterText(icalproperty* p, icalparameter_kind kind) {
  icalparameter* param = icalproperty_get_first_parameter(p, kind);
  return param ? icalparameter_get_xvalue(param) : nullptr;
}

// A zone named by TZID: the file's own VTIMEZONE first, then the system's zone information
// (also for names that carry a vendor prefix such as "/mozilla.org/.../Europe/Berlin").
icaltimezone* zoneNamed(icalcomponent* anchor, const char* tzid) {
  if (!tzid || !*tzid) return nullptr;
  if (icaltimezone* z = icalcomponent_get_timezone(anchor, tzid)) return z;
  if (icaltimezone* z = icaltimezone_get_builtin_timezone_from_tzid(tzid)) return z;
  std::string_view name(tzid);
  for (size_t slash = 0; slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    std::string candidate(name.substr(slash == 0 && name[0] != '/' ? 0 : slash + 1));
    if (candidate.empty()) continue;
    if (icaltimezone* z = icaltimezone_get_builtin_timezone(candidate.c_str())) return z;
  }
  return nullptr;
}

// How to read the local times of one property: in UTC, in a zone, or floating (the user's local
// time, as for dates of all-day events).
struct TimeFrame {
  bool utc = false;
  icaltimezone* zone = nullptr;
};

TimeFrame frameOf(icalproperty* p, icaltimetype t, icalcomponent* anchor) {
  TimeFrame f;
  if (icaltime_is_utc(t)) {
    f.utc = true;
  } else if (!t.is_date) {
    f.zone = zoneNamed(anchor, parameterText(p, ICAL_TZID_PARAMETER));
  }
  return f;
}

using Seconds = long long;
constexpr Seconds kDaySeconds = 86400;

Seconds floorDiv(Seconds a, Seconds b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Seconds daysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

// 0 for Sunday to 6 for Saturday; day 0 (1970-01-01) was a Thursday.
int weekdayOf(Seconds day) { return static_cast<int>(((day % 7) + 7 + 4) % 7); }

// A local time as the seconds its wall clock shows, counted as if the clock were UTC.
Seconds wallSeconds(const icaltimetype& t) {
  Seconds s = daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) *
              kDaySeconds;
  return t.is_date ? s : s + t.hour * 3600 + t.minute * 60 + t.second;
}

icaltimetype wallTime(Seconds wall, bool asDate) {
  Seconds days = floorDiv(wall, kDaySeconds);
  Seconds rest = wall - days * kDaySeconds;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  icaltimetype t = icaltime_null_time();
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  t.is_date = asDate;
  if (!asDate) {
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
  }
  return t;
}

// Seconds east of UTC that the frame's clocks show at a moment.
int offsetAt(const TimeFrame& f, Seconds utc) {
  if (f.utc) return 0;
  if (f.zone) {
    icaltimetype t = wallTime(utc, false);
    int daylight = 0;
    return icaltimezone_get_utc_offset_of_utc_time(f.zone, &t, &daylight);
  }
  std::time_t when = static_cast<std::time_t>(utc);
  std::tm tm{};
  if (!localtime_r(&when, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// The moment a wall-clock time names in a frame, as iCalendar reads it: a time the clocks skip
// when they spring forward is read with the offset from before the change (02:30 in a gap of one
// hour is 03:30 after it), and a time they show twice when they fall back is the first of the two.
Seconds utcOf(Seconds wall, const TimeFrame& f) {
  if (f.utc) return wall;
  // Offsets a day either side: zones differ from UTC by well under a day, and their changes lie
  // months apart.
  int before = offsetAt(f, wall - kDaySeconds);
  int after = offsetAt(f, wall + kDaySeconds);
  Seconds early = wall - before, late = wall - after;
  if (before == after) return early;
  bool earlyHolds = offsetAt(f, early) == before;
  bool lateHolds = offsetAt(f, late) == after;
  if (earlyHolds && lateHolds) return std::min(early, late);
  if (lateHolds) return late;
  return early;
}

std::optional<Date> toDate(icaltimetype t, const TimeFrame& f) {
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
  return static_cast<Date>(utcOf(wallSeconds(t), f));
}

// The local time in a frame of a moment, as a date when asDate is set.
icaltimetype fromDate(Date d, const TimeFrame& f, bool asDate) {
  Seconds utc = static_cast<Seconds>(std::floor(d));
  return wallTime(utc + offsetAt(f, utc), asDate);
}

icaltimetype timeValue(icalproperty* p) {
  icalvalue* v = icalproperty_get_value(p);
  if (!v) return icaltime_null_time();
  switch (icalvalue_isa(v)) {
    case ICAL_DATETIME_VALUE:
    case ICAL_DATE_VALUE:
      return icalvalue_get_datetime(v);
    case ICAL_DATETIMEPERIOD_VALUE: {
      icaldatetimeperiodtype dp = icalvalue_get_datetimeperiod(v);
      return icaltime_is_null_time(dp.time) ? dp.period.start : dp.time;
    }
    case ICAL_PERIOD_VALUE:
      return icalvalue_get_period(v).start;
    default:
      return icaltime_null_time();
  }
}

std::optional<Date> propertyDate(icalproperty* p, icalcomponent* anchor) {
  if (!p) return std::nullopt;
  icaltimetype t = timeValue(p);
  return toDate(t, frameOf(p, t, anchor));
}

ParticipantType typeOf(icalproperty* p) {
  icalparameter* param = icalproperty_get_first_parameter(p, ICAL_CUTYPE_PARAMETER);
  if (!param) return ParticipantTypePerson;  // the iCalendar default is an individual
  switch (icalparameter_get_cutype(param)) {
    case ICAL_CUTYPE_INDIVIDUAL:
      return ParticipantTypePerson;
    case ICAL_CUTYPE_GROUP:
      return ParticipantTypeGroup;
    case ICAL_CUTYPE_ROOM:
      return ParticipantTypeRoom;
    case ICAL_CUTYPE_RESOURCE:
      return ParticipantTypeResource;
    default:
      return ParticipantTypeUnknown;
  }
}

ParticipantStatus statusOf(icalproperty* p) {
  icalparameter* param = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER);
  if (!param) return ParticipantStatusUnknown;
  switch (icalparameter_get_partstat(param)) {
    case ICAL_PARTSTAT_NEEDSACTION:
      return ParticipantStatusPending;
    case ICAL_PARTSTAT_ACCEPTED:
      return ParticipantStatusAccepted;
    case ICAL_PARTSTAT_DECLINED:
      return ParticipantStatusDeclined;
    case ICAL_PARTSTAT_TENTATIVE:
      return ParticipantStatusTentative;
    case ICAL_PARTSTAT_DELEGATED:
      return ParticipantStatusDelegated;
    case ICAL_PARTSTAT_COMPLETED:
      return ParticipantStatusCompleted;
    case ICAL_PARTSTAT_INPROCESS:
      return ParticipantStatusInProcess;
    case ICAL_PARTSTAT_X: {
      // libical 3.0 reads the standard "IN-PROCESS" as an extension value.
      const char* x = icalparameter_get_xvalue(param);
      return x && startsWithNoCase(x, "in-process") && x[10] == '\0' ? ParticipantStatusInProcess
                                                                     : ParticipantStatusUnknown;
    }
    default:
      return ParticipantStatusUnknown;
  }
}

Participant participantOf(icalproperty* p, const ItemSource& source) {
  Participant who;
  who.name = text(parameterText(p, ICAL_CN_PARAMETER));
  icalvalue* v = icalproperty_get_value(p);
  const char* url = v ? icalvalue_get_caladdress(v) : nullptr;
  who.URL = foundation::repairedUtf8(url ? url : "");
  who.participantType = typeOf(p);
  who.participantStatus = statusOf(p);
  if (source.myAddresses && !who.URL.empty()) {
    std::string key = addressKey(who.URL);
    for (const std::string& mine : *source.myAddresses)
      if (!mine.empty() && key == mine) who.isCurrentUser = true;
  }
  return who;
}

// Everything about an event but its times, from one VEVENT.
Event describe(icalcomponent* c, const ItemSource& source) {
  Event e;
  if (const char* uid = icalcomponent_get_uid(c); uid && *uid)
    e.eventIdentifier = foundation::repairedUtf8(uid);
  e.calendarItemIdentifier = source.href;
  e.title = text(icalcomponent_get_summary(c));
  if (source.calendar) e.calendar = *source.calendar;
  e.location = text(icalcomponent_get_location(c));
  e.notes = text(icalcomponent_get_description(c));
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_URL_PROPERTY))
    e.URL = text(icalproperty_get_url(p));
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_TRANSP_PROPERTY)) {
    icalproperty_transp t = icalproperty_get_transp(p);
    if (t == ICAL_TRANSP_TRANSPARENT || t == ICAL_TRANSP_TRANSPARENTNOCONFLICT)
      e.availability = EventAvailabilityFree;
  }
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ORGANIZER_PROPERTY)) {
    Participant org = participantOf(p, source);
    org.participantType = ParticipantTypePerson;
    org.participantStatus = ParticipantStatusUnknown;
    e.organizer = org;
  }
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ATTENDEE_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_ATTENDEE_PROPERTY))
    e.attendees.push_back(participantOf(p, source));
  return e;
}

// Start, end and kind of one VEVENT's own times. The end falls back on DURATION, then on one day
// for a date and on the start for a date-time, as iCalendar has it.
struct Times {
  Date start = 0;
  Date end = 0;
  bool isAllDay = false;
  icaltimetype localStart{};
  TimeFrame frame;
};

std::optional<Times> timesOf(icalcomponent* c, icalcomponent* anchor) {
  icalproperty* dtstart = icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY);
  if (!dtstart) return std::nullopt;
  Times t;
  t.localStart = timeValue(dtstart);
  t.frame = frameOf(dtstart, t.localStart, anchor);
  t.isAllDay = t.localStart.is_date;
  std::optional<Date> start = toDate(t.localStart, t.frame);
  if (!start) return std::nullopt;
  t.start = *start;
  std::optional<Date> end;
  if (icalproperty* dtend = icalcomponent_get_first_property(c, ICAL_DTEND_PROPERTY)) {
    end = propertyDate(dtend, anchor);
  } else if (icalproperty* dur = icalcomponent_get_first_property(c, ICAL_DURATION_PROPERTY)) {
    icaldurationtype d = icalproperty_get_duration(dur);
    if (!icaldurationtype_is_bad_duration(d)) end = t.start + icaldurationtype_as_int(d);
  }
  if (!end) end = t.isAllDay ? t.start + kDay : t.start;
  t.end = std::max(*end, t.start);
  return t;
}

bool overlaps(Date s, Date e, Date start, Date end) {
  // A zero-length occurrence counts when it falls inside the window.
  return s < end && (e > start || (e == s && s >= start));
}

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

  static Until of(const icalrecurrencetype& rule) {
    icaltimetype u = rule.until;
    if (icaltime_is_null_time(u) || !icaltime_is_valid_time(u)) return {};
    if (u.is_date) return {Day, wallSeconds(u) / kDaySeconds};
    return {icaltime_is_utc(u) ? Moment : Wall, wallSeconds(u)};
  }
  bool passed(Seconds wall, Seconds utc) const {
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
};

// What one walk of a rule collects: starts in [from, to), within the item's step budget.
struct Walk {
  Date from;
  Date to;
  size_t& stepsLeft;
  std::vector<Date>& starts;
  size_t kept = 0;

  // False once the walk has to stop.
  bool take(Seconds utc) {
    if (utc >= to) return false;
    if (utc >= from) {
      starts.push_back(static_cast<Date>(utc));
      if (++kept >= kMaxOccurrencesPerSeries) return false;
    }
    return true;
  }
};

// Daily and weekly rules without finer parts than weekdays, the ones calendars write nearly
// always, are worked out from the rule: the first period that can reach the window follows from
// the arithmetic of days, so the cost does not grow with the age of the series and no calendar
// engine is involved. Gives false, having done nothing, for any other rule.
bool walkSimpleRule(const icalrecurrencetype& rule, const Times& t, const Until& until,
                    Walk& walk) {
  bool daily = rule.freq == ICAL_DAILY_RECURRENCE;
  if ((!daily && rule.freq != ICAL_WEEKLY_RECURRENCE) || (rule.rscale && *rule.rscale))
    return false;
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

// An RDATE: a start that takes the series' length, or a period with its own end or duration.
std::optional<TimeSpan> rdateSpan(icalproperty* p, icalcomponent* anchor, Date length) {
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
      e = *s + icaldurationtype_as_int(period.duration);
    }
    // An end before the start makes an occurrence of no length, as for the event's own times.
    return TimeSpan{*s, std::max(e.value_or(*s + length), *s)};
  }
  std::optional<Date> s = propertyDate(p, anchor);
  if (!s) return std::nullopt;
  return TimeSpan{*s, *s + length};
}

// The occurrences of a series that start in [from, to), DTSTART always included, in order.
std::vector<TimeSpan> seriesSpans(icalcomponent* master, const Times& t, icalcomponent* anchor,
                                  Date from, Date to, size_t& stepsLeft) {
  Date length = t.end - t.start;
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
  for (Date s : starts) spans.push_back(TimeSpan{s, s + length});
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY))
    if (std::optional<TimeSpan> span = rdateSpan(p, anchor, length)) spans.push_back(*span);
  // A start given twice is one occurrence; the rule's length wins over an RDATE period's.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const TimeSpan& a, const TimeSpan& b) { return a.start < b.start; });
  spans.erase(std::unique(spans.begin(), spans.end(),
                          [](const TimeSpan& a, const TimeSpan& b) { return a.start == b.start; }),
              spans.end());
  return spans;
}

struct Exclusions {
  std::vector<Date> moments;
  std::vector<int> days;  // year * 10000 + month * 100 + day, for date-valued EXDATEs
};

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

// One occurrence found: the VEVENT that describes it, by its place among the file's VEVENTs, and
// its times.
struct Found {
  size_t component = 0;
  Date start = 0;
  Date end = 0;
  bool isAllDay = false;
};

bool isThisAndFuture(icalproperty* recurrenceId) {
  icalparameter* range = icalproperty_get_first_parameter(recurrenceId, ICAL_RANGE_PARAMETER);
  return range && icalparameter_get_range(range) == ICAL_RANGE_THISANDFUTURE;
}

// The occurrences in [start, end) of the VEVENTs of one VCALENDAR, numbered from `first`.
void findOccurrences(icalcomponent* vcalendar, size_t first, Date start, Date end,
                     size_t& stepsLeft, std::vector<Found>& found) {
  struct Override {
    Date recurrenceId = 0;
    size_t component = 0;
    icalcomponent* c = nullptr;
    bool thisAndFuture = false;
    Date shift = 0;  // of the later occurrences it moves, for THISANDFUTURE
    Date length = 0;
  };
  struct Series {
    std::optional<size_t> master;
    icalcomponent* masterComponent = nullptr;
    std::vector<Override> overrides;
  };
  std::map<std::string, Series> byUid;
  auto single = [&](icalcomponent* c, size_t index) {
    std::optional<Times> t = timesOf(c, vcalendar);
    if (t && overlaps(t->start, t->end, start, end))
      found.push_back(Found{index, t->start, t->end, t->isAllDay});
  };
  size_t index = first;
  for (icalcomponent* c = icalcomponent_get_first_component(vcalendar, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(vcalendar, ICAL_VEVENT_COMPONENT), ++index) {
    const char* uid = icalcomponent_get_uid(c);
    icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
    if (!uid || !*uid) {
      single(c, index);  // without a UID an event stands alone
    } else if (!rid) {
      Series& s = byUid[uid];
      if (!s.master) {
        s.master = index;
        s.masterComponent = c;
      }
    } else if (std::optional<Date> d = propertyDate(rid, vcalendar)) {
      Override o{*d, index, c, isThisAndFuture(rid)};
      if (o.thisAndFuture) {
        std::optional<Times> t = timesOf(c, vcalendar);
        if (!t) continue;
        o.shift = t->start - *d;
        o.length = t->end - t->start;
      }
      byUid[uid].overrides.push_back(o);
    }
  }

  for (auto& [uid, series] : byUid) {
    Exclusions ex;
    std::optional<Times> t;
    if (series.master) {
      ex = exclusionsOf(series.masterComponent, vcalendar);
      t = timesOf(series.masterComponent, vcalendar);
    }
    // An override stands on its own times, so one moved into the window shows even when its
    // original occurrence lies outside, and one moved out is gone.
    for (const Override& o : series.overrides) {
      if (t && excluded(ex, o.recurrenceId, *t)) continue;
      single(o.c, o.component);
    }
    if (!t) continue;
    // A THISANDFUTURE override also stands for every later occurrence: its text, its length, and
    // its move applied to their starts. The latest one before an occurrence holds for it.
    std::vector<const Override*> ranges;
    Date reach = 0;
    for (const Override& o : series.overrides) {
      if (!o.thisAndFuture) continue;
      ranges.push_back(&o);
      reach = std::max(reach, std::fabs(o.shift));
    }
    std::sort(ranges.begin(), ranges.end(), [](const Override* a, const Override* b) {
      return a->recurrenceId < b->recurrenceId;
    });
    bool repeats = icalcomponent_get_first_property(series.masterComponent, ICAL_RRULE_PROPERTY) ||
                   icalcomponent_get_first_property(series.masterComponent, ICAL_RDATE_PROPERTY);
    std::vector<TimeSpan> spans =
        repeats ? seriesSpans(series.masterComponent, *t, vcalendar,
                              start - (t->end - t->start) - reach, end + reach, stepsLeft)
                : std::vector<TimeSpan>{TimeSpan{t->start, t->end}};
    std::vector<Date> replaced;
    for (const Override& o : series.overrides) replaced.push_back(o.recurrenceId);
    std::sort(replaced.begin(), replaced.end());
    for (const TimeSpan& span : spans) {
      if (repeats && excluded(ex, span.start, *t)) continue;
      if (std::binary_search(replaced.begin(), replaced.end(), span.start)) continue;
      Found f{*series.master, span.start, span.end, t->isAllDay};
      auto later = std::upper_bound(ranges.begin(), ranges.end(), span.start,
                                    [](Date s, const Override* o) { return s < o->recurrenceId; });
      if (later != ranges.begin()) {
        const Override& o = **std::prev(later);
        f = Found{o.component, span.start + o.shift, span.start + o.shift + o.length, t->isAllDay};
      }
      if (overlaps(f.start, f.end, start, end)) found.push_back(f);
    }
  }
}

// The VCALENDARs of a parsed text, in order.
std::vector<icalcomponent*> vcalendarsOf(icalcomponent* root) {
  std::vector<icalcomponent*> out;
  if (icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT) {
    out.push_back(root);
  } else if (icalcomponent_isa(root) == ICAL_XROOT_COMPONENT) {
    for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT); c;
         c = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT))
      out.push_back(c);
  }
  return out;
}

std::vector<icalcomponent*> veventsOf(icalcomponent* root) {
  std::vector<icalcomponent*> out;
  for (icalcomponent* cal : vcalendarsOf(root))
    for (icalcomponent* c = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); c;
         c = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT))
      out.push_back(c);
  return out;
}

// A file split in two iCalendar texts with the same components: one with what decides when its
// events happen, one with what describes them (notes, people, places), both with every BEGIN and
// END line and the UIDs. The first is read for every file and libical parses it several times
// faster than the whole; the second is only needed for a file with something in the window.
struct SplitText {
  std::string times;
  std::string description;
};

SplitText split(std::string_view text) {
  static constexpr std::string_view kDescriptive[] = {
      "description", "attendee", "summary", "location",   "organizer",  "comment",
      "attach",      "contact",  "url",     "x-alt-desc", "categories", "transp"};
  static constexpr std::string_view kBoth[] = {"begin", "end", "uid"};
  auto named = [](std::string_view line, std::string_view name) {
    return startsWithNoCase(line, name) && line.size() > name.size() &&
           (line[name.size()] == ':' || line[name.size()] == ';');
  };
  SplitText out;
  out.times.reserve(text.size());
  enum { Times, Description, Both } into = Both;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, next - pos);
    pos = next;
    if (line[0] != ' ' && line[0] != '\t') {  // a continuation goes where its line went
      into = Times;
      for (std::string_view name : kDescriptive)
        if (named(line, name)) into = Description;
      for (std::string_view name : kBoth)
        if (named(line, name)) into = Both;
    }
    if (into != Description) out.times.append(line);
    if (into != Times) out.description.append(line);
  }
  return out;
}

ComponentPtr parse(const std::string& text) {
  return ComponentPtr(icalparser_parse_string(text.c_str()));
}

}  // namespace

std::string addressKey(std::string_view a) {
  if (startsWithNoCase(a, "mailto:")) a.remove_prefix(7);
  std::string key(a);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

void appendOccurrences(const std::string& icsText, const ItemSource& source, Date start, Date end,
                       std::vector<Event>& out) {
  if (!(end > start) || QuickLook::clearlyOutside(icsText, start, end) ||
      !nestingWithinLimit(icsText))
    return;
  // First when; then, only for a file with something in the window, what.
  SplitText text = split(icsText);
  ComponentPtr times = parse(text.times);
  if (!times) return;
  std::vector<Found> found;
  size_t stepsLeft = kMaxRecurrenceStepsPerItem;
  size_t first = 0;
  for (icalcomponent* cal : vcalendarsOf(times.get())) {
    findOccurrences(cal, first, start, end, stepsLeft, found);
    for (icalcomponent* c = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); c;
         c = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT))
      ++first;
  }
  if (found.empty()) return;
  times.reset();
  ComponentPtr description = parse(text.description);
  if (!description) return;
  std::vector<icalcomponent*> vevents = veventsOf(description.get());
  std::vector<std::optional<Event>> described(vevents.size());
  for (const Found& f : found) {
    if (f.component >= vevents.size()) continue;
    std::optional<Event>& base = described[f.component];
    if (!base) base = describe(vevents[f.component], source);
    Event occurrence = *base;
    occurrence.startDate = f.start;
    occurrence.endDate = f.end;
    occurrence.isAllDay = f.isAllDay;
    out.push_back(std::move(occurrence));
  }
}

namespace {

// iCalendar text values carry line breaks as "\n" escapes; a bare carriage return would end the
// content line, so every break becomes a line feed first.
std::string lineFeeds(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] != '\0') {
      out += s[i];
    }
  }
  return out;
}

icaltimetype utcTime(Date d) {
  return icaltime_from_timet_with_zone(static_cast<std::time_t>(std::floor(d)), 0,
                                       icaltimezone_get_utc_timezone());
}

}  // namespace

std::string icsForNewEvent(const Event& event, const std::string& uid, Date now) {
  ComponentPtr cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  icalcomponent_add_property(cal.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(cal.get(), icalproperty_new_prodid("-//Quorvane//dunmere//EN"));
  icalcomponent* ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  icalcomponent_add_property(ev, icalproperty_new_uid(uid.c_str()));
  icalcomponent_add_property(ev, icalproperty_new_dtstamp(utcTime(now)));
  if (event.startDate)
    icalcomponent_add_property(ev, icalproperty_new_dtstart(utcTime(*event.startDate)));
  if (event.endDate)
    icalcomponent_add_property(ev, icalproperty_new_dtend(utcTime(*event.endDate)));
  icalcomponent_add_property(ev,
                             icalproperty_new_summary(lineFeeds(event.title.value_or("")).c_str()));
  if (event.notes)
    icalcomponent_add_property(ev, icalproperty_new_description(lineFeeds(*event.notes).c_str()));
  if (event.URL) icalcomponent_add_property(ev, icalproperty_new_url(event.URL->c_str()));
  icalcomponent_add_component(cal.get(), ev);
  char* s = icalcomponent_as_ical_string_r(cal.get());
  std::string out = s ? s : "";
  free(s);
  return out;
}

}  // namespace calendar
