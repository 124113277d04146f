// Process-wide state, status lines and the state file.
#include "tap.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/files.h"

namespace ostrel {

AudioHardware* hw = nullptr;
std::string statePath;
AudioObjectID sys = kAudioObjectSystemObject;
AudioObjectID real = kAudioObjectUnknown;
AudioObjectID loopbackID = kAudioObjectUnknown;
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
  const std::string dir = foundation::homeFolder();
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
  // A reader sees the old content or the new, never a part; a failure leaves the old, and the tap
  // runs on without a record as it does without a state folder.
  (void)foundation::writeFileAtomically(statePath, uid(device), 0600);
}

// The state file holds one device UID; anything larger is not ours.
constexpr size_t kMaxStateBytes = 64 << 10;

std::optional<std::string> readStateFile() {
  if (statePath.empty()) return std::nullopt;
  foundation::FileContents file = foundation::readRegularFile(statePath, kMaxStateBytes);
  if (!file) return std::nullopt;
  return std::string(foundation::trimmedAscii(file.text));
}

void removeStateFile() {
  if (!statePath.empty()) ::unlink(statePath.c_str());
}

}  // namespace ostrel
