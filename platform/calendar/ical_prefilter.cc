#include "calendar/ical_prefilter.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "calendar/ical_events.h"
#include "calendar/ical_time.h"

namespace calendar::ical {

// Counts BEGIN and END lines so that a file nested deeper than any calendar program writes is
// refused before libical builds (and later recursively frees) its tree.
bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view line = physicalLine(text, pos);
    if (startsWithNoCase(line, "begin:")) {
      if (++depth > kMaxComponentDepth) return false;
    } else if (startsWithNoCase(line, "end:")) {
      --depth;
    }
  }
  return true;
}

namespace {

// The date or date-time after the line's last colon: YYYYMMDD, optionally THHMMSS and Z.
std::optional<Date> quickValue(std::string_view line, bool* isDate) {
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
  sys_days date{year{f[0]} / month{static_cast<unsigned>(f[1])} / day{static_cast<unsigned>(f[2])}};
  return static_cast<Date>(date.time_since_epoch().count()) * kDay + f[3] * 3600 + f[4] * 60 + f[5];
}

// False for a TZOFFSETFROM or TZOFFSETTO of a day or more, or one that is not +HHMM[SS].
bool plausibleOffset(std::string_view line) {
  if (!isPropertyLine(line, "tzoffsetfrom") && !isPropertyLine(line, "tzoffsetto")) return true;
  std::string_view v = line.substr(line.rfind(':') + 1);
  if ((v.size() != 5 && v.size() != 7) || (v[0] != '+' && v[0] != '-')) return false;
  for (char c : v.substr(1))
    if (c < '0' || c > '9') return false;
  return (v[1] - '0') * 10 + (v[2] - '0') < 24;
}

}  // namespace

// A quick look at the raw text that rules out, without parsing, a file holding one plain event
// (no repetition, no override, no DURATION) whose times lie days away from the window. Any doubt
// (folded or unusual lines, several events) leaves the decision to the full parse. Times are read
// as if in UTC; the two days of margin cover every zone offset. The file's own VTIMEZONEs (most
// files from calendar services carry one) say nothing about when the event is, as long as their
// offsets are ones the clocks of this world show.
bool clearlyOutside(std::string_view text, Date start, Date end) {
  std::optional<Date> dtstart, dtend;
  bool startIsDate = false, inZone = false;
  int events = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view line = physicalLine(text, pos);
    bool continued = pos < text.size() && (text[pos] == ' ' || text[pos] == '\t');
    // Each name below is told by its first letter, so most lines (notes, people, their
    // continuations) cost one look.
    char first = line.empty() ? '\0' : line[0];
    if (first >= 'A' && first <= 'Z') first = static_cast<char>(first - 'A' + 'a');
    if (inZone) {
      if ((first == 'b' && startsWithNoCase(line, "begin:vevent")) ||
          (first == 't' && !plausibleOffset(line)))
        return false;
      if (first == 'e' && startsWithNoCase(line, "end:vtimezone")) inZone = false;
    } else if (first == 'b') {
      if (startsWithNoCase(line, "begin:vtimezone")) inZone = true;
      if (startsWithNoCase(line, "begin:vevent") && ++events > 1) return false;
    } else if (first == 'r' || first == 'e') {
      if (startsWithNoCase(line, "rrule") || startsWithNoCase(line, "rdate") ||
          startsWithNoCase(line, "exrule") || startsWithNoCase(line, "recurrence-id"))
        return false;
    } else if (first == 'd') {
      if (startsWithNoCase(line, "duration")) return false;
      if (isPropertyLine(line, "dtstart")) {
        if (dtstart || continued || !(dtstart = quickValue(line, &startIsDate))) return false;
      } else if (isPropertyLine(line, "dtend")) {
        bool isDate;
        if (dtend || continued || !(dtend = quickValue(line, &isDate))) return false;
      }
    }
  }
  if (!dtstart || events != 1) return false;
  // An end before the start gives an occurrence of no length at the start, as the parse reads it.
  Date lastEnd = dtend ? std::max(*dtend, *dtstart) : *dtstart + (startIsDate ? kDay : 0);
  constexpr Date margin = 2 * kDay;
  return lastEnd + margin < start || *dtstart - margin >= end;
}

namespace {

// What the reader asks of an event: its times and repetition, and what it says about itself.
// Every other property (stamps, sequence numbers, alarms' triggers, the HTML copy of the notes,
// vendors' own) is never read, and libical's parse of it would be most of the cost of a file.
constexpr std::string_view kTimeProperties[] = {"dtstart", "dtend",  "duration",     "rrule",
                                                "rdate",   "exdate", "recurrence-id"};
constexpr std::string_view kDescriptive[] = {"description", "attendee", "summary", "location",
                                             "organizer",   "url",      "transp"};

// Whether the line's name ends on it, so that it can be told.
bool nameEnds(std::string_view line) {
  for (char c : line)  // names are short: this stops within a few characters
    if (c == ':' || c == ';') return true;
  return false;
}

// A line's name as libical tells it: the text before the first ';' or ':' that is neither quoted
// nor escaped, without white space at its end; none when there is no such separator.
std::optional<std::string_view> nameOf(std::string_view line) {
  bool quoted = false;
  size_t i = 1;  // libical looks for neither at the very start
  for (; i < line.size(); ++i) {
    if (line[i - 1] == '\\') continue;
    if (line[i] == '"') quoted = !quoted;
    if (!quoted && (line[i] == ';' || line[i] == ':')) break;
  }
  if (i >= line.size()) return std::nullopt;
  std::string_view name = line.substr(0, i);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
    name.remove_suffix(1);
  return name;
}

// Whether a name is that one (in lower case), in any letter case.
bool is(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() && startsWithNoCase(name, lower);
}

bool oneOf(std::string_view name, const auto& names) {
  for (std::string_view n : names)
    if (is(name, n)) return true;
  return false;
}

// The start of the content line at pos unfolded until its name ends: iCalendar may fold a line
// anywhere, even inside its name. A little past the longest name told here is enough.
std::string unfoldedHead(std::string_view text, size_t pos) {
  std::string head;
  for (bool first = true; pos < text.size() && head.size() < 256; first = false) {
    if (!first && text[pos] != ' ' && text[pos] != '\t') break;
    std::string_view piece = physicalLine(text, pos);
    if (!first) piece.remove_prefix(1);  // the space or tab that continues the line
    head.append(piece);
    if (nameEnds(piece)) break;
  }
  return head;
}

}  // namespace

void split(std::string_view text, SplitText& out) {
  out.times.clear();
  out.description.clear();
  out.times.reserve(text.size());
  out.description.reserve(text.size());
  enum { Neither, Times, Description, Both } into = Both;
  // A VTIMEZONE goes to the times whole: its text is the zone's definition. Components nest as
  // libical nests them, by any BEGIN and any END.
  int depth = 0, zoneDepth = -1;
  std::string folded;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, next - pos), head = line;
    bool continuation = line[0] == ' ' || line[0] == '\t';  // goes where its line went
    if (!continuation && !nameEnds(line)) head = folded = unfoldedHead(text, pos);
    pos = next;
    if (!continuation) {
      std::optional<std::string_view> name = nameOf(head);
      if (name && is(*name, "begin")) {
        into = Both;
        if (zoneDepth < 0 && startsWithNoCase(head, "begin:vtimezone")) zoneDepth = depth;
        ++depth;
      } else if (name && is(*name, "end")) {
        // An END with nothing open is ignored by libical, which says so on standard error.
        into = depth == 0 ? Neither : Both;
        if (depth > 0 && --depth == zoneDepth) zoneDepth = -1;
      } else if (!name || is(*name, "uid")) {
        into = Both;  // what has no name libical tells as it will, in either reading
      } else if (zoneDepth >= 0 || oneOf(*name, kTimeProperties)) {
        into = Times;
      } else {
        into = oneOf(*name, kDescriptive) ? Description : Neither;
      }
    }
    if (into == Times || into == Both) out.times.append(line);
    if (into == Description || into == Both) out.description.append(line);
  }
}

}  // namespace calendar::ical
