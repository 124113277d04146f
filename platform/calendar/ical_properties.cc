/*
 * Reads one VEVENT from libical's tree in two independent passes: describe() fills an Event with
 * texts and people, and timesOf() works out start, end and length. A time is built in steps:
 * timeValue() takes the written value, frameOf() decides whether it counts in UTC, in a named zone
 * or in neither, and toDate() joins the two into a moment. The length is kept apart from the end,
 * so that endAfter() can be applied again to the start of another occurrence.
 */
#include "calendar/ical_properties.h"

#include <algorithm>
#include <cmath>

#include "calendar/ical_prefilter.h"
#include "foundation/text.h"

namespace calendar::ical {

std::optional<std::string> text(const char* value) {
  if (!value) return std::nullopt;
  return foundation::repairedUtf8(value);
}

// The pointer belongs to the parameter inside libical's tree, so copy the text if it has to
// outlive the property.
const char* parameterText(icalproperty* p, icalparameter_kind kind) {
  icalparameter* param = icalproperty_get_first_parameter(p, kind);
  return param ? icalparameter_get_xvalue(param) : nullptr;
}

// UTC wins over a TZID on the same property, and a plain date keeps the default frame even when it
// carries one.
TimeFrame frameOf(icalproperty* p, icaltimetype t, icalcomponent* anchor) {
  TimeFrame f;
  if (icaltime_is_utc(t)) {
    f.utc = true;
  } else if (!t.is_date) {
    f.zone = zoneNamed(anchor, parameterText(p, ICAL_TZID_PARAMETER));
  }
  return f;
}

icaltimetype timeValue(icalproperty* p) {
  icalvalue* v = icalproperty_get_value(p);
  if (!v) return icaltime_null_time();
  switch (icalvalue_isa(v)) {
    case ICAL_DATETIME_VALUE:
    case ICAL_DATE_VALUE:
      return icalvalue_get_datetime(v);
    // This kind holds either a moment or a period, and the half not in use is a null time.
    case ICAL_DATETIMEPERIOD_VALUE: {
      icaldatetimeperiodtype dp = icalvalue_get_datetimeperiod(v);
      return icaltime_is_null_time(dp.time) ? dp.period.start : dp.time;
    }
    case ICAL_PERIOD_VALUE:
      return icalvalue_get_period(v).start;
    default:
      return icaltime_null_time();
  }
}

std::optional<Date> propertyDate(icalproperty* p, icalcomponent* anchor) {
  if (!p) return std::nullopt;
  icaltimetype t = timeValue(p);
  return toDate(t, frameOf(p, t, anchor));
}

namespace {

ParticipantType typeOf(icalproperty* p) {
  icalparameter* param = icalproperty_get_first_parameter(p, ICAL_CUTYPE_PARAMETER);
  if (!param) return ParticipantTypePerson;  // the iCalendar default is an individual
  switch (icalparameter_get_cutype(param)) {
    case ICAL_CUTYPE_INDIVIDUAL:
      return ParticipantTypePerson;
    case ICAL_CUTYPE_GROUP:
      return ParticipantTypeGroup;
    case ICAL_CUTYPE_ROOM:
      return ParticipantTypeRoom;
    case ICAL_CUTYPE_RESOURCE:
      return ParticipantTypeResource;
    // An unlisted CUTYPE ends here as unknown, unlike a missing one, which counts as a person.
    default:
      return ParticipantTypeUnknown;
  }
}

ParticipantStatus statusOf(icalproperty* p) {
  icalparameter* param = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER);
  // A missing PARTSTAT is reported as unknown, not as pending.
  if (!param) return ParticipantStatusUnknown;
  switch (icalparameter_get_partstat(param)) {
    case ICAL_PARTSTAT_NEEDSACTION:
      return ParticipantStatusPending;
    case ICAL_PARTSTAT_ACCEPTED:
      return ParticipantStatusAccepted;
    case ICAL_PARTSTAT_DECLINED:
      return ParticipantStatusDeclined;
    case ICAL_PARTSTAT_TENTATIVE:
      return ParticipantStatusTentative;
    case ICAL_PARTSTAT_DELEGATED:
      return ParticipantStatusDelegated;
    case ICAL_PARTSTAT_COMPLETED:
      return ParticipantStatusCompleted;
    case ICAL_PARTSTAT_INPROCESS:
      return ParticipantStatusInProcess;
    case ICAL_PARTSTAT_X: {
      // libical 3.0 reads the standard "IN-PROCESS" as an extension value.
      const char* x = icalparameter_get_xvalue(param);
      // The prefix match proves ten characters are there, so x[10] is at worst the terminator;
      // "in-process-2" has '-' there and stays unknown.
      return x && startsWithNoCase(x, "in-process") && x[10] == '\0' ? ParticipantStatusInProcess
                                                                     : ParticipantStatusUnknown;
    }
    default:
      return ParticipantStatusUnknown;
  }
}

Participant participantOf(icalproperty* p, const ItemSource& source) {
  Participant who;
  who.name = text(parameterText(p, ICAL_CN_PARAMETER));
  icalvalue* v = icalproperty_get_value(p);
  const char* url = v ? icalvalue_get_caladdress(v) : nullptr;
  who.URL = foundation::repairedUtf8(url ? url : "");
  who.participantType = typeOf(p);
  who.participantStatus = statusOf(p);
  // Only the participant's address goes through addressKey(), so the entries of myAddresses must
  // already be in the form it gives. Empty entries are skipped, or they would match an address
  // whose key comes out empty.
  if (source.myAddresses && !who.URL.empty()) {
    std::string key = addressKey(who.URL);
    for (const std::string& mine : *source.myAddresses)
      if (!mine.empty() && key == mine) who.isCurrentUser = true;
  }
  return who;
}

}  // namespace

Event describe(icalcomponent* c, const ItemSource& source, const RawTexts& raw) {
  Event e;
  if (const char* uid = icalcomponent_get_uid(c); uid && *uid)
    e.eventIdentifier = foundation::repairedUtf8(uid);
  e.calendarItemIdentifier = source.href;
  e.title = text(withEdges(icalcomponent_get_summary(c), raw.summary));
  if (source.calendar) e.calendar = *source.calendar;
  e.location = text(withEdges(icalcomponent_get_location(c), raw.location));
  e.notes = text(withEdges(icalcomponent_get_description(c), raw.description));
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_URL_PROPERTY))
    e.URL = text(icalproperty_get_url(p));
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_TRANSP_PROPERTY)) {
    icalproperty_transp t = icalproperty_get_transp(p);
    if (t == ICAL_TRANSP_TRANSPARENT || t == ICAL_TRANSP_TRANSPARENTNOCONFLICT)
      e.availability = EventAvailabilityFree;
  }
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ORGANIZER_PROPERTY)) {
    Participant org = participantOf(p, source);
    // participantOf() has read CUTYPE and PARTSTAT as for an attendee; both are overridden here,
    // while name, address and isCurrentUser stay.
    org.participantType = ParticipantTypePerson;
    org.participantStatus = ParticipantStatusUnknown;
    e.organizer = org;
  }
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ATTENDEE_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_ATTENDEE_PROPERTY))
    e.attendees.push_back(participantOf(p, source));
  return e;
}

Length Length::of(icaldurationtype d) {
  Seconds sign = d.is_neg ? -1 : 1;
  Length l;
  // Weeks fold into days and the sign goes to both parts: minus one day and two hours gives days =
  // -1 and exact = -7200.
  l.days = sign * (static_cast<Seconds>(d.weeks) * 7 + d.days);
  l.exact = static_cast<Date>(sign * (static_cast<Seconds>(d.hours) * 3600 + d.minutes * 60 +
                                      static_cast<Seconds>(d.seconds)));
  return l;
}

Date Length::endAfter(Date start, const TimeFrame& frame) const {
  // Beyond any calendar's reach the wall clock no longer matters, and its arithmetic of dates
  // would overflow: such days are counted as 24 hours.
  constexpr Seconds kFarDays = 10000 * 366;
  Date end = start + exact;
  if (days < -kFarDays || days > kFarDays) {
    end += static_cast<Date>(days) * kDay;
  } else if (days != 0) {
    // Zone arithmetic works on whole seconds, so the fraction of the start is set aside here and
    // added back to the end.
    Seconds s = static_cast<Seconds>(std::floor(start));
    // Days are added to the local clock and the result is turned back to UTC. If a zone goes from
    // UTC+1 to UTC+2 overnight, a start at 09:00 UTC (10:00 local) plus one day ends at 10:00
    // local, 08:00 UTC, 23 hours later. The exact part is added after that, as elapsed time.
    Seconds wall = s + offsetAt(frame, s) + days * kDaySeconds;
    end = static_cast<Date>(utcOf(wall, frame)) + (start - static_cast<Date>(s)) + exact;
  }
  // A negative length, from a DTEND before the start or a negative DURATION, ends at the start.
  return std::max(end, start);
}

std::optional<Times> timesOf(icalcomponent* c, icalcomponent* anchor) {
  icalproperty* dtstart = icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY);
  if (!dtstart) return std::nullopt;
  Times t;
  t.localStart = timeValue(dtstart);
  t.frame = frameOf(dtstart, t.localStart, anchor);
  t.isAllDay = t.localStart.is_date;
  std::optional<Date> start = toDate(t.localStart, t.frame);
  if (!start) return std::nullopt;
  t.start = *start;
  // An end given as a moment lasts the same exact time for every occurrence.
  bool known = false;
  // DTEND takes precedence: when it is present but unreadable, DURATION is not tried and the
  // default length applies.
  if (icalproperty* dtend = icalcomponent_get_first_property(c, ICAL_DTEND_PROPERTY)) {
    std::optional<Date> end = propertyDate(dtend, anchor);
    if ((known = end.has_value())) t.length.exact = *end - t.start;
  } else if (icalproperty* dur = icalcomponent_get_first_property(c, ICAL_DURATION_PROPERTY)) {
    icaldurationtype d = icalproperty_get_duration(dur);
    if ((known = !icaldurationtype_is_bad_duration(d))) t.length = Length::of(d);
  }
  if (!known && t.isAllDay) t.length.days = 1;
  // Uses the same calculation as the later occurrences of a series, so the event's own end agrees
  // with theirs; the length must be final by now.
  t.end = t.length.endAfter(t.start, t.frame);
  return t;
}

}  // namespace calendar::ical
