// plughost: loads audio driver bundles the way the audio host does and publishes each of their
// devices on the PipeWire server, as a sink that programs play into and a source they record.
//
//   plughost [--driver BUNDLE]... [--drivers DIR]
//
// Without either option it loads every bundle in ~/.local/lib/quorvane/drivers. Exits 0 on
// SIGINT or SIGTERM, 1 when no bundle loads, the server cannot be reached or goes away, and 2 on
// a bad command line.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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
          "  with neither, load every bundle in ~/.local/lib/quorvane/drivers\n");
  return asked ? 0 : 2;
}

std::string defaultDriversFolder() {
  return foundation::homeFolder() + "/.local/lib/quorvane/drivers";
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
  if (!named) {
    std::string error;
    if (!driverhost::driverBundlesIn(defaultDriversFolder(), bundles, error)) {
      fprintf(stderr, "plughost: %s\n", error.c_str());
    }
  }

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
      fprintf(stderr, "plughost: no driver bundle loaded; name one with --driver or --drivers\n");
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
