/*
 * Runs a private D-Bus session bus with the Evolution Data Server registry and, if wanted, its
 * calendar factory, all kept under one home directory, and fills it with calendars and events for
 * tests. The constructor sets the environment, then starts bus, registry and factory in that
 * order, each only after the one before has its name on the bus; ok_ records whether the whole
 * chain came up. The calendar methods open a fresh registry client per call and find the private
 * bus through that same environment.
 */
#include "headless_eds.h"

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <libecal/libecal.h>

#include "calendar/glib_ptr.h"

namespace calendar::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: the machine running the tests may be busy; the services come up in well under a
// second when it is not.
constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kStopDeadline = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(20);

const char* const kRegistryName = "org.gnome.evolution.dataserver.Sources5";
const char* const kCalendarName = "org.gnome.evolution.dataserver.Calendar8";
const char* const kLibexec = "/usr/libexec/";

// Asks the service to end and waits up to kStopDeadline before letting go of it. The pointer is
// null afterwards, so a second stop does nothing and startFactory can launch a new process.
void stop(std::unique_ptr<testing_support::ChildProcess>& service) {
  if (!service) return;
  service->signal(SIGTERM);
  service->wait(kStopDeadline);
  service.reset();
}

GObjectPtr<ESourceRegistry> openRegistry() {
  GErrorPtr error;
  return GObjectPtr<ESourceRegistry>(e_source_registry_new_sync(nullptr, OutPtr(error)));
}

GObjectPtr<ECalClient> connect(ESourceRegistry* registry, const std::string& uid) {
  GObjectPtr<ESource> source(e_source_registry_ref_source(registry, uid.c_str()));
  if (!source) return nullptr;
  GErrorPtr error;
  // The wait argument of -1 tells the call not to wait for the backend to reach its connected
  // state.
  EClient* client = e_cal_client_connect_sync(source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                              static_cast<guint32>(-1), nullptr, OutPtr(error));
  return GObjectPtr<ECalClient>(client ? E_CAL_CLIENT(client) : nullptr);
}

}  // namespace

// The environment is that of the whole test process, so clients opened in it reach this bus as
// well as the child services do. A step that fails leaves ok_ false and the later services
// unstarted, since each step is guarded by ok_.
HeadlessEds::HeadlessEds(bool withFactory) {
  // Set before the bus starts: everything started later takes this environment.
  std::string run = home_ + "/run";
  for (const char* dir : {"/run", "/.config", "/.local/share", "/.cache"})
    fs::create_directories(home_ + dir);
  ::chmod(run.c_str(), 0700);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);  // no settings daemon on this bus
  ::unsetenv("QUORVANE_CALENDARS");
  busAddress_ = "unix:path=" + run + "/bus";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);

  // The stream is a temporary that closes at the end of this statement, so the configuration is
  // completely written before the daemon is started to read it.
  std::ofstream(home_ + "/bus.conf")
      << "<busconfig><type>session</type><listen>" << busAddress_ << "</listen>"
      << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
         "eavesdrop=\"true\"/>"
      << "<allow eavesdrop=\"true\"/>"
      << "<allow own=\"*\"/></policy></busconfig>\n";
  // With --nofork the daemon stays the process that was spawned; if it forked into the background,
  // the SIGTERM from stop would miss it.
  bus_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + home_ + "/bus.conf"});
  ok_ = bus_ && waitForName("org.freedesktop.DBus");
  // The factory asks the registry for its sources as it starts: never both at once.
  ok_ = ok_ && (registry_ = spawn({std::string(kLibexec) + "evolution-source-registry"})) &&
        waitForName(kRegistryName);
  ok_ = ok_ && (!withFactory || startFactory());
}

HeadlessEds::~HeadlessEds() {
  // Reverse order of the start: the factory uses the registry, and both use the bus.
  stop(factory_);
  stop(registry_);
  stop(bus_);
}

std::string HeadlessEds::log() const {
  std::ostringstream text;
  text << std::ifstream(home_ + "/services.log").rdbuf();
  return text.str();
}

bool HeadlessEds::startFactory() {
  if (factory_) return true;
  factory_ = spawn({std::string(kLibexec) + "evolution-calendar-factory", "--keep-running"});
  return factory_ && waitForName(kCalendarName);
}

void HeadlessEds::stopFactory() { stop(factory_); }

HeadlessEds::Service HeadlessEds::spawn(const std::vector<std::string>& argv) {
  testing_support::ChildOptions options;
  options.output = options.errors = testing_support::Stream::file;
  // Output and errors of all the services go to one file, opened for appending so that a later
  // service, or a restarted factory, keeps what is already there. log reads it back.
  options.outputFile = options.errorsFile = home_ + "/services.log";
  options.appendToFiles = true;
  auto service = std::make_unique<testing_support::ChildProcess>(argv, options);
  return service->started() ? std::move(service) : nullptr;
}

// Polls until some process owns the name on the private bus, or gives false after kStartDeadline.
// A new connection is made each round because the first call comes while the daemon may not be
// listening yet. The deadline is checked between rounds, so a call in progress can run past it.
bool HeadlessEds::waitForName(const char* name) {
  for (auto deadline = Clock::now() + kStartDeadline; Clock::now() < deadline;
       std::this_thread::sleep_for(kPoll)) {
    GErrorPtr error;
    GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        busAddress_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, OutPtr(error)));
    // Still goes through the sleep in the loop header, so a bus that is not up yet is not asked in
    // a busy loop.
    if (!bus) continue;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    gboolean owned = FALSE;
    // A failed call gives no reply and leaves owned at FALSE, which counts as not there yet.
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (owned) return true;
  }
  return false;
}

// Gives the UID of the new calendar, by which addEvents and removeCalendar find it again, or an
// empty string on failure.
std::string HeadlessEds::addCalendar(const std::string& title) {
  GObjectPtr<ESourceRegistry> registry = openRegistry();
  GErrorPtr error;
  GObjectPtr<ESource> source(e_source_new(nullptr, nullptr, OutPtr(error)));
  if (!registry || !source) return "";
  // Parent and backend name together make this a calendar of the local backend, which needs no
  // account or server.
  e_source_set_parent(source.get(), "local-stub");
  e_source_set_display_name(source.get(), title.c_str());
  e_source_backend_set_backend_name(
      E_SOURCE_BACKEND(e_source_get_extension(source.get(), E_SOURCE_EXTENSION_CALENDAR)), "local");
  if (!e_source_registry_commit_source_sync(registry.get(), source.get(), nullptr, OutPtr(error)))
    return "";
  return e_source_get_uid(source.get());
}

bool HeadlessEds::removeCalendar(const std::string& uid) {
  GObjectPtr<ESourceRegistry> registry = openRegistry();
  GObjectPtr<ESource> source(registry ? e_source_registry_ref_source(registry.get(), uid.c_str())
                                      : nullptr);
  GErrorPtr error;
  return source && e_source_remove_sync(source.get(), nullptr, OutPtr(error));
}

// Works in three steps: collect the zones and events of all texts, send the zones, then create the
// events in one call. A text that does not parse makes the result false and keeps anything from
// being sent. Only direct children of each parsed component are looked at, so the events must
// stand inside a VCALENDAR.
bool HeadlessEds::addEvents(const std::string& uid, const std::vector<std::string>& icsTexts) {
  GObjectPtr<ESourceRegistry> registry = openRegistry();
  GObjectPtr<ECalClient> client = registry ? connect(registry.get(), uid) : nullptr;
  if (!client) return false;
  // Stored as they are: receiving them as an invitation would apply each override as a change,
  // and one for this and all later occurrences cuts its master's COUNT short.
  GObjectPtr<ICalComponent> zones(i_cal_component_new_vcalendar());
  i_cal_component_set_method(zones.get(), I_CAL_METHOD_PUBLISH);
  std::set<std::string> tzids;
  GSList* events = nullptr;
  bool ok = true;
  for (const std::string& text : icsTexts) {
    GObjectPtr<ICalComponent> calendar(i_cal_component_new_from_string(text.c_str()));
    if (!calendar) ok = false;
    for (GObjectPtr<ICalComponent> c(
             calendar ? i_cal_component_get_first_component(calendar.get(), I_CAL_ANY_COMPONENT)
                      : nullptr);
         c; c.reset(i_cal_component_get_next_component(calendar.get(), I_CAL_ANY_COMPONENT))) {
      if (i_cal_component_isa(c.get()) == I_CAL_VTIMEZONE_COMPONENT) {
        GObjectPtr<ICalProperty> tzid(
            i_cal_component_get_first_property(c.get(), I_CAL_TZID_PROPERTY));
        // The insert fails for a TZID already seen, so the first definition among all texts is the
        // one sent.
        if (!tzid || !tzids.insert(i_cal_property_get_tzid(tzid.get())).second) continue;
        GObjectPtr<ICalComponent> copy(i_cal_component_clone(c.get()));
        i_cal_component_add_component(zones.get(), copy.get());
      } else if (i_cal_component_isa(c.get()) == I_CAL_VEVENT_COMPONENT) {
        events = g_slist_prepend(events, i_cal_component_clone(c.get()));
      }
    }
  }
  GErrorPtr zoneError;
  // Zones go in before the events, so that the TZIDs the events name are known to the calendar
  // when they are created.
  if (ok && !tzids.empty())
    ok = e_cal_client_receive_objects_sync(client.get(), zones.get(), E_CAL_OPERATION_FLAG_NONE,
                                           nullptr, OutPtr(zoneError));
  // Masters before their overrides, in the order they came.
  events = g_slist_reverse(events);
  GSList* ordered = nullptr;
  // The first pass takes components without a RECURRENCE-ID, the second those with one. Override
  // A, master A, master B becomes master A, master B, override A; prepending builds each list
  // backwards, hence the reversals.
  for (bool overrides : {false, true})
    for (GSList* l = events; l; l = l->next) {
      auto* c = static_cast<ICalComponent*>(l->data);
      GObjectPtr<ICalProperty> rid(
          i_cal_component_get_first_property(c, I_CAL_RECURRENCEID_PROPERTY));
      if (static_cast<bool>(rid) == overrides) ordered = g_slist_prepend(ordered, c);
    }
  ordered = g_slist_reverse(ordered);
  GErrorPtr error;
  GSList* uids = nullptr;
  // With no events to create the call is skipped, and the result is that of the steps before.
  ok = ok && (!ordered ||
              e_cal_client_create_objects_sync(client.get(), ordered, E_CAL_OPERATION_FLAG_NONE,
                                               &uids, nullptr, OutPtr(error)));
  g_slist_free_full(uids, g_free);
  // ordered only borrows the components, so just its cells are freed; the references belong to
  // events and are dropped with it on the next line.
  g_slist_free(ordered);
  g_slist_free_full(events, g_object_unref);
  return ok;
}

}  // namespace calendar::testing
