/*
 * Builds the iCalendar text of a single new event: a VCALENDAR holding one VEVENT is put together
 * as a libical component tree and then printed to a string. Times are written in UTC, so no
 * VTIMEZONE is needed. An absent optional field leaves its property out, except the title, which
 * becomes an empty SUMMARY.
 */
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <libical/ical.h>

#include "calendar/ical_events.h"
#include "calendar/ical_ptr.h"

namespace calendar {

namespace {

// iCalendar text values carry line breaks as "\n" escapes; a bare carriage return would end the
// content line, so every break becomes a line feed first.
std::string lineFeeds(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // Skips the line feed of a CR LF pair, so that the pair gives one break instead of two.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] != '\0') {
      out += s[i];
    }
  }
  return out;
}

icaltimetype utcTime(Date d) {
  // Rounds down rather than towards zero, so -0.5 becomes -1, the second the moment lies in.
  return icaltime_from_timet_with_zone(static_cast<std::time_t>(std::floor(d)), 0,
                                       icaltimezone_get_utc_timezone());
}

}  // namespace

std::string icsForNewEvent(const Event& event, const std::string& uid, Date now) {
  ical::ComponentPtr cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  icalcomponent_add_property(cal.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(cal.get(), icalproperty_new_prodid("-//Quorvane//dunmere//EN"));
  icalcomponent* ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  icalcomponent_add_property(ev, icalproperty_new_uid(uid.c_str()));
  icalcomponent_add_property(ev, icalproperty_new_dtstamp(utcTime(now)));
  if (event.startDate)
    icalcomponent_add_property(ev, icalproperty_new_dtstart(utcTime(*event.startDate)));
  if (event.endDate)
    icalcomponent_add_property(ev, icalproperty_new_dtend(utcTime(*event.endDate)));
  icalcomponent_add_property(ev,
                             icalproperty_new_summary(lineFeeds(event.title.value_or("")).c_str()));
  if (event.notes)
    icalcomponent_add_property(ev, icalproperty_new_description(lineFeeds(*event.notes).c_str()));
  if (event.URL) icalcomponent_add_property(ev, icalproperty_new_url(event.URL->c_str()));
  // From here on cal owns ev and frees it with itself.
  icalcomponent_add_component(cal.get(), ev);
  // The _r form hands over a buffer that the caller must free, so the text is copied out first.
  char* s = icalcomponent_as_ical_string_r(cal.get());
  std::string out = s ? s : "";
  free(s);
  return out;
}

}  // namespace calendar
