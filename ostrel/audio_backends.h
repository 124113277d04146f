// The audio hardware backends a Linux build carries; systemAudioHardware() picks one at start.
#pragma once

#include <memory>

#include "audio_hardware.h"

namespace ostrel {

// The stand-in audio server of platform/audiohost (tests and the demo).
std::unique_ptr<AudioHardware> audioHostHardware();
// A PulseAudio-compatible server (PulseAudio itself, or PipeWire's pipewire-pulse). Never null:
// without a reachable server every call fails with kAudioHardwareNotRunningError.
std::unique_ptr<AudioHardware> pulseAudioHardware();

}  // namespace ostrel
