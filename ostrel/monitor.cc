// Following changes once the tap runs: default output and device list, volume and mute, signals,
// the end of standard input, and the orderly end. Everything here runs on the main queue, except
// the reader of standard input, which only hands quit to the main queue.
#include <signal.h>
#include <unistd.h>

#include "tap.h"

namespace ostrel {

void installListeners() {
  const dispatch::QueueRef main = dispatch::mainQueue();
  // Each notification schedules its own run; a burst gives a burst of runs, each of which looks
  // at the state as it then is. The system object always takes these two; were one refused, a
  // SIGUSR1 rebuild would still catch up with what it missed.
  (void)hw->addPropertyListener(sys, addr(kAudioHardwarePropertyDefaultOutputDevice), main,
                                [main] { dispatch::after(0.3, main, [] { followDefault(); }); });
  (void)hw->addPropertyListener(sys, addr(kAudioHardwarePropertyDevices), main,
                                [main] { dispatch::after(0.4, main, [] { followDevices(); }); });
  // The audio service restarting (the PulseAudio backend's connection dropping, and coming
  // back) is followed at once: there is no burst of it to wait out.
  (void)hw->addPropertyListener(sys, addr(kAudioHardwarePropertyServiceRestarted), main,
                                [] { followServer(); });
  listenToVolume(loopbackID);
}

void listenToVolume(AudioObjectID device) {
  for (uint32_t selector : {kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyMute}) {
    for (uint32_t element : {0u, 1u, 2u}) {
      // A device refuses the elements it does not have; the others still carry its changes.
      (void)hw->addPropertyListener(device,
                                    addr(selector, kAudioObjectPropertyScopeOutput, element),
                                    dispatch::mainQueue(), [] { readVolume(loopbackID); });
    }
  }
}

bool installSignals() {
  const dispatch::QueueRef main = dispatch::mainQueue();
  auto watch = [&](int signo, dispatch::Block handler) {
    ::signal(signo, SIG_IGN);
    auto source = dispatch::SignalSource::create(signo, main);
    if (!source) return false;
    source->setEventHandler(std::move(handler));
    source->resume();
    signalSources.push_back(source);
    return true;
  };
  if (!watch(SIGUSR1, [] { rebuild(); })) return false;
  ::signal(SIGPIPE, SIG_IGN);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    if (!watch(signo, [] { quit(); })) return false;
  }
  return true;
}

void watchStdin() {
  dispatch::async(dispatch::globalQueue(), [fd = inputFD] {
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    dispatch::async(dispatch::mainQueue(), [] { quit(); });
  });
}

void followDefault() {
  const AudioObjectID cur = defaultOutput();
  if (cur == loopbackID || cur == kAudioObjectUnknown) return;
  if (isLoopback(cur)) {
    // The loopback device's host restarted and the system made its device the default again.
    followLoopback();
    if (cur == loopbackID) return;
  } else if (hasOutput(cur)) {
    switchTo(cur, "new output");
  }
  // A refused move goes unreported: the next change of the default output, or a rebuild, tries
  // again, and the orderly end puts the user's output back whatever the default is then.
  (void)setDefaultOutput(loopbackID);
}

void followDevices() {
  followLoopback();
  if (alive(real)) return;
  auto fb = fallbackOutput(loopbackID);
  if (!fb) return;
  removeStateFile();
  switchTo(*fb, "device went away");
}

void followLoopback() {
  if (alive(loopbackID)) return;
  std::optional<AudioObjectID> back;
  for (AudioObjectID device : allDevices()) {
    if (device != loopbackID && isLoopback(device) && alive(device)) {
      back = device;
      break;
    }
  }
  if (!back) return;
  // The procedure went with the old device; releasing it is all that is left to do there.
  stopCapture(loopbackID);
  loopbackID = *back;
  listenToVolume(loopbackID);
  readVolume(loopbackID);
  const OSStatus cs = startCapture(loopbackID);
  (void)setDefaultOutput(loopbackID);  // as in followDefault
  if (cs != 0) {
    log("WARN could not open Quorvane Audio (" + std::to_string(cs) + ")");
  } else {
    log("REBUILD Quorvane Audio came back");
  }
}

void switchTo(AudioObjectID device, std::string_view reason) {
  real = device;
  save(device);
  startPlayback();
  log("SWITCHED device=\"" + lineName(name(device)) + "\" (" + std::string(reason) + ")");
}

void followServer() {
  // Lost: the audio is gone with it, and the next notice brings the server back.
  if (!audioSystemAnswers()) {
    log("WARN no audio server, reconnecting");
    return;
  }
  restartAudio();
  log("REBUILD audio server came back");
}

void rebuild() {
  restartAudio();
  log("REBUILD asked by parent");
}

void restartAudio() {
  followLoopback();
  if (!alive(real)) {
    if (auto fb = fallbackOutput(loopbackID)) {
      real = *fb;
      save(real);
    }
  }
  startPlayback();
  // Nobody asked for a report: a capture that fails here leaves the stream silent until the
  // next rebuild, and a refused move is as in followDefault.
  (void)startCapture(loopbackID);
  if (defaultOutput() != loopbackID) (void)setDefaultOutput(loopbackID);
}

void cleanup() {
  stopCapture(loopbackID);
  if (queue) {
    disposeQueue(queue);
    queue = nullptr;
  }
  // By UID, not by ID: the loopback device may have come back under an ID the tap has not
  // followed yet, and the user's output must be put back all the same.
  if (isLoopback(defaultOutput())) {
    AudioObjectID target = real;
    if (!alive(real)) target = fallbackOutput(loopbackID).value_or(real);
    // A refused move leaves the default on the loopback device, and the state file is then the
    // only record of the user's output: it stays, for a --restore or the next start.
    if (!setDefaultOutput(target)) return;
  }
  removeStateFile();
}

void quit() {
  cleanup();
  // What a slow parent has not read yet still goes out; a parent that no longer reads at all
  // is given a second without progress, not a wait for ever.
  if (writer) (void)writer->flush(std::chrono::seconds(1));
  // Straight out: the capture and play queues may still be mid-cycle on their threads.
  _exit(0);
}

}  // namespace ostrel
