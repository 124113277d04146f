// Feeds arbitrary text to the iCalendar reader as one calendar item. Whatever the text, reading
// it must end, give occurrences that overlap the window with an end not before their start, and
// hold only valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "calendar/ical_events.h"
#include "foundation/text.h"

namespace {

bool validUtf8(const std::string& s) { return foundation::repairedUtf8(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    setenv("TZ", "Europe/Berlin", 1);
    return true;
  }();
  (void)once;
  std::string text(reinterpret_cast<const char*>(data), size);
  calendar::Calendar cal{"work", "Work"};
  std::vector<std::string> mine{"me@example.com"};
  // 2024-01-01 to 2024-03-01: the seeds' events fall in it.
  const calendar::Date start = 1704067200, end = 1709251200;
  std::vector<calendar::Event> out;
  calendar::appendOccurrences(text, calendar::ItemSource{&cal, "item", &mine}, start, end, out);
  for (const calendar::Event& e : out) {
    if (!e.startDate || !e.endDate || *e.endDate < *e.startDate) abort();
    if (!(*e.startDate < end) || (*e.endDate <= start && *e.startDate < start)) abort();
    for (const auto* s : {&e.title, &e.location, &e.notes, &e.URL, &e.eventIdentifier})
      if (*s && !validUtf8(**s)) abort();
    for (const calendar::Participant& p : e.attendees)
      if (!validUtf8(p.URL) || (p.name && !validUtf8(*p.name))) abort();
  }
  return 0;
}
