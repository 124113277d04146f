// plughost: loads audio driver bundles the way the audio host does and publishes each of their
// devices on the PipeWire server, as a sink that programs play into and a source they record.
//
//   plughost [--driver BUNDLE]... [--drivers DIR]
//
// Without either option it loads every bundle in the drivers folder of its installation
// (PREFIX/lib/quorvane/drivers beside PREFIX/bin/plughost) and in ~/.local/lib/quorvane/drivers.
// Exits 0 on SIGINT or SIGTERM, 1 when no bundle loads, the server cannot be reached or goes
// away, and 2 on a bad command line.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "driverhost/driver_bundle.h"
#include "foundation/files.h"
#include "foundation/stop_signals.h"
#include "plughost/host.h"

namespace {

// Usage asked for with --help goes to standard output with status 0; after a wrong command line
// it goes to standard error with status 2.
int usage(bool asked = false) {
  fprintf(asked ? stdout : stderr,
          "usage: plughost [--driver BUNDLE]... [--drivers DIR]\n"
          "  --driver   load one driver bundle (a folder ending in .driver)\n"
          "  --drivers  load every *.driver bundle in DIR\n"
          "  with neither, load every bundle in PREFIX/lib/quorvane/drivers and\n"
          "  ~/.local/lib/quorvane/drivers\n");
  return asked ? 0 : 2;
}

// The user's own folder first, then the installation's: PREFIX/lib/quorvane/drivers for the
// program in PREFIX/bin, found from the running program so that an installation moved to another
// prefix (or unpacked under DESTDIR) still finds its bundle.
std::vector<std::string> defaultDriversFolders() {
  std::vector<std::string> folders{foundation::homeFolder() + "/.local/lib/quorvane/drivers"};
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) {
    std::string exe(path, static_cast<size_t>(n));
    std::string bin = exe.substr(0, exe.rfind('/'));
    folders.push_back(bin.substr(0, bin.rfind('/') + 1) + "lib/quorvane/drivers");
  }
  return folders;
}

// Every bundle of the default folders, where a bundle the user keeps overrides the installed one
// of the same name: both would publish the same device UID twice. Folders that do not exist are
// passed over quietly, as most users have only one of them.
std::vector<std::string> defaultBundles() {
  std::vector<std::string> bundles;
  std::set<std::string> names;
  for (const std::string& folder : defaultDriversFolders()) {
    std::vector<std::string> found;
    std::string error;
    if (!driverhost::driverBundlesIn(folder, found, error)) continue;
    for (std::string& bundle : found) {
      if (names.insert(bundle.substr(bundle.rfind('/') + 1)).second) bundles.push_back(bundle);
    }
  }
  return bundles;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> bundles;
  bool named = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(true);
    if ((arg == "--driver" || arg == "--drivers") && i + 1 < argc) {
      std::string value = argv[++i];
      named = true;
      if (arg == "--driver") {
        bundles.push_back(value);
        continue;
      }
      std::string error;
      if (!driverhost::driverBundlesIn(value, bundles, error)) {
        fprintf(stderr, "plughost: %s\n", error.c_str());
      }
    } else {
      return usage();
    }
  }
  if (!named) bundles = defaultBundles();

  // Blocked before any thread starts, so every thread inherits it and the loop reads them.
  int stopFd = foundation::blockStopSignals({SIGINT, SIGTERM});
  if (stopFd < 0) {
    perror("plughost: signalfd");
    return 1;
  }

  int status = 0;
  {
    plughost::Host host;
    for (const std::string& bundle : bundles) {
      std::string error;
      if (host.addBundle(bundle, error)) {
        fprintf(stderr, "plughost: loaded %s\n", bundle.c_str());
      } else {
        fprintf(stderr, "plughost: skipped driver %s: %s\n", bundle.c_str(), error.c_str());
      }
    }
    if (host.bundleCount() == 0) {
      fprintf(stderr, "plughost: no driver bundle loaded; name one with --driver or --drivers%s\n",
              named ? "" : ", or install one in ~/.local/lib/quorvane/drivers");
      return 1;
    }
    std::string error;
    if (!host.connect(error)) {
      fprintf(stderr, "plughost: %s\n", error.c_str());
      return 1;
    }
    status = host.run(stopFd);
  }
  fprintf(stderr, "plughost: stopped\n");
  return status;
}
