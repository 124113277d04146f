// The Evolution Data Server store, built as a module of its own (see eds_event_store.h). All
// calls to EDS run on the caller's thread with the sync API; no GLib main loop is needed.
#include "calendar/eds_event_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include <libecal/libecal.h>

#include "calendar/glib_ptr.h"
#include "calendar/ical_edges.h"
#include "calendar/ical_events.h"
#include "calendar/store_rules.h"
#include "calendar/vdir_event_store.h"

namespace calendar {
namespace {

// Zero asks EDS to wait for the backend to be online and never returns for a local calendar; any
// other wait is waited in full. This value connects at once.
constexpr guint32 kConnectAtOnce = static_cast<guint32>(-1);
// EDS waits minutes on a service that does not answer; a store operation gives up far sooner,
// and still far beyond what a working service takes.
constexpr auto kOperationLimit = std::chrono::seconds(30);

// Cancels the EDS calls of one store operation that outlast the limit: a hung service then gives
// a failure rather than a hang.
class Deadline {
 public:
  Deadline()
      : cancellable_(g_cancellable_new()),
        timer_([cancellable = cancellable_.get()](std::stop_token stop) {
          std::mutex m;
          std::unique_lock lock(m);
          std::condition_variable_any wake;
          if (!wake.wait_for(lock, stop, kOperationLimit, [] { return false; }))
            if (!stop.stop_requested()) g_cancellable_cancel(cancellable);
        }) {}
  GCancellable* get() const { return cancellable_.get(); }

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::jthread timer_;  // stopped and joined before the cancellable goes
};

std::string utf8(const char* text) {
  GCharPtr valid(g_utf8_make_valid(text, -1));
  return valid.get();
}

Date now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The TZIDs a component's times name, each once.
std::vector<std::string> tzidsIn(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = text.find(";TZID="); at != std::string_view::npos;
       at = text.find(";TZID=", at + 1)) {
    size_t from = at + 6, to = from;
    if (to < text.size() && text[to] == '"') {
      to = text.find('"', ++from);
    } else {
      while (to < text.size() && text[to] != ':' && text[to] != ';' && text[to] != '\r' &&
             text[to] != '\n')
        ++to;
    }
    if (to == std::string_view::npos || to == from) continue;
    std::string tzid(text.substr(from, to - from));
    if (std::find(out.begin(), out.end(), tzid) == out.end()) out.push_back(std::move(tzid));
  }
  return out;
}

// EDS parses what it is sent with libical, which trims the spaces and tabs at the edges of every
// value, and stores that: they go along in a parameter of the property, which EDS keeps, and the
// reader takes them back from it.
void keepEdges(ICalComponent* vevent, ICalPropertyKind kind,
               const std::optional<std::string>& text) {
  std::string edges = text ? ical::edgesOf(*text) : "";
  if (edges.empty()) return;
  GObjectPtr<ICalProperty> p(i_cal_component_get_first_property(vevent, kind));
  if (p) i_cal_property_set_parameter_from_string(p.get(), ical::kEdgesParameter, edges.c_str());
}

class EdsEventStore final : public EventStore {
 public:
  EdsEventStore(GObjectPtr<ESourceRegistry> registry, std::vector<std::string> myAddresses)
      : registry_(std::move(registry)), myAddresses_(std::move(myAddresses)) {}

  int authorizationStatusForEntityType(EntityType) override {
    Deadline deadline;
    for (const Source& source : enabledCalendars())
      if (connection(source, deadline)) return AuthorizationStatusFullAccess;
    return AuthorizationStatusRestricted;
  }

  void requestFullAccessToEvents(AccessCompletion completion) override {
    answer(std::move(completion));
  }

  void requestAccessToEntityType(EntityType, AccessCompletion completion) override {
    answer(std::move(completion));
  }

  Predicate predicateForEvents(Date startDate, Date endDate) const override {
    return boundedPredicate(startDate, endDate);
  }

  std::vector<Event> eventsMatchingPredicate(const Predicate& predicate) override {
    std::vector<Event> out;
    if (!std::isfinite(predicate.startDate) || !(predicate.endDate > predicate.startDate))
      return out;
    Deadline deadline;
    for (const Source& source : enabledCalendars()) {
      Connection* c = connection(source, deadline);
      if (c) listCalendar(*c, source.calendar, predicate, deadline, out);
    }
    sortInQueryOrder(out);
    return out;
  }

  std::optional<Calendar> defaultCalendarForNewEvents() override {
    GObjectPtr<ESource> source(e_source_registry_ref_default_calendar(registry_.get()));
    if (!source || !e_source_registry_check_enabled(registry_.get(), source.get()) ||
        !e_source_has_extension(source.get(), E_SOURCE_EXTENSION_CALENDAR))
      return std::nullopt;
    return calendarOf(source.get());
  }

  bool saveEvent(Event& event, Span, bool, Error* error) override {
    if (!savable(event, error)) return false;
    const Calendar& cal = *event.calendar;
    GObjectPtr<ESource> found(
        e_source_registry_ref_source(registry_.get(), cal.calendarIdentifier.c_str()));
    if (!found)
      return fail(error, 6, "The calendar \u201C" + cal.title + "\u201D could not be found.");
    Deadline deadline;
    Connection* c = connection(Source{std::move(found), cal}, deadline);
    if (!c) return fail(error, 1, "The calendar \u201C" + cal.title + "\u201D cannot be reached.");

    GCharPtr uid(e_util_generate_uid());
    GObjectPtr<ICalComponent> vcalendar(
        i_cal_component_new_from_string(icsForNewEvent(event, uid.get(), now()).c_str()));
    GObjectPtr<ICalComponent> vevent(
        vcalendar ? i_cal_component_get_first_component(vcalendar.get(), I_CAL_VEVENT_COMPONENT)
                  : nullptr);
    if (!vevent) return fail(error, 8, "The event could not be written.");
    keepEdges(vevent.get(), I_CAL_SUMMARY_PROPERTY, event.title);
    keepEdges(vevent.get(), I_CAL_DESCRIPTION_PROPERTY, event.notes);
    GCharPtr savedUid;
    GErrorPtr failure;
    if (!e_cal_client_create_object_sync(c->client.get(), vevent.get(), E_CAL_OPERATION_FLAG_NONE,
                                         OutPtr(savedUid), deadline.get(), OutPtr(failure)))
      return fail(error, failure ? failure->code : 8,
                  failure ? utf8(failure->message) : "The event could not be saved.");
    event.eventIdentifier = utf8(savedUid ? savedUid.get() : uid.get());
    event.calendarItemIdentifier = *event.eventIdentifier;
    return true;
  }

 private:
  struct Source {
    GObjectPtr<ESource> source;
    Calendar calendar;
  };
  struct Connection {
    GObjectPtr<ECalClient> client;
    std::vector<std::string> myAddresses;      // the store's, and the calendar's own
    std::map<std::string, std::string> zones;  // VTIMEZONE texts by TZID
  };

  static Calendar calendarOf(ESource* source) {
    const char* name = e_source_get_display_name(source);
    return Calendar{e_source_get_uid(source), utf8(name ? name : "")};
  }

  // Enabled calendar sources by title, then identifier, so the order does not hang on the
  // registry's.
  std::vector<Source> enabledCalendars() const {
    std::vector<Source> out;
    GObjectList list(e_source_registry_list_enabled(registry_.get(), E_SOURCE_EXTENSION_CALENDAR));
    for (GList* l = list.get(); l; l = l->next) {
      auto* source = static_cast<ESource*>(l->data);
      out.push_back(Source{GObjectPtr<ESource>(static_cast<ESource*>(g_object_ref(source))),
                           calendarOf(source)});
    }
    std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) {
      if (a.calendar.title != b.calendar.title) return a.calendar.title < b.calendar.title;
      return a.calendar.calendarIdentifier < b.calendar.calendarIdentifier;
    });
    return out;
  }

  // The client of a calendar, connected once per run; none when its backend cannot be reached.
  Connection* connection(const Source& source, const Deadline& deadline) {
    auto [it, added] = connections_.try_emplace(source.calendar.calendarIdentifier);
    if (!added) return it->second.client ? &it->second : nullptr;
    GErrorPtr failure;
    EClient* client =
        e_cal_client_connect_sync(source.source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                  kConnectAtOnce, deadline.get(), OutPtr(failure));
    if (!client) return nullptr;
    Connection& c = it->second;
    c.client.reset(E_CAL_CLIENT(client));
    c.myAddresses = myAddresses_;
    GCharPtr address;
    if (e_client_get_backend_property_sync(client, E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS,
                                           OutPtr(address), deadline.get(), nullptr) &&
        address && *address.get())
      c.myAddresses.push_back(addressKey(address.get()));
    return &c;
  }

  // The calendar's components as EDS stores them (masters, overrides, the zones they name), each
  // series read by the same engine as a vdir file: EDS's own expansion and its conversion of
  // local times differ from it on zones with odd offsets, times the clocks skip or repeat,
  // monthly rules and RDATEs of dates.
  void listCalendar(Connection& c, const Calendar& calendar, const Predicate& predicate,
                    const Deadline& deadline, std::vector<Event>& out) {
    GSList* components = nullptr;
    GErrorPtr failure;
    if (!e_cal_client_get_object_list_sync(c.client.get(), "#t", &components, deadline.get(),
                                           OutPtr(failure)))
      return;
    std::map<std::string, std::string> byUid;  // the text of each series' components
    for (GSList* l = components; l; l = l->next) {
      auto* component = static_cast<ICalComponent*>(l->data);
      const char* uid = i_cal_component_get_uid(component);
      GCharPtr text(i_cal_component_as_ical_string(component));
      if (text) byUid[uid ? uid : ""] += text.get();
    }
    g_slist_free_full(components, g_object_unref);
    ItemSource source{&calendar, "", &c.myAddresses};
    for (const auto& [uid, text] : byUid) {
      std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
      for (const std::string& tzid : tzidsIn(text)) ics += zoneText(c, tzid, deadline);
      ics += text;
      ics += "END:VCALENDAR\r\n";
      source.href = uid;
      appendOccurrences(ics, source, predicate.startDate, predicate.endDate, out);
    }
  }

  // The VTIMEZONE EDS holds for a TZID (the calendar's own, or one it knows by name), fetched
  // once per calendar; "" when it has none, and the reader then knows the name or reads the
  // times as floating.
  const std::string& zoneText(Connection& c, const std::string& tzid, const Deadline& deadline) {
    auto [it, added] = c.zones.try_emplace(tzid);
    if (!added) return it->second;
    ICalTimezone* zone = nullptr;
    GErrorPtr failure;
    if (e_cal_client_get_timezone_sync(c.client.get(), tzid.c_str(), &zone, deadline.get(),
                                       OutPtr(failure)) &&
        zone) {
      GObjectPtr<ICalComponent> component(i_cal_timezone_get_component(zone));
      GCharPtr text(component ? i_cal_component_as_ical_string(component.get()) : nullptr);
      if (text) it->second = text.get();
    }
    return it->second;
  }

  // EDS asks nobody: the answer is whether its calendars are reachable, given on a thread of
  // its own as a prompt's answer would be.
  void answer(AccessCompletion completion) {
    bool granted =
        authorizationStatusForEntityType(EntityTypeEvent) == AuthorizationStatusFullAccess;
    std::thread([completion = std::move(completion), granted] {
      completion(granted, nullptr);
    }).detach();
  }

  GObjectPtr<ESourceRegistry> registry_;
  std::vector<std::string> myAddresses_;
  std::map<std::string, Connection> connections_;  // by source identifier
};

}  // namespace

extern "C" EventStore* quorvaneOpenEdsEventStore() {
  GErrorPtr failure;
  GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, OutPtr(failure)));
  // Without a registry on the bus this still succeeds, with no sources at all.
  if (!registry) return nullptr;
  GObjectList enabled(e_source_registry_list_enabled(registry.get(), E_SOURCE_EXTENSION_CALENDAR));
  if (!enabled) return nullptr;
  VdirEventStore settings(VdirEventStore::defaultRoot());
  return new EdsEventStore(std::move(registry), settings.myAddresses());
}

}  // namespace calendar
