// Looks at the raw text of a file before libical does: what can be decided without a parse is
// decided here, and what the parse needs is cut down to the least it can work on.
#pragma once
#include <string>
#include <string_view>

#include "calendar/event_store.h"

namespace calendar::ical {

// Every line of every file goes through these, so they are inline. prefix and name are in lower
// case.
inline bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The physical line at pos, without its line break, and pos moved to where the next one starts.
inline std::string_view physicalLine(std::string_view text, size_t& pos) {
  size_t eol = text.find('\n', pos);
  size_t end = eol == std::string_view::npos ? text.size() : eol;
  std::string_view line = text.substr(pos, end - pos);
  pos = eol == std::string_view::npos ? text.size() : eol + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// True for a property line of that name (followed by ':' or ';'), in any letter case.
inline bool isPropertyLine(std::string_view line, std::string_view name) {
  return startsWithNoCase(line, name) && line.size() > name.size() &&
         (line[name.size()] == ':' || line[name.size()] == ';');
}

// False for a file nested deeper than any calendar program writes, before libical builds (and
// later recursively frees) its tree.
bool nestingWithinLimit(std::string_view text);

// True when the file holds one plain event (no repetition, no override, no DURATION) whose times
// lie days away from the window. Any doubt leaves the decision to the full parse.
bool clearlyOutside(std::string_view text, Date start, Date end);

// A file split in two iCalendar texts with the same components: one with what decides when its
// events happen (their times, rules and zones), one with what describes them (notes, people,
// places), both with every BEGIN and END line and the UIDs. What the reader never asks for is in
// neither. The first is read for every file and libical parses it several times faster than the
// whole; the second is only needed for a file with something in the window.
struct SplitText {
  std::string times;
  std::string description;
};

// Into out, whose buffers are kept: a listing splits thousands of files.
void split(std::string_view text, SplitText& out);

}  // namespace calendar::ical
