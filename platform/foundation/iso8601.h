// Internet date-times (RFC 3339), read and written the way Foundation's ISO 8601 formatter does
// for the two option sets the tools use.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

// A moment as seconds since 1970-01-01T00:00:00Z, fractions allowed, like a time interval.
using Date = double;

class ISO8601DateFormatter {
 public:
  // Full date with dashes, "T", full time with colons, time zone ("Z" or "+hh:mm" / "-hh:mm").
  static constexpr unsigned withInternetDateTime = 1907;
  // Adds a fraction of a second to the time; a parser with it reads only times that have one.
  static constexpr unsigned withFractionalSeconds = 2048;

  explicit ISO8601DateFormatter(unsigned formatOptions = withInternetDateTime)
      : formatOptions_(formatOptions) {}

  void setFormatOptions(unsigned formatOptions) { formatOptions_ = formatOptions; }
  unsigned formatOptions() const { return formatOptions_; }

  // Nothing for text that is not exactly one date-time of this formatter's form, or that names a
  // day or time that does not exist.
  std::optional<Date> dateFromString(std::string_view text) const;

  // Always in UTC with "Z"; the fraction (milliseconds) only when the formatter has that option,
  // otherwise the moment is rounded down to its second.
  std::string stringFromDate(Date date) const;

 private:
  unsigned formatOptions_;
};

}  // namespace foundation
