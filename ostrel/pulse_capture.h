// Device IO procedures on a PulseAudio-compatible server: each started procedure records its
// device's source on the captures' own context and hands the input to the tap's block, on the
// queue the tap gave, never on the loop's thread unless that queue is idle.
//
// Public operations take the connection's lock; the rest runs with it held.
#pragma once

#include <map>
#include <memory>

#include "audio_hardware.h"
#include "pulse_connection.h"
#include "pulse_devices.h"

namespace ostrel {

class PulseCapture {
 public:
  PulseCapture(PulseConnection& connection, const PulseDevices& devices)
      : connection_(connection), devices_(devices) {}
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  [[nodiscard]] OSStatus createIOProcID(AudioObjectID device, dispatch::QueueRef queue,
                                        IOBlock block, IOProcID& id);
  [[nodiscard]] OSStatus deviceStart(AudioObjectID device, IOProcID id);
  [[nodiscard]] OSStatus deviceStop(AudioObjectID device, IOProcID id);
  [[nodiscard]] OSStatus destroyIOProcID(AudioObjectID device, IOProcID id);

  // Lock held: stops every procedure, before the connection closes.
  void stopAll();

 private:
  struct Delivery;
  struct IOProc {
    AudioObjectID device = kAudioObjectUnknown;
    dispatch::QueueRef queue;
    std::shared_ptr<Delivery> delivery;
    pa_stream* stream = nullptr;
    bool leadIn = false;  // the silence that goes before its first input is still to go
  };

  IOProc* findProc(AudioObjectID device, IOProcID id);
  // Hands count samples, copied from `from` or silent when it is null, to the procedure's block.
  static void hand(IOProc& proc, const float* from, size_t count);
  void stopProc(IOProc& proc);
  static void onRead(pa_stream* s, size_t bytes, void* proc);

  PulseConnection& connection_;
  const PulseDevices& devices_;
  IOProcID nextProc_ = 1;
  std::map<IOProcID, IOProc> procs_;
};

}  // namespace ostrel
