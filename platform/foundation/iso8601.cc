/*
 * Converts between date-time text and seconds since 1970. Parsing walks the text once with a
 * shared position that the small helpers advance, then checks the calendar values and turns them
 * into a UTC count. Formatting goes the other way, splitting the count into day, second of day and
 * milliseconds. The formatter's options decide whether a fraction is required when reading and
 * written when printing.
 */
#include "foundation/iso8601.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace foundation {
namespace {

// Reads exactly n decimal digits at pos; advances pos.
bool digits(std::string_view s, size_t& pos, size_t n, int& value) {
  // On failure pos stays where it was, but value may already hold some of the digits.
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<Date> ISO8601DateFormatter::dateFromString(std::string_view s) const {
  using namespace std::chrono;
  size_t pos = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, pos, 4, y) || !literal(s, pos, '-') || !digits(s, pos, 2, mo) ||
      !literal(s, pos, '-') || !digits(s, pos, 2, d) || !literal(s, pos, 'T') ||
      !digits(s, pos, 2, h) || !literal(s, pos, ':') || !digits(s, pos, 2, mi) ||
      !literal(s, pos, ':') || !digits(s, pos, 2, sec))
    return std::nullopt;
  double fraction = 0;
  // Without the option a fraction is not skipped: the "." then fails as a time zone.
  if (formatOptions_ & withFractionalSeconds) {
    if (!literal(s, pos, '.')) return std::nullopt;
    size_t first = pos;
    double scale = 0.1;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  int offsetSeconds = 0;
  // "Z" leaves the offset at zero; a time with no zone at all is refused below.
  if (literal(s, pos, 'Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(s, pos, 2, oh) || !literal(s, pos, ':') || !digits(s, pos, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years, so 2023-02-29 is refused; so is a leap second written
  // as 60.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  auto days = sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 12:00:00+02:00 has an offset of 7200 and becomes
  // 10:00:00Z.
  double seconds = static_cast<double>(days) * 86400 + h * 3600 + mi * 60 + sec - offsetSeconds;
  return seconds + fraction;
}

std::string ISO8601DateFormatter::stringFromDate(Date date) const {
  using namespace std::chrono;
  // Beyond ten thousand years either way no date-time of this form exists.
  if (!std::isfinite(date) || std::fabs(date) > 3.2e11) return "";
  bool millis = formatOptions_ & withFractionalSeconds;
  double whole = std::floor(millis ? date * 1000 : date);
  long long ms = millis ? static_cast<long long>(whole) : static_cast<long long>(whole) * 1000;
  // Division truncates toward zero, so negative values are rounded down by hand to keep the
  // remainders non-negative. For -1 ms, secs is -1 and fractionMs 999; the day is then -1 and
  // secOfDay 86399, giving 1969-12-31T23:59:59.999Z.
  long long secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int fractionMs = static_cast<int>(ms - secs * 1000);
  long long dayNumber = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  long long secOfDay = secs - dayNumber * 86400;
  year_month_day ymd{sys_days{days{dayNumber}}};
  char buf[64];
  std::string out;
  int year = int(ymd.year());
  if (year >= 0 && year <= 9999) {
    // The common case by hand: a listing writes two of these per occurrence, and snprintf would
    // be a good part of its cost.
    out = "0000-00-00T00:00:00";
    auto put = [&out](size_t at, long long value, int digits) {
      for (int i = digits - 1; i >= 0; --i, value /= 10) out[at + i] = char('0' + value % 10);
    };
    put(0, year, 4);
    put(5, unsigned(ymd.month()), 2);
    put(8, unsigned(ymd.day()), 2);
    put(11, secOfDay / 3600, 2);
    put(14, secOfDay / 60 % 60, 2);
    put(17, secOfDay % 60, 2);
  } else {
    // Years outside four digits reach here, since the limit above lets through dates somewhat past
    // 9999 and before year 0; dateFromString cannot read these back.
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", year,
                          unsigned(ymd.month()), unsigned(ymd.day()), secOfDay / 3600,
                          secOfDay / 60 % 60, secOfDay % 60);
    out.assign(buf, static_cast<size_t>(n));
  }
  if (millis) {
    std::snprintf(buf, sizeof buf, ".%03d", fractionMs);
    out += buf;
  }
  out += 'Z';
  return out;
}

}  // namespace foundation
