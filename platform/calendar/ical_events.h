// iCalendar text to event occurrences and back, on libical. Kept apart from the folders of the
// store so the parser can be tested and fuzzed on text alone.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event_store.h"

namespace calendar {

// What the reader needs to know about where a file comes from.
struct ItemSource {
  const Calendar* calendar = nullptr;
  std::string href;  // the file's name without ".ics": the item's identifier within its calendar
  // The user's own addresses, lower case, without "mailto:"; participants with one of them are
  // marked as the current user.
  const std::vector<std::string>* myAddresses = nullptr;
};

// Bounds on what one hostile file can cost a query: the steps of all its repetition rules
// together, and the occurrences of one series. A series that reaches one yields what it has.
inline constexpr size_t kMaxRecurrenceStepsPerItem = 100000;
inline constexpr size_t kMaxOccurrencesPerSeries = 100000;
// Deeper nesting of components than this is never written by calendar programs, and libical
// frees components recursively.
inline constexpr int kMaxComponentDepth = 32;

// Appends the occurrences of the events in one iCalendar text that start before end and end
// after start: repeating events expanded (RRULE, RDATE with its periods, EXDATE), overrides
// (RECURRENCE-ID) in place of the occurrences they replace, and with RANGE=THISANDFUTURE in place
// of the later ones too. Local times follow iCalendar: one the clocks skip is read with the offset
// from before the change, one they show twice is the first. An end before the start gives an
// occurrence of no length. Text that libical cannot read adds nothing.
void appendOccurrences(const std::string& icsText, const ItemSource& source, Date start, Date end,
                       std::vector<Event>& out);

// The iCalendar text of a new timed event with the given UID, stamped with now.
std::string icsForNewEvent(const Event& event, const std::string& uid, Date now);

// Lower case without a leading "mailto:" (in any letter case): the form addresses compare in.
std::string addressKey(std::string_view urlOrAddress);

}  // namespace calendar
