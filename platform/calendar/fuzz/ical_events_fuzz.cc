// Feeds arbitrary text to the iCalendar reader as one calendar item. Whatever the text, reading
// it must end, give occurrences that overlap the window with an end not before their start, and
// hold only valid UTF-8. And every rule the arithmetic of days takes on must give exactly what
// libical's iterator gives for it, so the quick walk can never drift from the reference; and
// every zone's twin must give the zone's offsets.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <libical/ical.h>

#include "calendar/ical_events.h"
#include "calendar/ical_prefilter.h"
#include "calendar/ical_properties.h"
#include "calendar/ical_ptr.h"
#include "calendar/ical_recurrence.h"
#include "calendar/ical_twin_zones.h"
#include "foundation/text.h"

namespace {

using namespace calendar;

bool validUtf8(const std::string& s) { return foundation::repairedUtf8(s) == s; }

// The starts of one rule in the window by both walks; false when the quick walk leaves the rule
// to libical, or when either walk stops on a bound, where the two may rightly stop apart.
bool bothWalks(icalrecurrencetype rule, const ical::Times& t, Date from, Date to,
               std::vector<Date>& quick, std::vector<Date>& reference) {
  ical::Until until = ical::Until::of(rule);
  rule.until = icaltime_null_time();
  size_t quickSteps = kMaxRecurrenceStepsPerItem, referenceSteps = kMaxRecurrenceStepsPerItem;
  ical::Walk quickWalk{from, to, quickSteps, quick};
  if (!ical::walkSimpleRule(rule, t, until, quickWalk)) return false;
  ical::Walk referenceWalk{from, to, referenceSteps, reference};
  ical::walkRule(rule, t, until, referenceWalk);
  return quickSteps > 0 && referenceSteps > 0 && quickWalk.kept < kMaxOccurrencesPerSeries &&
         referenceWalk.kept < kMaxOccurrencesPerSeries;
}

void compareWalks(const std::string& text, Date from, Date to) {
  if (!ical::nestingWithinLimit(text)) return;
  ical::ComponentPtr root(icalparser_parse_string(text.c_str()));
  if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) return;
  icalcomponent* cal = root.get();
  for (icalcomponent* c = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
    std::optional<ical::Times> t = ical::timesOf(c, cal);
    if (!t) continue;
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY); p;
         p = icalcomponent_get_next_property(c, ICAL_RRULE_PROPERTY)) {
      icalrecurrencetype rule = icalproperty_get_rrule(p);
      if (rule.freq == ICAL_NO_RECURRENCE) continue;
      std::vector<Date> quick, reference;
      if (bothWalks(rule, *t, from, to, quick, reference) && quick != reference) abort();
    }
  }
}

// Every VTIMEZONE that has a twin must get from it the offsets libical gives for the zone itself.
void compareTwins(const std::string& text) {
  if (!ical::nestingWithinLimit(text)) return;
  ical::ComponentPtr root(icalparser_parse_string(text.c_str()));
  if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) return;
  for (icalcomponent* c = icalcomponent_get_first_component(root.get(), ICAL_VTIMEZONE_COMPONENT);
       c; c = icalcomponent_get_next_component(root.get(), ICAL_VTIMEZONE_COMPONENT)) {
    icaltimezone* twin = ical::twinOf(c);
    if (!twin) continue;
    icaltimezone* zone = icaltimezone_new();
    icalcomponent* copy = icalcomponent_new_clone(c);
    if (!icaltimezone_set_component(zone, copy)) {
      icalcomponent_free(copy);
    } else {
      // A moment every 13 days and some hours, so that every season and hour of day comes by.
      for (ical::Seconds t = -2208988800; t < 4133980800; t += 13 * 86400 + 3 * 3600 + 420) {
        icaltimetype a = ical::wallTime(t, false), b = a;
        int daylightA = 0, daylightB = 0;
        if (icaltimezone_get_utc_offset_of_utc_time(zone, &a, &daylightA) !=
                icaltimezone_get_utc_offset_of_utc_time(twin, &b, &daylightB) ||
            daylightA != daylightB)
          abort();
      }
    }
    icaltimezone_free(zone, 1);
    icaltimezone_free(twin, 1);
  }
}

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
  compareWalks(text, start, end);
  compareTwins(text);
  return 0;
}
