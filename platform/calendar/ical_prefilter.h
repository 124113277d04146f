// Looks at the raw text of a file before libical does: what can be decided without a parse is
// decided here, and what the parse needs is cut down to the least it can work on.
#pragma once
#include <string>
#include <string_view>

#include "calendar/event_store.h"

namespace calendar::ical {

bool startsWithNoCase(std::string_view s, std::string_view prefix);

// True for a property line of that name (followed by ':' or ';'), in any letter case.
bool isPropertyLine(std::string_view line, std::string_view name);

// False for a file nested deeper than any calendar program writes, before libical builds (and
// later recursively frees) its tree.
bool nestingWithinLimit(std::string_view text);

// True when the file holds one plain event (no repetition, no override, no DURATION) whose times
// lie days away from the window. Any doubt leaves the decision to the full parse.
bool clearlyOutside(std::string_view text, Date start, Date end);

// A file split in two iCalendar texts with the same components: one with what decides when its
// events happen, one with what describes them (notes, people, places), both with every BEGIN and
// END line and the UIDs. The first is read for every file and libical parses it several times
// faster than the whole; the second is only needed for a file with something in the window.
struct SplitText {
  std::string times;
  std::string description;
};

SplitText split(std::string_view text);

}  // namespace calendar::ical
