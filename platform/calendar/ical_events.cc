#include "calendar/ical_events.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>

#include <libical/ical.h>

#include "foundation/text.h"

namespace calendar {
namespace {

constexpr Date kDay = 86400;

struct IcalFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, IcalFree>;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Counts BEGIN and END lines so that a file nested deeper than any calendar program writes is
// refused before libical builds (and later recursively frees) its tree.
bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    if (startsWithNoCase(line, "begin:")) {
      if (++depth > kMaxComponentDepth) return false;
    } else if (startsWithNoCase(line, "end:")) {
      --depth;
    }
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return true;
}

// A quick look at the raw text that rules out, without parsing, a file holding one plain event
// (no repetition, no override, no DURATION) whose times lie days away from the window. Any doubt
// (folded or unusual lines, several events) leaves the decision to the full parse. Times are read
// as if in UTC; the two days of margin cover every zone offset.
class QuickLook {
 public:
  static bool clearlyOutside(std::string_view text, Date start, Date end) {
    std::optional<Date> dtstart, dtend;
    bool startIsDate = false;
    int events = 0;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      std::string_view line = text.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
      pos = eol == std::string_view::npos ? text.size() : eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      bool continued = pos < text.size() && (text[pos] == ' ' || text[pos] == '\t');
      if (startsWithNoCase(line, "begin:vevent")) {
        if (++events > 1) return false;
      } else if (startsWithNoCase(line, "rrule") || startsWithNoCase(line, "rdate") ||
                 startsWithNoCase(line, "exrule") || startsWithNoCase(line, "recurrence-id") ||
                 startsWithNoCase(line, "duration")) {
        return false;
      } else if (isProperty(line, "dtstart")) {
        if (dtstart || continued || !(dtstart = value(line, &startIsDate))) return false;
      } else if (isProperty(line, "dtend")) {
        bool isDate;
        if (dtend || continued || !(dtend = value(line, &isDate))) return false;
      }
    }
    if (!dtstart || events != 1) return false;
    Date lastEnd = dtend ? *dtend : *dtstart + (startIsDate ? kDay : 0);
    constexpr Date margin = 2 * kDay;
    return lastEnd + margin < start || *dtstart - margin >= end;
  }

 private:
  static bool isProperty(std::string_view line, std::string_view name) {
    return startsWithNoCase(line, name) && line.size() > name.size() &&
           (line[name.size()] == ':' || line[name.size()] == ';');
  }

  // The date or date-time after the line's last colon: YYYYMMDD, optionally THHMMSS and Z.
  static std::optional<Date> value(std::string_view line, bool* isDate) {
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
};

std::optional<std::string> text(const char* value) {
  if (!value) return std::nullopt;
  return foundation::repairedUtf8(value);
}

const char* parameterText(icalproperty* p, icalparameter_kind kind) {
  icalparameter* param = icalproperty_get_first_parameter(p, kind);
  return param ? icalparameter_get_xvalue(param) : nullptr;
}

// A zone named by TZID: the file's own VTIMEZONE first, then the system's zone information
// (also for names that carry a vendor prefix such as "/mozilla.org/.../Europe/Berlin").
icaltimezone* zoneNamed(icalcomponent* anchor, const char* tzid) {
  if (!tzid || !*tzid) return nullptr;
  if (icaltimezone* z = icalcomponent_get_timezone(anchor, tzid)) return z;
  if (icaltimezone* z = icaltimezone_get_builtin_timezone_from_tzid(tzid)) return z;
  std::string_view name(tzid);
  for (size_t slash = 0; slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    std::string candidate(name.substr(slash == 0 && name[0] != '/' ? 0 : slash + 1));
    if (candidate.empty()) continue;
    if (icaltimezone* z = icaltimezone_get_builtin_timezone(candidate.c_str())) return z;
  }
  return nullptr;
}

// How to read the local times of one property: in UTC, in a zone, or floating (the user's local
// time, as for dates of all-day events).
struct TimeFrame {
  bool utc = false;
  icaltimezone* zone = nullptr;
};

TimeFrame frameOf(icalproperty* p, icaltimetype t, icalcomponent* anchor) {
  TimeFrame f;
  if (icaltime_is_utc(t)) {
    f.utc = true;
  } else if (!t.is_date) {
    f.zone = zoneNamed(anchor, parameterText(p, ICAL_TZID_PARAMETER));
  }
  return f;
}

std::optional<Date> toDate(icaltimetype t, const TimeFrame& f) {
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
  if (f.utc || f.zone) {
    icaltimetype local = t;
    local.is_date = 0;
    local.zone = nullptr;
    return static_cast<Date>(
        icaltime_as_timet_with_zone(local, f.utc ? icaltimezone_get_utc_timezone() : f.zone));
  }
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.is_date ? 0 : t.hour;
  tm.tm_min = t.is_date ? 0 : t.minute;
  tm.tm_sec = t.is_date ? 0 : t.second;
  tm.tm_isdst = -1;
  std::time_t when = std::mktime(&tm);
  if (when == static_cast<std::time_t>(-1) && tm.tm_year != 69) return std::nullopt;
  return static_cast<Date>(when);
}

// The local time in a frame of a moment, as a date when asDate is set.
icaltimetype fromDate(Date d, const TimeFrame& f, bool asDate) {
  std::time_t when = static_cast<std::time_t>(std::floor(d));
  if (f.utc || f.zone) {
    return icaltime_from_timet_with_zone(
        when, asDate, f.utc ? icaltimezone_get_utc_timezone() : f.zone);
  }
  std::tm tm{};
  localtime_r(&when, &tm);
  icaltimetype t = icaltime_null_time();
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.is_date = asDate;
  if (!asDate) {
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
  }
  return t;
}

icaltimetype timeValue(icalproperty* p) {
  icalvalue* v = icalproperty_get_value(p);
  if (!v) return icaltime_null_time();
  switch (icalvalue_isa(v)) {
    case ICAL_DATETIME_VALUE:
    case ICAL_DATE_VALUE:
      return icalvalue_get_datetime(v);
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

ParticipantType typeOf(icalproperty* p) {
  icalparameter* param = icalproperty_get_first_parameter(p, ICAL_CUTYPE_PARAMETER);
  if (!param) return ParticipantTypePerson;  // the iCalendar default is an individual
  switch (icalparameter_get_cutype(param)) {
    case ICAL_CUTYPE_INDIVIDUAL: return ParticipantTypePerson;
    case ICAL_CUTYPE_GROUP: return ParticipantTypeGroup;
    case ICAL_CUTYPE_ROOM: return ParticipantTypeRoom;
    case ICAL_CUTYPE_RESOURCE: return ParticipantTypeResource;
    default: return ParticipantTypeUnknown;
  }
}

ParticipantStatus statusOf(icalproperty* p) {
  icalparameter* param = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER);
  if (!param) return ParticipantStatusUnknown;
  switch (icalparameter_get_partstat(param)) {
    case ICAL_PARTSTAT_NEEDSACTION: return ParticipantStatusPending;
    case ICAL_PARTSTAT_ACCEPTED: return ParticipantStatusAccepted;
    case ICAL_PARTSTAT_DECLINED: return ParticipantStatusDeclined;
    case ICAL_PARTSTAT_TENTATIVE: return ParticipantStatusTentative;
    case ICAL_PARTSTAT_DELEGATED: return ParticipantStatusDelegated;
    case ICAL_PARTSTAT_COMPLETED: return ParticipantStatusCompleted;
    case ICAL_PARTSTAT_INPROCESS: return ParticipantStatusInProcess;
    case ICAL_PARTSTAT_X: {
      // libical 3.0 reads the standard "IN-PROCESS" as an extension value.
      const char* x = icalparameter_get_xvalue(param);
      return x && startsWithNoCase(x, "in-process") && x[10] == '\0' ? ParticipantStatusInProcess
                                                                      : ParticipantStatusUnknown;
    }
    default: return ParticipantStatusUnknown;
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
  if (source.myAddresses && !who.URL.empty()) {
    std::string key = addressKey(who.URL);
    for (const std::string& mine : *source.myAddresses)
      if (!mine.empty() && key == mine) who.isCurrentUser = true;
  }
  return who;
}

// Everything about an event but its times, from one VEVENT.
Event describe(icalcomponent* c, const ItemSource& source) {
  Event e;
  if (const char* uid = icalcomponent_get_uid(c); uid && *uid)
    e.eventIdentifier = foundation::repairedUtf8(uid);
  e.calendarItemIdentifier = source.href;
  e.title = text(icalcomponent_get_summary(c));
  if (source.calendar) e.calendar = *source.calendar;
  e.location = text(icalcomponent_get_location(c));
  e.notes = text(icalcomponent_get_description(c));
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_URL_PROPERTY))
    e.URL = text(icalproperty_get_url(p));
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_TRANSP_PROPERTY)) {
    icalproperty_transp t = icalproperty_get_transp(p);
    if (t == ICAL_TRANSP_TRANSPARENT || t == ICAL_TRANSP_TRANSPARENTNOCONFLICT)
      e.availability = EventAvailabilityFree;
  }
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ORGANIZER_PROPERTY)) {
    Participant org = participantOf(p, source);
    org.participantType = ParticipantTypePerson;
    org.participantStatus = ParticipantStatusUnknown;
    e.organizer = org;
  }
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ATTENDEE_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_ATTENDEE_PROPERTY))
    e.attendees.push_back(participantOf(p, source));
  return e;
}

// Start, end and kind of one VEVENT's own times. The end falls back on DURATION, then on one day
// for a date and on the start for a date-time, as iCalendar has it.
struct Times {
  Date start = 0;
  Date end = 0;
  bool isAllDay = false;
  icaltimetype localStart{};
  TimeFrame frame;
};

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
  std::optional<Date> end;
  if (icalproperty* dtend = icalcomponent_get_first_property(c, ICAL_DTEND_PROPERTY)) {
    end = propertyDate(dtend, anchor);
  } else if (icalproperty* dur = icalcomponent_get_first_property(c, ICAL_DURATION_PROPERTY)) {
    icaldurationtype d = icalproperty_get_duration(dur);
    if (!icaldurationtype_is_bad_duration(d)) end = t.start + icaldurationtype_as_int(d);
  }
  if (!end) end = t.isAllDay ? t.start + kDay : t.start;
  t.end = std::max(*end, t.start);
  return t;
}

bool overlaps(Date s, Date e, Date start, Date end) {
  // A zero-length occurrence counts when it falls inside the window.
  return s < end && (e > start || (e == s && s >= start));
}

void emit(const Event& base, Date s, Date e, bool allDay, std::vector<Event>& out) {
  Event occurrence = base;
  occurrence.startDate = s;
  occurrence.endDate = e;
  occurrence.isAllDay = allDay;
  out.push_back(std::move(occurrence));
}

// The starts of a series within reach of the window, DTSTART included.
std::vector<Date> seriesStarts(icalcomponent* master, const Times& t, icalcomponent* anchor,
                               Date start, Date end, size_t& stepsLeft) {
  std::vector<Date> starts{t.start};
  Date duration = t.end - t.start;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rule = icalproperty_get_rrule(p);
    if (rule.freq == ICAL_NO_RECURRENCE) continue;
    std::unique_ptr<icalrecur_iterator, decltype(&icalrecur_iterator_free)> it(
        icalrecur_iterator_new(rule, t.localStart), icalrecur_iterator_free);
    if (!it) continue;
    // Skip ahead to a little before the window; two days of margin cover any zone offset and
    // daylight-saving step. A rule with a count has to be walked from its start, and so does one
    // with an interval: libical's skip restarts the interval at the new start.
    Date from = start - duration - 2 * kDay;
    if (rule.count == 0 && rule.interval <= 1 && from > t.start)
      icalrecur_iterator_set_start(it.get(), fromDate(from, t.frame, t.isAllDay));
    size_t kept = 0;
    for (; stepsLeft > 0; --stepsLeft) {
      icaltimetype next = icalrecur_iterator_next(it.get());
      if (icaltime_is_null_time(next)) break;
      next.is_date = t.localStart.is_date;
      std::optional<Date> s = toDate(next, t.frame);
      if (!s) break;
      if (*s >= end) break;
      if (*s + duration < start) continue;
      starts.push_back(*s);
      if (++kept >= kMaxOccurrencesPerSeries) break;
    }
  }
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY))
    if (std::optional<Date> s = propertyDate(p, anchor)) starts.push_back(*s);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

struct Exclusions {
  std::vector<Date> moments;
  std::vector<int> days;  // year * 10000 + month * 100 + day, for date-valued EXDATEs
};

bool excluded(const Exclusions& ex, Date s, const Times& t) {
  if (std::find(ex.moments.begin(), ex.moments.end(), s) != ex.moments.end()) return true;
  if (ex.days.empty()) return false;
  icaltimetype local = fromDate(s, t.frame, false);
  int key = local.year * 10000 + local.month * 100 + local.day;
  return std::find(ex.days.begin(), ex.days.end(), key) != ex.days.end();
}

Exclusions exclusionsOf(icalcomponent* master, icalcomponent* anchor) {
  Exclusions ex;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
    icaltimetype v = timeValue(p);
    if (icaltime_is_null_time(v)) continue;
    if (v.is_date) {
      ex.days.push_back(v.year * 10000 + v.month * 100 + v.day);
    } else if (std::optional<Date> d = toDate(v, frameOf(p, v, anchor))) {
      ex.moments.push_back(*d);
    }
  }
  return ex;
}

void appendEvents(icalcomponent* vcalendar, const ItemSource& source, Date start, Date end,
                  size_t& stepsLeft, std::vector<Event>& out) {
  struct Series {
    icalcomponent* master = nullptr;
    std::vector<std::pair<Date, icalcomponent*>> overrides;  // by RECURRENCE-ID
  };
  std::map<std::string, Series> byUid;
  std::vector<icalcomponent*> loose;  // VEVENTs without a UID stand alone
  for (icalcomponent* c = icalcomponent_get_first_component(vcalendar, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(vcalendar, ICAL_VEVENT_COMPONENT)) {
    const char* uid = icalcomponent_get_uid(c);
    icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
    if (!uid || !*uid) {
      loose.push_back(c);
    } else if (!rid) {
      Series& s = byUid[uid];
      if (!s.master) s.master = c;
    } else if (std::optional<Date> d = propertyDate(rid, vcalendar)) {
      byUid[uid].overrides.emplace_back(*d, c);
    }
  }

  auto single = [&](icalcomponent* c) {
    std::optional<Times> t = timesOf(c, vcalendar);
    if (t && overlaps(t->start, t->end, start, end))
      emit(describe(c, source), t->start, t->end, t->isAllDay, out);
  };
  for (icalcomponent* c : loose) single(c);

  for (auto& [uid, series] : byUid) {
    Exclusions ex;
    std::optional<Times> t;
    if (series.master) {
      ex = exclusionsOf(series.master, vcalendar);
      t = timesOf(series.master, vcalendar);
    }
    // An override stands on its own times, so one moved into the window shows even when its
    // original occurrence lies outside, and one moved out is gone.
    for (auto& [rid, c] : series.overrides) {
      if (t && excluded(ex, rid, *t)) continue;
      single(c);
    }
    if (!t) continue;
    bool repeats = icalcomponent_get_first_property(series.master, ICAL_RRULE_PROPERTY) ||
                   icalcomponent_get_first_property(series.master, ICAL_RDATE_PROPERTY);
    std::vector<Date> starts =
        repeats ? seriesStarts(series.master, *t, vcalendar, start, end, stepsLeft) : std::vector<Date>{t->start};
    std::optional<Event> base;
    Date duration = t->end - t->start;
    for (Date s : starts) {
      if (!overlaps(s, s + duration, start, end)) continue;
      if (repeats && excluded(ex, s, *t)) continue;
      bool replaced = std::any_of(series.overrides.begin(), series.overrides.end(),
                                  [&](const auto& o) { return o.first == s; });
      if (replaced) continue;
      if (!base) base = describe(series.master, source);
      emit(*base, s, s + duration, t->isAllDay, out);
    }
  }
}

}  // namespace

std::string addressKey(std::string_view a) {
  if (startsWithNoCase(a, "mailto:")) a.remove_prefix(7);
  std::string key(a);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

void appendOccurrences(const std::string& icsText, const ItemSource& source, Date start, Date end,
                       std::vector<Event>& out) {
  if (!(end > start) || QuickLook::clearlyOutside(icsText, start, end) || !nestingWithinLimit(icsText))
    return;
  ComponentPtr root(icalparser_parse_string(icsText.c_str()));
  if (!root) return;
  size_t stepsLeft = kMaxRecurrenceStepsPerItem;
  switch (icalcomponent_isa(root.get())) {
    case ICAL_VCALENDAR_COMPONENT:
      appendEvents(root.get(), source, start, end, stepsLeft, out);
      break;
    case ICAL_XROOT_COMPONENT:
      for (icalcomponent* c = icalcomponent_get_first_component(root.get(), ICAL_VCALENDAR_COMPONENT);
           c; c = icalcomponent_get_next_component(root.get(), ICAL_VCALENDAR_COMPONENT))
        appendEvents(c, source, start, end, stepsLeft, out);
      break;
    default:
      break;
  }
}

namespace {

// iCalendar text values carry line breaks as "\n" escapes; a bare carriage return would end the
// content line, so every break becomes a line feed first.
std::string lineFeeds(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] != '\0') {
      out += s[i];
    }
  }
  return out;
}

icaltimetype utcTime(Date d) {
  return icaltime_from_timet_with_zone(static_cast<std::time_t>(std::floor(d)), 0,
                                       icaltimezone_get_utc_timezone());
}

}  // namespace

std::string icsForNewEvent(const Event& event, const std::string& uid, Date now) {
  ComponentPtr cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  icalcomponent_add_property(cal.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(cal.get(), icalproperty_new_prodid("-//Quorvane//dunmere//EN"));
  icalcomponent* ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  icalcomponent_add_property(ev, icalproperty_new_uid(uid.c_str()));
  icalcomponent_add_property(ev, icalproperty_new_dtstamp(utcTime(now)));
  if (event.startDate) icalcomponent_add_property(ev, icalproperty_new_dtstart(utcTime(*event.startDate)));
  if (event.endDate) icalcomponent_add_property(ev, icalproperty_new_dtend(utcTime(*event.endDate)));
  icalcomponent_add_property(ev, icalproperty_new_summary(lineFeeds(event.title.value_or("")).c_str()));
  if (event.notes)
    icalcomponent_add_property(ev, icalproperty_new_description(lineFeeds(*event.notes).c_str()));
  if (event.URL) icalcomponent_add_property(ev, icalproperty_new_url(event.URL->c_str()));
  icalcomponent_add_component(cal.get(), ev);
  char* s = icalcomponent_as_ical_string_r(cal.get());
  std::string out = s ? s : "";
  free(s);
  return out;
}

}  // namespace calendar
