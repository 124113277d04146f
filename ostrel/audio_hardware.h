// The audio hardware operations the tap relies on, behind one interface: audio object properties
// and listeners, device IO procedures and audio output queues. On macOS these are the system's
// audio hardware services; on Linux the stand-in audio server's client library serves them
// (audio_hardware_host.cc), and tests use an in-process fake. Abstract so it can be swapped.
//
// Every operation returns the platform's status, 0 on success, with the platform's codes. Types,
// selectors and codes are the platform's own, from the one catalogue in plugin/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dispatch/dispatch.h"
#include "plugin/AudioHardwareBase.h"
#include "plugin/AudioQueue.h"

namespace ostrel {

using IOProcID = uint64_t;  // 0 names no procedure
// Called once per IO cycle on the queue given at creation, with the device's input.
using IOBlock = std::function<void(const AudioBufferList& input)>;

struct OutputQueue;  // opaque; the implementation defines it
using AudioQueueRef = OutputQueue*;
// Called on the queue given at creation with each buffer once it has been played.
using OutputBlock = std::function<void(AudioQueueRef, AudioQueueBuffer*)>;

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  // Audio objects.
  [[nodiscard]] virtual OSStatus getPropertyDataSize(AudioObjectID object,
                                                     const AudioObjectPropertyAddress& address,
                                                     uint32_t& size) = 0;
  // size is the room at data on entry and the bytes written on return.
  [[nodiscard]] virtual OSStatus getPropertyData(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 uint32_t& size, void* data) = 0;
  // A string-reference property, converted to UTF-8 with the reference released.
  [[nodiscard]] virtual OSStatus getStringProperty(AudioObjectID object,
                                                   const AudioObjectPropertyAddress& address,
                                                   std::string& value) = 0;
  [[nodiscard]] virtual OSStatus setPropertyData(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 uint32_t size, const void* data) = 0;
  // The block runs on queue after each change of the property; listeners are never removed.
  [[nodiscard]] virtual OSStatus addPropertyListener(AudioObjectID object,
                                                     const AudioObjectPropertyAddress& address,
                                                     dispatch::QueueRef queue,
                                                     std::function<void()> block) = 0;

  // Device IO procedures.
  [[nodiscard]] virtual OSStatus createIOProcID(AudioObjectID device, dispatch::QueueRef queue,
                                                IOBlock block, IOProcID& id) = 0;
  [[nodiscard]] virtual OSStatus deviceStart(AudioObjectID device, IOProcID id) = 0;
  [[nodiscard]] virtual OSStatus deviceStop(AudioObjectID device, IOProcID id) = 0;
  [[nodiscard]] virtual OSStatus destroyIOProcID(AudioObjectID device, IOProcID id) = 0;

  // Audio output queues.
  [[nodiscard]] virtual OSStatus queueNewOutput(const AudioStreamBasicDescription& format,
                                                dispatch::QueueRef queue, OutputBlock block,
                                                AudioQueueRef& out) = 0;
  [[nodiscard]] virtual OSStatus queueSetCurrentDevice(AudioQueueRef queue,
                                                       const std::string& deviceUID) = 0;
  [[nodiscard]] virtual OSStatus queueAllocateBuffer(AudioQueueRef queue, uint32_t capacity,
                                                     AudioQueueBuffer*& buffer) = 0;
  [[nodiscard]] virtual OSStatus queueEnqueueBuffer(AudioQueueRef queue,
                                                    AudioQueueBuffer* buffer) = 0;
  [[nodiscard]] virtual OSStatus queueSetVolume(AudioQueueRef queue, float gain) = 0;
  [[nodiscard]] virtual OSStatus queueStart(AudioQueueRef queue) = 0;
  [[nodiscard]] virtual OSStatus queueStop(AudioQueueRef queue, bool immediate) = 0;
  [[nodiscard]] virtual OSStatus queueDispose(AudioQueueRef queue, bool immediate) = 0;
};

// The platform's audio hardware. Never null: without an audio system every call fails.
std::unique_ptr<AudioHardware> systemAudioHardware();

}  // namespace ostrel
