// The client's output queues: made, pointed at a device, fed and stopped through the daemon;
// their buffers live in the client and travel as the data of one-way enqueue messages.

#include <cmath>
#include <cstring>

#include "audiohost/client.h"
#include "audiohost/client_state.h"

namespace audiohost {

using nlohmann::json;

OSStatus Client::queueNewOutput(const AudioStreamBasicDescription& f, dispatch::QueueRef queue,
                                OutputBlock block, QueueRef& out) {
  if (!queue || !block) return kAudioQueueErr_InvalidParameter;
  // JSON has no NaN or infinity: such a rate would reach the daemon as null, a malformed request,
  // where it is a format the daemon does not play like any other rate but its own.
  if (!std::isfinite(f.mSampleRate)) return kAudioFormatUnsupportedDataFormatError;
  Message reply;
  OSStatus s = state_->status({{"op", op::kQueueNew},
                               {"rate", f.mSampleRate},
                               {"fmt", f.mFormatID},
                               {"flags", f.mFormatFlags},
                               {"bpf", f.mBytesPerFrame},
                               {"ch", f.mChannelsPerFrame},
                               {"bits", f.mBitsPerChannel},
                               {"fpp", f.mFramesPerPacket}},
                              reply);
  if (s != kAudioHardwareNoError) return s;
  auto q = std::make_shared<Queue>();
  q->id = reply.head.value("q", 0u);
  q->bytesPerFrame = f.mBytesPerFrame;
  q->queue = std::move(queue);
  q->block = std::move(block);
  {
    std::lock_guard l(state_->mutex);
    state_->queues[q->id] = q;
  }
  out = q;
  return kAudioHardwareNoError;
}

static bool live(const Client::QueueRef& q) {
  if (!q) return false;
  std::lock_guard l(q->mutex);
  return !q->disposed;
}

OSStatus Client::queueSetCurrentDevice(const QueueRef& q, const std::string& uid) {
  if (!live(q)) return kAudioQueueErr_InvalidParameter;
  Message reply;
  return state_->status({{"op", op::kQueueDevice}, {"q", q->id}, {"uid", uid}}, reply);
}

OSStatus Client::queueAllocateBuffer(const QueueRef& q, uint32_t capacity,
                                     AudioQueueBuffer*& buffer) {
  if (!q || capacity == 0 || capacity > kMaxData) return kAudioQueueErr_InvalidParameter;
  std::lock_guard l(q->mutex);
  if (q->disposed) return kAudioQueueErr_InvalidParameter;
  auto slot = std::make_unique<Queue::Slot>();
  slot->storage = std::make_unique<char[]>(capacity);  // zeroed
  slot->buffer.mAudioDataBytesCapacity = capacity;
  slot->buffer.mAudioData = slot->storage.get();
  buffer = &slot->buffer;
  q->slots.push_back(std::move(slot));
  return kAudioHardwareNoError;
}

OSStatus Client::queueEnqueueBuffer(const QueueRef& q, AudioQueueBuffer* buffer) {
  if (!q) return kAudioQueueErr_InvalidParameter;
  std::string frame;
  {
    std::lock_guard l(q->mutex);
    if (q->disposed) return kAudioQueueErr_InvalidParameter;
    Queue::Slot* slot = q->find(buffer);
    if (!slot || buffer->mAudioDataByteSize > buffer->mAudioDataBytesCapacity ||
        buffer->mAudioData != slot->storage.get()) {
      return kAudioQueueErr_InvalidBuffer;
    }
    if (buffer->mAudioDataByteSize == 0) return kAudioQueueErr_BufferEmpty;
    if (slot->enqueued) return kAudioQueueErr_BufferEnqueuedTwice;
    uint32_t bytes = buffer->mAudioDataByteSize - buffer->mAudioDataByteSize % q->bytesPerFrame;
    if (bytes == 0) return kAudioQueueErr_BufferEmpty;
    size_t index = 0;
    for (size_t i = 0; i < q->slots.size(); ++i) {
      if (q->slots[i].get() == slot) index = i;
    }
    slot->enqueued = true;
    frame = encode({{"op", op::kQueueEnqueue}, {"q", q->id}, {"buf", index}}, buffer->mAudioData,
                   bytes);
  }
  // One way: the daemon has nothing to say that the buffer's return would not say.
  if (!state_->ensureConnected() || !state_->sendFrame(frame)) return kAudioHardwareNotRunningError;
  return kAudioHardwareNoError;
}

OSStatus Client::queueSetVolume(const QueueRef& q, float gain) {
  if (!live(q)) return kAudioQueueErr_InvalidParameter;
  Message reply;
  return state_->status({{"op", op::kQueueVolume}, {"q", q->id}, {"gain", gain}}, reply);
}

OSStatus Client::queueStart(const QueueRef& q) {
  if (!live(q)) return kAudioQueueErr_InvalidParameter;
  Message reply;
  return state_->status({{"op", op::kQueueStart}, {"q", q->id}}, reply);
}

OSStatus Client::queueStop(const QueueRef& q, bool immediate) {
  if (!live(q)) return kAudioQueueErr_InvalidParameter;
  Message reply;
  return state_->status({{"op", op::kQueueStop}, {"q", q->id}, {"imm", immediate}}, reply);
}

OSStatus Client::queueDispose(const QueueRef& q, bool) {
  if (!q) return kAudioQueueErr_InvalidParameter;
  OutputBlock block;  // destroyed outside the lock: it may hold the last reference to its owner
  {
    std::lock_guard l(q->mutex);
    if (q->disposed) return kAudioQueueErr_InvalidParameter;
    q->disposed = true;
    block = std::move(q->block);
    q->block = nullptr;
  }
  {
    std::lock_guard l(state_->mutex);
    state_->queues.erase(q->id);
  }
  Message reply;
  OSStatus s = state_->status({{"op", op::kQueueDispose}, {"q", q->id}}, reply);
  // A daemon that went away took the queue with it: disposed all the same.
  return s == kAudioHardwareNotRunningError ? kAudioHardwareNoError : s;
}

OSStatus Client::record(const std::string& uid, dispatch::QueueRef queue, RecordBlock block,
                        std::string* error) {
  if (!queue || !block) return kAudioHardwareIllegalOperationError;
  Message reply;
  OSStatus s = state_->status({{"op", op::kRecord}, {"uid", uid}}, reply);
  if (s != kAudioHardwareNoError) {
    if (error) *error = reply.head.value("error", "");
    return s;
  }
  std::lock_guard l(state_->mutex);
  state_->recordings[reply.head.value("rec", uint64_t(0))] = {std::move(queue), std::move(block)};
  return kAudioHardwareNoError;
}

}  // namespace audiohost
