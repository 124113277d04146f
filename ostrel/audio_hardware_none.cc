// The audio hardware of a machine without an audio system: every call fails, as the platform's
// services do when their server is not running.
#include "audio_hardware.h"

namespace ostrel {

namespace {

class NoAudioHardware final : public AudioHardware {
  static constexpr OSStatus kFail = kAudioHardwareNotRunningError;

 public:
  OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&,
                               uint32_t&) override {
    return kFail;
  }
  OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t&,
                           void*) override {
    return kFail;
  }
  OSStatus getStringProperty(AudioObjectID, const AudioObjectPropertyAddress&,
                             std::string&) override {
    return kFail;
  }
  OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t,
                           const void*) override {
    return kFail;
  }
  OSStatus addPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, dispatch::QueueRef,
                               std::function<void()>) override {
    return kFail;
  }
  OSStatus createIOProcID(AudioObjectID, dispatch::QueueRef, IOBlock, IOProcID&) override {
    return kFail;
  }
  OSStatus deviceStart(AudioObjectID, IOProcID) override { return kFail; }
  OSStatus deviceStop(AudioObjectID, IOProcID) override { return kFail; }
  OSStatus destroyIOProcID(AudioObjectID, IOProcID) override { return kFail; }
  OSStatus queueNewOutput(const AudioStreamBasicDescription&, dispatch::QueueRef, OutputBlock,
                          AudioQueueRef&) override {
    return kFail;
  }
  OSStatus queueSetCurrentDevice(AudioQueueRef, const std::string&) override { return kFail; }
  OSStatus queueAllocateBuffer(AudioQueueRef, uint32_t, AudioQueueBuffer*&) override {
    return kFail;
  }
  OSStatus queueEnqueueBuffer(AudioQueueRef, AudioQueueBuffer*) override { return kFail; }
  OSStatus queueSetVolume(AudioQueueRef, float) override { return kFail; }
  OSStatus queueStart(AudioQueueRef) override { return kFail; }
  OSStatus queueStop(AudioQueueRef, bool) override { return kFail; }
  OSStatus queueDispose(AudioQueueRef, bool) override { return kFail; }
};

}  // namespace

std::unique_ptr<AudioHardware> systemAudioHardware() { return std::make_unique<NoAudioHardware>(); }

}  // namespace ostrel
