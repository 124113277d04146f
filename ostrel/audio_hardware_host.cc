// The tap's audio hardware on Linux: the stand-in audio server's client library, one connection
// per AudioHardware. Without a daemon every call fails with the status the client gives
// (kAudioHardwareNotRunningError), as on a machine without an audio system.

#include <map>
#include <memory>
#include <mutex>

#include "audio_backends.h"
#include "audiohost/client.h"

namespace ostrel {

// What the tap holds as an AudioQueueRef: the client's queue. Buffers are the client's own.
struct OutputQueue {
  audiohost::Client::QueueRef queue;
};

namespace {

class HostAudioHardware final : public AudioHardware {
 public:
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               uint32_t& size) override {
    return client_.getPropertyDataSize(object, address, size);
  }
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           uint32_t& size, void* data) override {
    return client_.getPropertyData(object, address, size, data);
  }
  OSStatus getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::string& value) override {
    return client_.getStringProperty(object, address, value);
  }
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           uint32_t size, const void* data) override {
    return client_.setPropertyData(object, address, size, data);
  }
  OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               dispatch::QueueRef queue, std::function<void()> block) override {
    return client_.addPropertyListener(object, address, std::move(queue), std::move(block));
  }

  OSStatus createIOProcID(AudioObjectID device, dispatch::QueueRef queue, IOBlock block,
                          IOProcID& id) override {
    if (!block) return kAudioHardwareIllegalOperationError;
    auto run = [block = std::move(block)](const float* samples, uint32_t frames,
                                          uint32_t channels) {
      AudioBufferList list{channels ? 1u : 0u, {}};
      list.mBuffers[0] = {channels, uint32_t(frames * channels * sizeof(float)),
                          const_cast<float*>(samples)};
      block(list);
    };
    uint64_t made = 0;
    OSStatus s = client_.createIOProc(device, std::move(queue), std::move(run), made);
    if (s == kAudioHardwareNoError) id = made;
    return s;
  }
  OSStatus deviceStart(AudioObjectID device, IOProcID id) override {
    return client_.deviceStart(device, id);
  }
  OSStatus deviceStop(AudioObjectID device, IOProcID id) override {
    return client_.deviceStop(device, id);
  }
  OSStatus destroyIOProcID(AudioObjectID device, IOProcID id) override {
    return client_.destroyIOProc(device, id);
  }

  OSStatus queueNewOutput(const AudioStreamBasicDescription& format, dispatch::QueueRef queue,
                          OutputBlock block, AudioQueueRef& out) override {
    if (!block) return kAudioQueueErr_InvalidParameter;
    auto q = std::make_shared<OutputQueue>();
    // The callback holds the queue weakly: the queue's own lifetime ends at dispose.
    std::weak_ptr<OutputQueue> weak = q;
    auto played = [weak, block = std::move(block)](AudioQueueBuffer* b) {
      if (auto q = weak.lock()) block(q.get(), b);
    };
    OSStatus s = client_.queueNewOutput(format, std::move(queue), std::move(played), q->queue);
    if (s != kAudioHardwareNoError) return s;
    std::lock_guard l(mutex_);
    live_[q.get()] = q;
    out = q.get();
    return kAudioHardwareNoError;
  }

  OSStatus queueSetCurrentDevice(AudioQueueRef queue, const std::string& deviceUID) override {
    auto q = find(queue);
    if (!q) return kAudioQueueErr_InvalidParameter;
    return client_.queueSetCurrentDevice(q->queue, deviceUID);
  }
  OSStatus queueAllocateBuffer(AudioQueueRef queue, uint32_t capacity,
                               AudioQueueBuffer*& buffer) override {
    auto q = find(queue);
    if (!q) return kAudioQueueErr_InvalidParameter;
    return client_.queueAllocateBuffer(q->queue, capacity, buffer);
  }
  OSStatus queueEnqueueBuffer(AudioQueueRef queue, AudioQueueBuffer* buffer) override {
    auto q = find(queue);
    if (!q) return kAudioQueueErr_InvalidParameter;
    return client_.queueEnqueueBuffer(q->queue, buffer);
  }
  OSStatus queueSetVolume(AudioQueueRef queue, float gain) override {
    auto q = find(queue);
    if (!q) return kAudioQueueErr_InvalidParameter;
    return client_.queueSetVolume(q->queue, gain);
  }
  OSStatus queueStart(AudioQueueRef queue) override {
    auto q = find(queue);
    if (!q) return kAudioQueueErr_InvalidParameter;
    return client_.queueStart(q->queue);
  }
  OSStatus queueStop(AudioQueueRef queue, bool immediate) override {
    auto q = find(queue);
    if (!q) return kAudioQueueErr_InvalidParameter;
    return client_.queueStop(q->queue, immediate);
  }
  OSStatus queueDispose(AudioQueueRef queue, bool immediate) override {
    std::shared_ptr<OutputQueue> q;
    {
      std::lock_guard l(mutex_);
      auto it = live_.find(queue);
      if (it == live_.end()) return kAudioQueueErr_InvalidParameter;
      q = std::move(it->second);
      live_.erase(it);
    }
    // A callback already on its way keeps q, and with it the buffers, alive until it returns.
    return client_.queueDispose(q->queue, immediate);
  }

 private:
  // Looked up, never dereferenced blind: the tap may hold a queue it has already disposed.
  std::shared_ptr<OutputQueue> find(AudioQueueRef queue) {
    std::lock_guard l(mutex_);
    auto it = live_.find(queue);
    return it == live_.end() ? nullptr : it->second;
  }

  audiohost::Client client_;
  std::mutex mutex_;
  std::map<AudioQueueRef, std::shared_ptr<OutputQueue>> live_;
};

}  // namespace

std::unique_ptr<AudioHardware> audioHostHardware() { return std::make_unique<HostAudioHardware>(); }

}  // namespace ostrel
