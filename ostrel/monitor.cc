// Following changes once the tap runs: default output and device list, volume and mute, signals,
// the end of standard input, and the orderly end. Everything here runs on the main queue, except
// the reader of standard input, which only hands quit to the main queue.
#include <signal.h>
#include <unistd.h>

#include "tap.h"

namespace ostrel {

void installListeners(AudioObjectID loopback) {
  const dispatch::QueueRef main = dispatch::mainQueue();
  // Each notification schedules its own run; a burst gives a burst of runs, each of which looks
  // at the state as it then is.
  hw->addPropertyListener(
      sys, addr(kAudioHardwarePropertyDefaultOutputDevice), main,
      [main, loopback] { dispatch::after(0.3, main, [loopback] { followDefault(loopback); }); });
  hw->addPropertyListener(sys, addr(kAudioHardwarePropertyDevices), main, [main, loopback] {
    dispatch::after(0.4, main, [loopback] { followDevices(loopback); });
  });
  hw->addPropertyListener(sys, addr(kAudioHardwarePropertyServiceRestarted), main,
                          [loopback] { followServer(loopback); });
  for (uint32_t selector : {kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyMute}) {
    for (uint32_t element : {0u, 1u, 2u}) {
      hw->addPropertyListener(loopback, addr(selector, kAudioObjectPropertyScopeOutput, element),
                              main, [loopback] { readVolume(loopback); });
    }
  }
}

void installSignals(AudioObjectID loopback) {
  const dispatch::QueueRef main = dispatch::mainQueue();
  auto watch = [&](int signo, dispatch::Block handler) {
    ::signal(signo, SIG_IGN);
    auto source = dispatch::SignalSource::create(signo, main);
    source->setEventHandler(std::move(handler));
    source->resume();
    signalSources.push_back(source);
  };
  watch(SIGUSR1, [loopback] { rebuild(loopback); });
  ::signal(SIGPIPE, SIG_IGN);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) watch(signo, [loopback] { quit(loopback); });
}

void watchStdin(AudioObjectID loopback) {
  dispatch::async(dispatch::globalQueue(), [loopback, fd = inputFD] {
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    dispatch::async(dispatch::mainQueue(), [loopback] { quit(loopback); });
  });
}

void followDefault(AudioObjectID loopback) {
  const AudioObjectID cur = defaultOutput();
  if (cur == loopback || cur == kAudioObjectUnknown) return;
  if (hasOutput(cur)) switchTo(cur, "new output");
  setDefaultOutput(loopback);
}

void followDevices(AudioObjectID loopback) {
  if (alive(real)) return;
  auto fb = fallbackOutput(loopback);
  if (!fb) return;
  removeStateFile();
  switchTo(*fb, "device went away");
}

void switchTo(AudioObjectID device, std::string_view reason) {
  real = device;
  save(device);
  startPlayback();
  log("SWITCHED device=\"" + lineName(name(device)) + "\" (" + std::string(reason) + ")");
}

void followServer(AudioObjectID loopback) {
  // Lost: the audio is gone with it, and the next notice brings the server back.
  if (!audioSystemAnswers()) {
    log("WARN no audio server, reconnecting");
    return;
  }
  restartAudio(loopback);
}

void rebuild(AudioObjectID loopback) {
  restartAudio(loopback);
  log("REBUILD asked by parent");
}

void restartAudio(AudioObjectID loopback) {
  if (!alive(real)) {
    if (auto fb = fallbackOutput(loopback)) {
      real = *fb;
      save(real);
    }
  }
  startPlayback();
  startCapture(loopback);
  if (defaultOutput() != loopback) setDefaultOutput(loopback);
}

void cleanup(AudioObjectID loopback) {
  if (procID != 0) {
    hw->deviceStop(loopback, procID);
    hw->destroyIOProcID(loopback, procID);
    procID = 0;
  }
  if (queue) {
    disposeQueue(queue);
    queue = nullptr;
  }
  if (defaultOutput() == loopback) {
    AudioObjectID target = real;
    if (!alive(real)) target = fallbackOutput(loopback).value_or(real);
    setDefaultOutput(target);
  }
  removeStateFile();
}

void quit(AudioObjectID loopback) {
  cleanup(loopback);
  // What a slow parent has not read yet still goes out; a parent that no longer reads at all
  // is given a second without progress, not a wait for ever.
  if (writer) writer->flush(std::chrono::seconds(1));
  // Straight out: the capture and play queues may still be mid-cycle on their threads.
  _exit(0);
}

}  // namespace ostrel
