// The tap's audio hardware on Linux: the stand-in audio server's client library, one connection
// per AudioHardware. Without a daemon every call fails with the status the client gives
// (kAudioHardwareNotRunningError), as on a machine without an audio system.

#include <map>
#include <mutex>

#include "audio_backends.h"
#include "audiohost/client.h"

namespace ostrel {

// What the tap holds as an AudioQueueRef. Its buffers are the tap's view of the client's buffers:
// the same memory, with the size the tap sets copied over on enqueue.
struct OutputQueue {
  audiohost::Client::QueueRef queue;
  std::mutex mutex;  // guards the two maps
  std::map<QueueBuffer*, audiohost::Client::Buffer*> toClient;
  std::map<audiohost::Client::Buffer*, std::unique_ptr<QueueBuffer>> fromClient;
};

namespace {

audiohost::Address hostAddress(const PropertyAddress& a) {
  return {a.selector, a.scope, a.element};
}

class HostAudioHardware final : public AudioHardware {
 public:
  OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                               uint32_t& size) override {
    return client_.getPropertyDataSize(object, hostAddress(address), size);
  }
  OSStatus getPropertyData(AudioObjectID object, const PropertyAddress& address, uint32_t& size,
                           void* data) override {
    return client_.getPropertyData(object, hostAddress(address), size, data);
  }
  OSStatus getStringProperty(AudioObjectID object, const PropertyAddress& address,
                             std::string& value) override {
    return client_.getStringProperty(object, hostAddress(address), value);
  }
  OSStatus setPropertyData(AudioObjectID object, const PropertyAddress& address, uint32_t size,
                           const void* data) override {
    return client_.setPropertyData(object, hostAddress(address), size, data);
  }
  OSStatus addPropertyListener(AudioObjectID object, const PropertyAddress& address,
                               dispatch::QueueRef queue, std::function<void()> block) override {
    return client_.addPropertyListener(object, hostAddress(address), std::move(queue),
                                       std::move(block));
  }

  OSStatus createIOProcID(AudioObjectID device, dispatch::QueueRef queue, IOBlock block,
                          IOProcID& id) override {
    if (!block) return kAudioHardwareIllegalOperationError;
    auto run = [block = std::move(block)](const float* samples, uint32_t frames,
                                          uint32_t channels) {
      AudioBuffer buffer;
      buffer.numberChannels = channels;
      buffer.dataByteSize = frames * channels * sizeof(float);
      buffer.data = const_cast<float*>(samples);
      AudioBufferList list;
      list.numberBuffers = channels ? 1 : 0;
      list.buffers = channels ? &buffer : nullptr;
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

  OSStatus queueNewOutput(const StreamFormat& format, dispatch::QueueRef queue, OutputBlock block,
                          AudioQueueRef& out) override {
    if (!block) return kAudioQueueErr_InvalidParameter;
    auto q = std::make_shared<OutputQueue>();
    audiohost::Client::Format f;
    f.sampleRate = format.sampleRate;
    f.formatID = format.formatID;
    f.formatFlags = format.formatFlags;
    f.bytesPerPacket = format.bytesPerPacket;
    f.framesPerPacket = format.framesPerPacket;
    f.bytesPerFrame = format.bytesPerFrame;
    f.channelsPerFrame = format.channelsPerFrame;
    f.bitsPerChannel = format.bitsPerChannel;
    // The callback holds the queue weakly: the queue's own lifetime ends at dispose.
    std::weak_ptr<OutputQueue> weak = q;
    auto played = [weak, block = std::move(block)](audiohost::Client::Buffer* b) {
      auto q = weak.lock();
      if (!q) return;
      QueueBuffer* mine = nullptr;
      {
        std::lock_guard l(q->mutex);
        auto it = q->fromClient.find(b);
        if (it == q->fromClient.end()) return;
        mine = it->second.get();
      }
      block(q.get(), mine);
    };
    OSStatus s = client_.queueNewOutput(f, std::move(queue), std::move(played), q->queue);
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
                               QueueBuffer*& buffer) override {
    auto q = find(queue);
    if (!q) return kAudioQueueErr_InvalidParameter;
    audiohost::Client::Buffer* b = nullptr;
    OSStatus s = client_.queueAllocateBuffer(q->queue, capacity, b);
    if (s != kAudioHardwareNoError) return s;
    auto mine = std::make_unique<QueueBuffer>();
    mine->audioDataBytesCapacity = b->capacity;
    mine->audioData = b->data;
    std::lock_guard l(q->mutex);
    buffer = mine.get();
    q->toClient[mine.get()] = b;
    q->fromClient[b] = std::move(mine);
    return kAudioHardwareNoError;
  }
  OSStatus queueEnqueueBuffer(AudioQueueRef queue, QueueBuffer* buffer) override {
    auto q = find(queue);
    if (!q) return kAudioQueueErr_InvalidParameter;
    audiohost::Client::Buffer* b = nullptr;
    {
      std::lock_guard l(q->mutex);
      auto it = q->toClient.find(buffer);
      if (it == q->toClient.end()) return kAudioQueueErr_InvalidBuffer;
      b = it->second;
      b->size = buffer->audioDataByteSize;
    }
    return client_.queueEnqueueBuffer(q->queue, b);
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

std::unique_ptr<AudioHardware> audioHostHardware() {
  return std::make_unique<HostAudioHardware>();
}

}  // namespace ostrel
