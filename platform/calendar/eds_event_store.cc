// The Evolution Data Server store, built as a module of its own (see eds_event_store.h). All
// calls to EDS run on the caller's thread with the sync API; no GLib main loop is needed.
#include "calendar/eds_event_store.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include <libecal/libecal.h>

#include "calendar/glib_ptr.h"
#include "calendar/ical_events.h"
#include "calendar/store_rules.h"
#include "calendar/vdir_event_store.h"

namespace calendar {
namespace {

// EDS picks instances as if the window were in the calendar's wall-clock time, hours off for a
// zone far from UTC; it is asked for two more days on each side and its instances are filtered
// on their own times.
constexpr Date kWindowMargin = 2 * 86400;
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

std::optional<std::string> optionalText(const char* text) {
  if (!text) return std::nullopt;
  return utf8(text);
}

Date now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The zone in which floating times (all-day dates among them) are read, as the C library reads
// them: TZ, else the link of /etc/localtime; UTC when neither names a zone libical knows.
ICalTimezone* localZone() {
  std::string name;
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    name = tz[0] == ':' ? tz + 1 : tz;
  } else {
    char link[PATH_MAX];
    ssize_t n = ::readlink("/etc/localtime", link, sizeof link - 1);
    std::string path(link, n > 0 ? static_cast<size_t>(n) : 0);
    if (size_t at = path.find("zoneinfo/"); at != std::string::npos) name = path.substr(at + 9);
  }
  ICalTimezone* zone = name.empty() ? nullptr : i_cal_timezone_get_builtin_timezone(name.c_str());
  return zone ? zone : i_cal_timezone_get_utc_timezone();
}

// The first property of a kind and the first parameter of a kind, owned.
GObjectPtr<ICalProperty> firstProperty(ICalComponent* c, ICalPropertyKind kind) {
  return GObjectPtr<ICalProperty>(i_cal_component_get_first_property(c, kind));
}

GObjectPtr<ICalParameter> firstParameter(ICalProperty* p, ICalParameterKind kind) {
  return GObjectPtr<ICalParameter>(i_cal_property_get_first_parameter(p, kind));
}

ParticipantType typeOf(ICalProperty* p) {
  GObjectPtr<ICalParameter> param = firstParameter(p, I_CAL_CUTYPE_PARAMETER);
  if (!param) return ParticipantTypePerson;  // the iCalendar default is an individual
  switch (i_cal_parameter_get_cutype(param.get())) {
    case I_CAL_CUTYPE_INDIVIDUAL:
      return ParticipantTypePerson;
    case I_CAL_CUTYPE_GROUP:
      return ParticipantTypeGroup;
    case I_CAL_CUTYPE_ROOM:
      return ParticipantTypeRoom;
    case I_CAL_CUTYPE_RESOURCE:
      return ParticipantTypeResource;
    default:
      return ParticipantTypeUnknown;
  }
}

ParticipantStatus statusOf(ICalProperty* p) {
  GObjectPtr<ICalParameter> param = firstParameter(p, I_CAL_PARTSTAT_PARAMETER);
  if (!param) return ParticipantStatusUnknown;
  switch (i_cal_parameter_get_partstat(param.get())) {
    case I_CAL_PARTSTAT_NEEDSACTION:
      return ParticipantStatusPending;
    case I_CAL_PARTSTAT_ACCEPTED:
      return ParticipantStatusAccepted;
    case I_CAL_PARTSTAT_DECLINED:
      return ParticipantStatusDeclined;
    case I_CAL_PARTSTAT_TENTATIVE:
      return ParticipantStatusTentative;
    case I_CAL_PARTSTAT_DELEGATED:
      return ParticipantStatusDelegated;
    case I_CAL_PARTSTAT_COMPLETED:
      return ParticipantStatusCompleted;
    case I_CAL_PARTSTAT_INPROCESS:
      return ParticipantStatusInProcess;
    default:
      return ParticipantStatusUnknown;
  }
}

Participant participantOf(ICalProperty* p, const char* address,
                          const std::vector<std::string>& myAddresses) {
  Participant who;
  if (GObjectPtr<ICalParameter> cn = firstParameter(p, I_CAL_CN_PARAMETER))
    who.name = optionalText(i_cal_parameter_get_cn(cn.get()));
  who.URL = address ? utf8(address) : "";
  if (!who.URL.empty()) {
    std::string key = addressKey(who.URL);
    who.isCurrentUser = std::find(myAddresses.begin(), myAddresses.end(), key) != myAddresses.end();
  }
  return who;
}

// Everything about an occurrence but its times, from the component EDS gives for it.
Event describe(ICalComponent* c, const Calendar& calendar, const std::vector<std::string>& mine) {
  Event e;
  if (const char* uid = i_cal_component_get_uid(c); uid && *uid) e.eventIdentifier = utf8(uid);
  e.calendarItemIdentifier = e.eventIdentifier.value_or("");
  e.title = optionalText(i_cal_component_get_summary(c));
  e.calendar = calendar;
  e.location = optionalText(i_cal_component_get_location(c));
  e.notes = optionalText(i_cal_component_get_description(c));
  if (GObjectPtr<ICalProperty> p = firstProperty(c, I_CAL_URL_PROPERTY))
    e.URL = optionalText(i_cal_property_get_url(p.get()));
  if (GObjectPtr<ICalProperty> p = firstProperty(c, I_CAL_TRANSP_PROPERTY)) {
    ICalPropertyTransp t = i_cal_property_get_transp(p.get());
    if (t == I_CAL_TRANSP_TRANSPARENT || t == I_CAL_TRANSP_TRANSPARENTNOCONFLICT)
      e.availability = EventAvailabilityFree;
  }
  if (GObjectPtr<ICalProperty> p = firstProperty(c, I_CAL_ORGANIZER_PROPERTY)) {
    e.organizer = participantOf(p.get(), i_cal_property_get_organizer(p.get()), mine);
    e.organizer->participantType = ParticipantTypePerson;
  }
  for (GObjectPtr<ICalProperty> p = firstProperty(c, I_CAL_ATTENDEE_PROPERTY); p;
       p.reset(i_cal_component_get_next_property(c, I_CAL_ATTENDEE_PROPERTY))) {
    Participant who = participantOf(p.get(), i_cal_property_get_attendee(p.get()), mine);
    who.participantType = typeOf(p.get());
    who.participantStatus = statusOf(p.get());
    e.attendees.push_back(std::move(who));
  }
  return e;
}

// A moment of an instance: in its own zone, or, floating, in the local one.
Date momentOf(ICalTime* t, ICalTimezone* local) {
  ICalTimezone* zone = i_cal_time_get_timezone(t);
  return static_cast<Date>(i_cal_time_as_timet_with_zone(t, zone ? zone : local));
}

bool overlaps(Date s, Date e, Date start, Date end) {
  // A zero-length occurrence counts when it falls inside the window.
  return s < end && (e > start || (e == s && s >= start));
}

struct Listing {
  const Calendar* calendar;
  const std::vector<std::string>* myAddresses;
  ICalTimezone* local;
  Date start, end;
  std::vector<Event>* out;
};

gboolean addInstance(ICalComponent* c, ICalTime* instanceStart, ICalTime* instanceEnd,
                     gpointer data, GCancellable*, GError**) {
  const Listing& l = *static_cast<const Listing*>(data);
  Date s = momentOf(instanceStart, l.local);
  Date e = std::max(s, instanceEnd ? momentOf(instanceEnd, l.local) : s);
  if (overlaps(s, e, l.start, l.end)) {
    Event occurrence = describe(c, *l.calendar, *l.myAddresses);
    occurrence.startDate = s;
    occurrence.endDate = e;
    occurrence.isAllDay = i_cal_time_is_date(instanceStart);
    l.out->push_back(std::move(occurrence));
  }
  return TRUE;
}

class EdsEventStore final : public EventStore {
 public:
  EdsEventStore(GObjectPtr<ESourceRegistry> registry, std::vector<std::string> myAddresses)
      : registry_(std::move(registry)), myAddresses_(std::move(myAddresses)), local_(localZone()) {}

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
      if (!c) continue;
      Listing listing{&source.calendar,    &c->myAddresses,   local_,
                      predicate.startDate, predicate.endDate, &out};
      e_cal_client_generate_instances_sync(
          c->client.get(), static_cast<time_t>(std::floor(predicate.startDate - kWindowMargin)),
          static_cast<time_t>(std::ceil(predicate.endDate + kWindowMargin)), deadline.get(),
          addInstance, &listing);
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
    std::vector<std::string> myAddresses;  // the store's, and the calendar's own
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
    e_cal_client_set_default_timezone(c.client.get(), local_);
    c.myAddresses = myAddresses_;
    GCharPtr address;
    if (e_client_get_backend_property_sync(client, E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS,
                                           OutPtr(address), deadline.get(), nullptr) &&
        address && *address.get())
      c.myAddresses.push_back(addressKey(address.get()));
    return &c;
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
  ICalTimezone* local_;                            // libical's own, never freed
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
