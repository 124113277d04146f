// The command line and the start-up sequence up to the running state.
#include "tap.h"

namespace ostrel {

Arguments scanArguments(const std::vector<std::string>& argv) {
  Arguments args;
  static constexpr std::string_view kState = "--state=";
  for (const std::string& a : argv) {
    if (a == "--restore") args.restore = true;
    if (!args.state && a.starts_with(kState)) args.state = a.substr(kState.size());
  }
  return args;
}

namespace {

int restore(std::optional<AudioObjectID> loopback) {
  // With no audio server to ask, nothing was restored: the state file stays, the only record of
  // the user's own output, for a restore once the server is back.
  if (!loopback && !audioSystemAnswers()) return 0;
  // By UID: a killed run may have left the default on the loopback device under an ID that has
  // changed since (its host restarted).
  if (loopback && isLoopback(defaultOutput())) {
    if (auto fb = fallbackOutput(*loopback)) {
      // A move the server refused restored nothing: no RESTORED line, and the state file stays
      // for a restore that can make it.
      if (!setDefaultOutput(*fb)) return 0;
      log("RESTORED device=\"" + lineName(name(*fb)) + "\"");
    }
  }
  removeStateFile();
  return 0;
}

}  // namespace

std::optional<int> start(const Arguments& args) {
  statePath = args.state ? *args.state : defaultStatePath();
  sys = kAudioObjectSystemObject;
  const std::optional<AudioObjectID> found = byUID(OUR_UID);
  if (args.restore) return restore(found);
  if (!found) {
    log("ERROR NO_DRIVER Quorvane Audio is not installed");
    return 3;
  }
  loopbackID = *found;

  const AudioObjectID current = defaultOutput();
  if (!isLoopback(current) && hasOutput(current)) {
    real = current;
  } else if (auto fb = fallbackOutput(loopbackID)) {
    real = *fb;
  } else {
    log("ERROR no speakers or headphones found");
    return 4;
  }
  save(real);

  if (!ring) ring = new Ring(RATE, CH);  // lives for the process; the audio queues point into it
  startStreamWriter();
  queue = nullptr;
  procID = 0;
  gain = 1.0f;
  readVolume(loopbackID);
  startPlayback();
  const OSStatus cs = startCapture(loopbackID);
  if (cs != 0) {
    cleanup();
    log("ERROR could not open Quorvane Audio (" + std::to_string(cs) + ")");
    return 1;
  }
  if (!setDefaultOutput(loopbackID)) {
    cleanup();
    log("ERROR could not switch the sound output");
    return 1;
  }
  // The signal sources go in before READY: a parent that ends the call the moment it reads
  // READY must still get the default output back, not a tap killed by the default action. A tap
  // that cannot see them would hold the default output on the loopback device past its end.
  if (!installSignals()) {
    cleanup();
    log("ERROR could not watch for signals");
    return 1;
  }
  log("READY device=\"" + lineName(name(real)) + "\" via=\"Quorvane Audio\"");
  installListeners();
  watchStdin();
  return std::nullopt;
}

}  // namespace ostrel
