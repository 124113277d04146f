// Process-wide state, status lines and the state file.
#include "tap.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/read_all.h"

namespace ostrel {

AudioHardware* hw = nullptr;
std::string statePath;
AudioObjectID sys = kAudioObjectSystemObject;
AudioObjectID real = kAudioObjectUnknown;
Ring* ring = nullptr;
StreamWriter* writer = nullptr;
AudioQueueRef queue = nullptr;
float gain = 1.0f;
IOProcID procID = 0;
std::vector<std::shared_ptr<dispatch::SignalSource>> signalSources;
int audioFD = STDOUT_FILENO;
int inputFD = STDIN_FILENO;
std::function<void(const std::string&)> logSink = [](const std::string& line) {
  (void)!::write(STDERR_FILENO, line.data(), line.size());
};

void log(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  logSink(line);
}

std::string lineName(std::string_view name) {
  std::string safe(name);
  for (char& c : safe) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return safe;
}

std::string defaultStatePath() {
  const char* home = std::getenv("HOME");
  std::string dir = home && *home ? home : "";
  if (dir.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) dir = pw->pw_dir;
  }
#ifdef __APPLE__
  return dir + "/Library/Application Support/Ondel/ostrel-output.txt";
#else
  // Linux desktops keep an application's state under XDG_STATE_HOME, which counts only when it
  // is an absolute path.
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::string base = state && state[0] == '/' ? state : dir + "/.local/state";
  return base + "/Ondel/ostrel-output.txt";
#endif
}

void save(AudioObjectID device) {
  if (statePath.empty()) return;
  const std::string content = uid(device);
  // A uniquely named file made exclusively beside the target, then renamed over it: a reader
  // sees the old content or the new, never a part, and nobody can plant the temporary file.
  std::string tmp = statePath + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = (::close(fd) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), statePath.c_str()) != 0) ::unlink(tmp.c_str());
}

std::optional<std::string> readStateFile() {
  if (statePath.empty()) return std::nullopt;
  int fd = ::open(statePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  bool ok = foundation::readAll(fd, text);
  ::close(fd);
  if (!ok) return std::nullopt;
  const char* space = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

void removeStateFile() {
  if (!statePath.empty()) ::unlink(statePath.c_str());
}

}  // namespace ostrel
