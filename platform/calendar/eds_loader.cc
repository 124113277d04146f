// Finds and loads the module of the Evolution Data Server store. It is looked for beside the
// running program first, then in the installation's library folder (PREFIX/lib/quorvane for a
// program in PREFIX/bin), then where the build put it.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "calendar/eds_event_store.h"

namespace calendar {
namespace {

constexpr const char* kModuleName = "libquorvane_eds.so";

// GLib would start a bus of its own (X11 autolaunch) when none is configured; EDS is not
// looked for at all then, which also spares loading its libraries.
bool sessionBusConfigured() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

// The running program's folder, without its last slash; empty when it cannot be read.
std::string programFolder() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

void* loadModule() {
  std::string folder = programFolder();
  std::string beside = folder.empty() ? "" : folder + "/" + kModuleName;
  std::string installed =
      folder.empty() ? "" : folder.substr(0, folder.rfind('/') + 1) + "lib/quorvane/" + kModuleName;
  // Kept loaded for the life of the process: the store it makes lives as long.
  for (const std::string& path : {beside, installed, std::string(QUOR_EDS_MODULE)})
    if (!path.empty())
      if (void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
  return nullptr;
}

}  // namespace

std::unique_ptr<EventStore> openEdsEventStore() {
  if (!sessionBusConfigured()) return nullptr;
  void* module = loadModule();
  if (!module) return nullptr;
  auto open = reinterpret_cast<EventStore* (*)()>(::dlsym(module, "quorvaneOpenEdsEventStore"));
  return std::unique_ptr<EventStore>(open ? open() : nullptr);
}

}  // namespace calendar
