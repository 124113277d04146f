#include "calendar/ical_overrides.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "calendar/ical_properties.h"
#include "calendar/ical_recurrence.h"

namespace calendar::ical {
namespace {

bool overlaps(Date s, Date e, Date start, Date end) {
  // A zero-length occurrence counts when it falls inside the window.
  return s < end && (e > start || (e == s && s >= start));
}

bool isThisAndFuture(icalproperty* recurrenceId) {
  icalparameter* range = icalproperty_get_first_parameter(recurrenceId, ICAL_RANGE_PARAMETER);
  return range && icalparameter_get_range(range) == ICAL_RANGE_THISANDFUTURE;
}

struct Override {
  Date recurrenceId = 0;
  size_t component = 0;
  icalcomponent* c = nullptr;
  bool thisAndFuture = false;
  Date shift = 0;  // of the later occurrences it moves, for THISANDFUTURE
  Length length;
  TimeFrame frame;
};

struct Series {
  std::optional<size_t> master;
  icalcomponent* masterComponent = nullptr;
  std::vector<Override> overrides;
};

// What one pass over a VCALENDAR finds: its series by UID, the series of events without a UID
// (real files lack it, though iCalendar requires it: each is one series of its own, known by its
// place in the file), and the overrides without a UID, which stand alone.
struct Gathered {
  std::map<std::string, Series> byUid;
  std::vector<Series> unnamed;
  std::vector<std::pair<icalcomponent*, size_t>> alone;
};

Gathered gather(icalcomponent* vcalendar, size_t first) {
  Gathered g;
  size_t index = first;
  for (icalcomponent* c = icalcomponent_get_first_component(vcalendar, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(vcalendar, ICAL_VEVENT_COMPONENT), ++index) {
    const char* uid = icalcomponent_get_uid(c);
    icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
    if (!uid || !*uid) {
      if (rid) {
        g.alone.emplace_back(c, index);
      } else {
        g.unnamed.push_back(Series{index, c, {}});
      }
    } else if (!rid) {
      Series& s = g.byUid[uid];
      if (!s.master) {
        s.master = index;
        s.masterComponent = c;
      }
    } else if (std::optional<Date> d = propertyDate(rid, vcalendar)) {
      Override o{.recurrenceId = *d,
                 .component = index,
                 .c = c,
                 .thisAndFuture = isThisAndFuture(rid),
                 .shift = 0,
                 .length = {},
                 .frame = {}};
      if (o.thisAndFuture) {
        std::optional<Times> t = timesOf(c, vcalendar);
        if (!t) continue;
        o.shift = t->start - *d;
        o.length = t->length;
        o.frame = t->frame;
      }
      g.byUid[uid].overrides.push_back(o);
    }
  }
  return g;
}

// What expanding one series needs besides its master.
struct Window {
  icalcomponent* vcalendar;
  Date start;
  Date end;
  size_t& stepsLeft;
  std::vector<Found>& found;

  void addSingle(icalcomponent* c, size_t index) const {
    std::optional<Times> t = timesOf(c, vcalendar);
    if (t && overlaps(t->start, t->end, start, end))
      found.push_back(Found{index, t->start, t->end, t->isAllDay});
  }
};

// The master's occurrences that no override replaces; a THISANDFUTURE override also stands for
// every later occurrence: its text, its length, and its move applied to their starts. The latest
// one before an occurrence holds for it.
void expandMaster(const Series& series, const Times& t, const Exclusions& ex, const Window& w) {
  std::vector<const Override*> ranges;
  Date reach = 0;
  for (const Override& o : series.overrides) {
    if (!o.thisAndFuture) continue;
    ranges.push_back(&o);
    reach = std::max(reach, std::fabs(o.shift));
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const Override* a, const Override* b) { return a->recurrenceId < b->recurrenceId; });
  bool repeats = icalcomponent_get_first_property(series.masterComponent, ICAL_RRULE_PROPERTY) ||
                 icalcomponent_get_first_property(series.masterComponent, ICAL_RDATE_PROPERTY);
  std::vector<TimeSpan> spans =
      repeats ? seriesSpans(series.masterComponent, t, w.vcalendar,
                            w.start - t.length.atMost() - reach, w.end + reach, w.stepsLeft)
              : std::vector<TimeSpan>{TimeSpan{t.start, t.end}};
  std::vector<Date> replaced;
  for (const Override& o : series.overrides) replaced.push_back(o.recurrenceId);
  std::sort(replaced.begin(), replaced.end());
  for (const TimeSpan& span : spans) {
    if (repeats && excluded(ex, span.start, t)) continue;
    if (std::binary_search(replaced.begin(), replaced.end(), span.start)) continue;
    Found f{*series.master, span.start, span.end, t.isAllDay};
    auto later = std::upper_bound(ranges.begin(), ranges.end(), span.start,
                                  [](Date s, const Override* o) { return s < o->recurrenceId; });
    if (later != ranges.begin()) {
      const Override& o = **std::prev(later);
      Date moved = span.start + o.shift;
      f = Found{o.component, moved, o.length.endAfter(moved, o.frame), t.isAllDay};
    }
    if (overlaps(f.start, f.end, w.start, w.end)) w.found.push_back(f);
  }
}

void expandSeries(const Series& series, const Window& w) {
  Exclusions ex;
  std::optional<Times> t;
  if (series.master) {
    ex = exclusionsOf(series.masterComponent, w.vcalendar);
    t = timesOf(series.masterComponent, w.vcalendar);
  }
  // An override stands on its own times, so one moved into the window shows even when its
  // original occurrence lies outside, and one moved out is gone.
  for (const Override& o : series.overrides) {
    if (t && excluded(ex, o.recurrenceId, *t)) continue;
    w.addSingle(o.c, o.component);
  }
  if (t) expandMaster(series, *t, ex, w);
}

}  // namespace

void findOccurrences(icalcomponent* vcalendar, size_t first, Date start, Date end,
                     size_t& stepsLeft, std::vector<Found>& found) {
  Gathered g = gather(vcalendar, first);
  Window w{vcalendar, start, end, stepsLeft, found};
  for (auto [c, index] : g.alone) w.addSingle(c, index);
  for (const Series& series : g.unnamed) expandSeries(series, w);
  for (const auto& [uid, series] : g.byUid) expandSeries(series, w);
}

}  // namespace calendar::ical
