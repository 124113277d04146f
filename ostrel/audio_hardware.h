// The audio hardware operations the tap relies on, behind one interface: audio object properties
// and listeners, device IO procedures and audio output queues. On macOS these are the system's
// audio hardware services; on Linux the stand-in audio server's client library serves them
// (audio_hardware_host.cc), and tests use an in-process fake. Abstract so it can be swapped.
//
// Every operation returns the platform's status, 0 on success, with the platform's codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dispatch/dispatch.h"

namespace ostrel {

using AudioObjectID = uint32_t;
using OSStatus = int32_t;

constexpr uint32_t fourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

struct PropertyAddress {
  uint32_t selector;
  uint32_t scope;
  uint32_t element;
  bool operator==(const PropertyAddress&) const = default;
};

constexpr AudioObjectID kAudioObjectSystemObject = 1;
constexpr AudioObjectID kAudioObjectUnknown = 0;

constexpr uint32_t kAudioObjectPropertyScopeGlobal = fourCC("glob");
constexpr uint32_t kAudioObjectPropertyScopeOutput = fourCC("outp");
constexpr uint32_t kAudioObjectPropertyScopeInput = fourCC("inpt");
constexpr uint32_t kAudioObjectPropertyElementMain = 0;

constexpr uint32_t kAudioHardwarePropertyDevices = fourCC("dev#");
constexpr uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");
constexpr uint32_t kAudioDevicePropertyDeviceUID = fourCC("uid ");
constexpr uint32_t kAudioObjectPropertyName = fourCC("lnam");
constexpr uint32_t kAudioDevicePropertyStreams = fourCC("stm#");
constexpr uint32_t kAudioDevicePropertyDeviceIsAlive = fourCC("livn");
constexpr uint32_t kAudioDevicePropertyDeviceCanBeDefaultDevice = fourCC("dflt");
constexpr uint32_t kAudioDevicePropertyTransportType = fourCC("tran");
constexpr uint32_t kAudioDevicePropertyVolumeScalar = fourCC("volm");
constexpr uint32_t kAudioDevicePropertyMute = fourCC("mute");

constexpr uint32_t kAudioDeviceTransportTypeBuiltIn = fourCC("bltn");
constexpr uint32_t kAudioDeviceTransportTypeVirtual = fourCC("virt");
constexpr uint32_t kAudioDeviceTransportTypeUSB = fourCC("usb ");
constexpr uint32_t kAudioDeviceTransportTypeBluetooth = fourCC("blue");

constexpr uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;

// Status codes, with the platform's values.
constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourCC("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourCC("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCC("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourCC("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourCC("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCC("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourCC("!dev"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourCC("unop"));
constexpr OSStatus kAudioDevicePermissionsError = OSStatus(fourCC("!hog"));
constexpr OSStatus kAudioQueueErr_InvalidBuffer = -66687;
constexpr OSStatus kAudioQueueErr_BufferEmpty = -66686;
constexpr OSStatus kAudioQueueErr_InvalidParameter = -66682;
constexpr OSStatus kAudioQueueErr_CannotStart = -66681;
constexpr OSStatus kAudioQueueErr_InvalidDevice = -66680;
constexpr OSStatus kAudioQueueErr_InvalidRunState = -66678;
constexpr OSStatus kAudioQueueErr_InvalidQueueType = -66677;
constexpr OSStatus kAudioFormatUnsupportedDataFormatError = OSStatus(fourCC("fmt?"));

// One buffer of device IO: interleaved samples in the device's stream format.
struct AudioBuffer {
  uint32_t numberChannels = 0;
  uint32_t dataByteSize = 0;
  void* data = nullptr;
};
struct AudioBufferList {
  uint32_t numberBuffers = 0;
  AudioBuffer* buffers = nullptr;
};
using IOProcID = uint64_t;  // 0 names no procedure
// Called once per IO cycle on the queue given at creation, with the device's input.
using IOBlock = std::function<void(const AudioBufferList& input)>;

struct StreamFormat {
  double sampleRate = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
};

// A buffer of an output queue. Owned by its queue; valid until the queue is disposed.
struct QueueBuffer {
  uint32_t audioDataBytesCapacity = 0;
  uint32_t audioDataByteSize = 0;
  void* audioData = nullptr;
};
struct OutputQueue;  // opaque; the implementation defines it
using AudioQueueRef = OutputQueue*;
// Called on the queue given at creation with each buffer once it has been played.
using OutputBlock = std::function<void(AudioQueueRef, QueueBuffer*)>;

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  // Audio objects.
  virtual OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                                       uint32_t& size) = 0;
  // size is the room at data on entry and the bytes written on return.
  virtual OSStatus getPropertyData(AudioObjectID object, const PropertyAddress& address,
                                   uint32_t& size, void* data) = 0;
  // A string-reference property, converted to UTF-8 with the reference released.
  virtual OSStatus getStringProperty(AudioObjectID object, const PropertyAddress& address,
                                     std::string& value) = 0;
  virtual OSStatus setPropertyData(AudioObjectID object, const PropertyAddress& address,
                                   uint32_t size, const void* data) = 0;
  // The block runs on queue after each change of the property; listeners are never removed.
  virtual OSStatus addPropertyListener(AudioObjectID object, const PropertyAddress& address,
                                       dispatch::QueueRef queue, std::function<void()> block) = 0;

  // Device IO procedures.
  virtual OSStatus createIOProcID(AudioObjectID device, dispatch::QueueRef queue, IOBlock block,
                                  IOProcID& id) = 0;
  virtual OSStatus deviceStart(AudioObjectID device, IOProcID id) = 0;
  virtual OSStatus deviceStop(AudioObjectID device, IOProcID id) = 0;
  virtual OSStatus destroyIOProcID(AudioObjectID device, IOProcID id) = 0;

  // Audio output queues.
  virtual OSStatus queueNewOutput(const StreamFormat& format, dispatch::QueueRef queue,
                                  OutputBlock block, AudioQueueRef& out) = 0;
  virtual OSStatus queueSetCurrentDevice(AudioQueueRef queue, const std::string& deviceUID) = 0;
  virtual OSStatus queueAllocateBuffer(AudioQueueRef queue, uint32_t capacity,
                                       QueueBuffer*& buffer) = 0;
  virtual OSStatus queueEnqueueBuffer(AudioQueueRef queue, QueueBuffer* buffer) = 0;
  virtual OSStatus queueSetVolume(AudioQueueRef queue, float gain) = 0;
  virtual OSStatus queueStart(AudioQueueRef queue) = 0;
  virtual OSStatus queueStop(AudioQueueRef queue, bool immediate) = 0;
  virtual OSStatus queueDispose(AudioQueueRef queue, bool immediate) = 0;
};

// The platform's audio hardware. Never null: without an audio system every call fails.
std::unique_ptr<AudioHardware> systemAudioHardware();

}  // namespace ostrel
