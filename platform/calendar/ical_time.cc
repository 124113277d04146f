/*
 * Turns the local times of iCalendar properties into moments and back. Both directions pass
 * through wall seconds, the clock reading counted as if it were UTC: toDate goes from fields to
 * wall seconds to utcOf, while fromDate adds the offset at the moment and splits the sum into
 * fields again. Offsets are looked up by UTC moment, so utcOf has to try candidates. zoneNamed
 * finds the zone that a TimeFrame can carry.
 */
#include "calendar/ical_time.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <string_view>

#include "calendar/ical_twin_zones.h"
#include "calendar/ical_zones.h"

namespace calendar::ical {

icaltimezone* zoneNamed(icalcomponent* anchor, const char* tzid) {
  if (!tzid || !*tzid) return nullptr;
  if (icaltimezone* z = liftedZone(tzid)) return z;
  if (icaltimezone* z = icalcomponent_get_timezone(anchor, tzid)) return z;
  if (icaltimezone* z = icaltimezone_get_builtin_timezone_from_tzid(tzid)) return withTwin(z);
  std::string_view name(tzid);
  // Tries the whole name, then what follows each slash in turn, so a vendor prefix drops off part
  // by part: /mozilla.org/x/Europe/Berlin is tried as mozilla.org/x/Europe/Berlin, x/Europe/Berlin
  // and then Europe/Berlin.
  for (size_t slash = 0; slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    std::string candidate(name.substr(slash == 0 && name[0] != '/' ? 0 : slash + 1));
    if (candidate.empty()) continue;
    if (icaltimezone* z = icaltimezone_get_builtin_timezone(candidate.c_str())) return withTwin(z);
  }
  return nullptr;
}

// How to read the local times of one property: in UTC, in a zone, or floating (the user's local

Seconds floorDiv(Seconds a, Seconds b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Seconds daysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

// Day 0 (1970-01-01) was a Thursday.
int weekdayOf(Seconds day) { return static_cast<int>(((day % 7) + 7 + 4) % 7); }

Seconds wallSeconds(const icaltimetype& t) {
  Seconds s = daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) *
              kDaySeconds;
  return t.is_date ? s : s + t.hour * 3600 + t.minute * 60 + t.second;
}

icaltimetype wallTime(Seconds wall, bool asDate) {
  // Rounds down, so that times before 1970 keep a rest from 0 to 86399: wall -1 gives day -1 and
  // rest 86399, which is 1969-12-31 23:59:59.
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

bool isCivilTime(const icaltimetype& t) {
  using namespace std::chrono;
  // The ranges are checked before the casts to unsigned, which would turn a negative field into a
  // large number.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) return false;
  if (!year_month_day{year{t.year} / month{static_cast<unsigned>(t.month)} /
                      day{static_cast<unsigned>(t.day)}}
           .ok())
    return false;
  return t.is_date || (t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 &&
                       t.second >= 0 && t.second < 60);
}

int offsetAt(const TimeFrame& f, Seconds utc) {
  if (f.utc) return 0;
  if (f.zone) {
    icaltimetype t = wallTime(utc, false);
    int daylight = 0;
    return icaltimezone_get_utc_offset_of_utc_time(quickZone(f.zone, utc), &t, &daylight);
  }
  std::time_t when = static_cast<std::time_t>(utc);
  std::tm tm{};
  if (!localtime_r(&when, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

Seconds utcOf(Seconds wall, const TimeFrame& f) {
  if (f.utc) return wall;
  // Offsets a day either side: zones differ from UTC by well under a day, and their changes lie
  // months apart.
  int before = offsetAt(f, wall - kDaySeconds);
  int after = offsetAt(f, wall + kDaySeconds);
  Seconds early = wall - before, late = wall - after;
  if (before == after) return early;
  // A candidate holds only if its offset is in force at the moment it gives. For 02:30 in Berlin
  // in spring, before is 3600 and after 7200, giving 01:30 and 00:30 UTC around a change at 01:00
  // UTC; neither holds, and early shows as 03:30 on the new clock. In autumn both hold, and the
  // smaller is the first 02:30.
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

icaltimetype fromDate(Date d, const TimeFrame& f, bool asDate) {
  Seconds utc = static_cast<Seconds>(std::floor(d));
  return wallTime(utc + offsetAt(f, utc), asDate);
}

}  // namespace calendar::ical
