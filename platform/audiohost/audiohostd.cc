// audiohostd: the stand-in audio server. Serves the audio hardware operations to client processes
// over a Unix socket, simulates the hardware devices of a device file and hosts driver bundles.
//
//   audiohostd [--socket PATH] [--devices FILE] [--drivers DIR] [--driver BUNDLE]...

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audiohost/device_file.h"
#include "audiohost/protocol.h"
#include "audiohost/server.h"
#include "driverhost/driver_bundle.h"
#include "foundation/stop_signals.h"

using namespace audiohost;

namespace {

// Asked for with --help, the usage goes to standard output with status 0; after a command line
// that cannot be used, to standard error with status 2.
int usage(bool asked = false) {
  fprintf(
      asked ? stdout : stderr,
      "usage: audiohostd [--socket PATH] [--devices FILE] [--drivers DIR] [--driver BUNDLE]...\n"
      "  --socket   where to listen (default: $AUDIOHOST_SOCKET, else "
      "$XDG_RUNTIME_DIR/audiohost.sock)\n"
      "  --devices  JSON file of simulated hardware (default: one built-in speaker)\n"
      "  --drivers  load every *.driver bundle in DIR\n"
      "  --driver   load one bundle\n");
  return asked ? 0 : 2;
}

int listenOn(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    fprintf(stderr, "audiohostd: socket path is empty or too long: %s\n", path.c_str());
    return -1;
  }
  int probe = connectTo(path);
  if (probe >= 0) {
    close(probe);
    fprintf(stderr, "audiohostd: another audio host already serves %s\n", path.c_str());
    return -1;
  }
  unlink(path.c_str());  // a socket left by a daemon that died
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 64) != 0) {
    fprintf(stderr, "audiohostd: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, devicesPath;
  std::vector<std::string> bundles;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(true);
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--socket" && value(v)) {
      socketPath = v;
    } else if (arg == "--devices" && value(v)) {
      devicesPath = v;
    } else if (arg == "--driver" && value(v)) {
      bundles.push_back(v);
    } else if (arg == "--drivers" && value(v)) {
      std::string error;
      if (!driverhost::driverBundlesIn(v, bundles, error)) {
        fprintf(stderr, "audiohostd: %s\n", error.c_str());
        return 1;
      }
    } else {
      return usage();
    }
  }
  if (socketPath.empty()) socketPath = defaultSocketPath();

  World world = defaultWorld();
  if (!devicesPath.empty()) {
    std::ifstream in(devicesPath);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!in || !parseDeviceFile(text.str(), world, error)) {
      fprintf(stderr, "audiohostd: bad device file %s: %s\n", devicesPath.c_str(),
              in ? error.c_str() : "cannot read it");
      return 1;
    }
  }

  // Every thread, the drivers' included, inherits the blocked set; the loop reads them instead.
  // Without the descriptor nothing could stop the daemon but a kill, and its socket would stay.
  int stopFd = foundation::blockStopSignals({SIGINT, SIGTERM, SIGHUP});
  if (stopFd < 0) {
    perror("audiohostd: signalfd");
    return 1;
  }

  int listenFd = listenOn(socketPath);
  if (listenFd < 0) return 1;
  {
    Server server(listenFd, std::move(world));
    for (const auto& bundle : bundles) {
      std::string error;
      if (server.addDriver(bundle, error)) {
        fprintf(stderr, "audiohostd: loaded %s\n", bundle.c_str());
      } else {
        fprintf(stderr, "audiohostd: skipped driver %s: %s\n", bundle.c_str(), error.c_str());
      }
    }
    fprintf(stderr, "audiohostd: serving %s\n", socketPath.c_str());
    server.run(stopFd);
  }
  unlink(socketPath.c_str());
  fprintf(stderr, "audiohostd: stopped\n");
  return 0;
}
