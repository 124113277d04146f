/*
 * Turns one iCalendar text into events with two parses. The split-off times are parsed first and
 * give the occurrences in the window; the descriptions are parsed only if there are some. A
 * VEVENT's position, counted through every VCALENDAR of the text, is what joins the two halves, so
 * both must hold the VEVENTs in the same order.
 */
#include "calendar/ical_events.h"

#include <optional>

#include <libical/ical.h>

#include "calendar/ical_overrides.h"
#include "calendar/ical_prefilter.h"
#include "calendar/ical_properties.h"
#include "calendar/ical_ptr.h"
#include "calendar/ical_zones.h"

namespace calendar {
namespace ical {
namespace {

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

ComponentPtr parse(const std::string& text) {
  return ComponentPtr(icalparser_parse_string(text.c_str()));
}

}  // namespace

}  // namespace ical

std::string addressKey(std::string_view a) {
  if (ical::startsWithNoCase(a, "mailto:")) a.remove_prefix(7);
  std::string key(a);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

void appendOccurrences(const std::string& icsText, const ItemSource& source, Date start, Date end,
                       std::vector<Event>& out) {
  using namespace ical;
  // Written as a negation so that a NaN bound is refused too. These checks work on the raw text,
  // before any parsing.
  if (!(end > start) || clearlyOutside(icsText, start, end) || !nestingWithinLimit(icsText)) return;
  // First when; then, only for a file with something in the window, what.
  // Kept from file to file on this thread: fresh buffers for each of thousands are felt.
  thread_local SplitText text;
  split(icsText, text);
  FileZones zones = liftZones(text.times);
  ZoneScope scope(zones);
  ComponentPtr times = parse(text.times);
  if (!times) return;
  std::vector<Found> found;
  // One budget for the whole text: it is passed by reference, so a later VCALENDAR gets only the
  // steps the earlier ones left.
  size_t stepsLeft = kMaxRecurrenceStepsPerItem;
  size_t first = 0;
  for (icalcomponent* cal : vcalendarsOf(times.get())) {
    findOccurrences(cal, first, start, end, stepsLeft, found);
    // Counts every VEVENT, also those without an occurrence: after a VCALENDAR with three, the
    // next one's numbers start at 3.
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
  std::vector<RawTexts> raw = rawTextsOf(text.description);
  // The raw scan may count VEVENTs differently from libical; padding gives each index an entry,
  // empty where no raw text was found.
  raw.resize(vevents.size());
  // Each VEVENT is described once; its last occurrence takes the description over.
  std::vector<size_t> left(vevents.size());
  for (const Found& f : found)
    if (f.component < vevents.size()) ++left[f.component];
  for (const Found& f : found) {
    if (f.component >= vevents.size()) continue;
    std::optional<Event>& base = described[f.component];
    if (!base) base = describe(vevents[f.component], source, raw[f.component]);
    // With three occurrences the count goes 2, 1, 0: two copies, then a move, after which base is
    // not read again.
    Event occurrence = --left[f.component] == 0 ? std::move(*base) : *base;
    occurrence.startDate = f.start;
    occurrence.endDate = f.end;
    occurrence.isAllDay = f.isAllDay;
    out.push_back(std::move(occurrence));
  }
}

}  // namespace calendar
