// Which audio system the tap talks to on Linux: the stand-in audio server when a test or the demo
// points at one through AUDIOHOST_SOCKET, else the desktop's PulseAudio-compatible server. With
// neither, every call fails and the tap reports that the loopback device is not installed.
#include <cstdlib>

#include "audio_backends.h"

namespace ostrel {

std::unique_ptr<AudioHardware> systemAudioHardware() {
  const char* socket = std::getenv("AUDIOHOST_SOCKET");
  return socket && *socket ? audioHostHardware() : pulseAudioHardware();
}

}  // namespace ostrel
