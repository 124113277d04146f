// An in-process audio system for the tap's tests: a device table, the default output, listeners
// the test fires, IO procedures and output queues the test drives, any operation made to fail
// with a chosen status, and a journal of what was called (status lines go into it too, so a test
// can see their order against the calls).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_hardware.h"

namespace ostrel {

struct OutputQueue {
  AudioStreamBasicDescription format;
  dispatch::QueueRef dispatchQueue;
  OutputBlock block;
  std::string deviceUID;
  float volume = -1;
  bool running = false;
  bool disposed = false;
  std::vector<std::unique_ptr<AudioQueueBuffer>> buffers;
  std::vector<std::vector<float>> storage;
  std::vector<AudioQueueBuffer*> enqueued;
};

struct FakeDevice {
  AudioObjectID id = 0;
  std::string uid;
  std::string name;
  uint32_t transport = kAudioDeviceTransportTypeUSB;
  uint32_t outputStreams = 1;
  std::optional<uint32_t> canBeDefault = 1;  // none: the property cannot be read
  uint32_t isAlive = 1;
  bool listed = true;
  std::map<uint32_t, float> volume;  // by element
  std::optional<uint32_t> mute;
};

class FakeHardware final : public AudioHardware {
 public:
  FakeHardware();
  ~FakeHardware() override;

  FakeDevice& add(FakeDevice device);
  FakeDevice* device(AudioObjectID id);
  AudioObjectID defaultOut = 0;
  bool devicesReadable = true;

  // Every later call of the named operation fails with status, until cleared.
  void fail(const std::string& operation, OSStatus status) { failures_[operation] = status; }
  void clearFailures() { failures_.clear(); }

  std::vector<std::string> journal();
  void note(const std::string& entry);  // used as the tap's status-line sink in tests

  // Runs each listener of (object, selector) on its queue, as the platform does after a change.
  void notify(AudioObjectID object, uint32_t selector);
  size_t listenerCount();

  // Delivers interleaved input to every running IO procedure of device, on its queue, and waits.
  void deliverInput(AudioObjectID device, std::vector<float> samples);
  size_t ioProcCount();
  // Plays the first enqueued buffer of the queue: hands it back through the queue's callback on
  // its dispatch queue and waits. Returns what the buffer held (scaled by nothing).
  std::vector<float> playOne(AudioQueueRef queue);
  std::vector<OutputQueue*> queues();

  OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&,
                               uint32_t&) override;
  OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t&,
                           void*) override;
  OSStatus getStringProperty(AudioObjectID, const AudioObjectPropertyAddress&,
                             std::string&) override;
  OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t,
                           const void*) override;
  OSStatus addPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, dispatch::QueueRef,
                               std::function<void()>) override;
  OSStatus createIOProcID(AudioObjectID, dispatch::QueueRef, IOBlock, IOProcID&) override;
  OSStatus deviceStart(AudioObjectID, IOProcID) override;
  OSStatus deviceStop(AudioObjectID, IOProcID) override;
  OSStatus destroyIOProcID(AudioObjectID, IOProcID) override;
  OSStatus queueNewOutput(const AudioStreamBasicDescription&, dispatch::QueueRef, OutputBlock,
                          AudioQueueRef&) override;
  OSStatus queueSetCurrentDevice(AudioQueueRef, const std::string&) override;
  OSStatus queueAllocateBuffer(AudioQueueRef, uint32_t, AudioQueueBuffer*&) override;
  OSStatus queueEnqueueBuffer(AudioQueueRef, AudioQueueBuffer*) override;
  OSStatus queueSetVolume(AudioQueueRef, float) override;
  OSStatus queueStart(AudioQueueRef) override;
  OSStatus queueStop(AudioQueueRef, bool) override;
  OSStatus queueDispose(AudioQueueRef, bool) override;

 private:
  struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    dispatch::QueueRef queue;
    std::function<void()> block;
  };
  struct Proc {
    AudioObjectID device;
    dispatch::QueueRef queue;
    IOBlock block;
    bool running = false;
  };
  std::optional<OSStatus> failure(const std::string& operation);
  void record(const std::string& entry);

  std::recursive_mutex mutex_;
  std::vector<FakeDevice> devices_;
  std::map<std::string, OSStatus> failures_;
  std::vector<std::string> journal_;
  std::vector<Listener> listeners_;
  std::map<IOProcID, Proc> procs_;
  IOProcID nextProc_ = 1;
  std::vector<std::unique_ptr<OutputQueue>> queues_;
};

}  // namespace ostrel
