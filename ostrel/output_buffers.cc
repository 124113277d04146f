#include "output_buffers.h"

#include <algorithm>

namespace ostrel {

AudioQueueBuffer* OutputBuffers::allocate(uint32_t capacity) {
  if (capacity == 0) return nullptr;
  auto b = std::make_unique<Buffer>();
  b->storage.assign((capacity + 3) / 4, 0.0f);
  b->view.mAudioDataBytesCapacity = capacity;
  b->view.mAudioData = b->storage.data();
  scratch_.resize(scratch_.size() + b->storage.size());
  AudioQueueBuffer* view = &b->view;
  buffers_.push_back(std::move(b));
  return view;
}

bool OutputBuffers::owns(const AudioQueueBuffer* b) const {
  return std::any_of(buffers_.begin(), buffers_.end(),
                     [b](const auto& mine) { return &mine->view == b; });
}

OSStatus OutputBuffers::enqueue(AudioQueueBuffer* b) {
  if (!owns(b) || b->mAudioDataByteSize > b->mAudioDataBytesCapacity) {
    return kAudioQueueErr_InvalidBuffer;
  }
  if (b->mAudioDataByteSize == 0) return kAudioQueueErr_BufferEmpty;
  pending_.push_back(b);
  return kAudioHardwareNoError;
}

std::vector<AudioQueueBuffer*> OutputBuffers::takePlayed(size_t targetBytes) {
  const size_t waiting = targetBytes > room_ ? targetBytes - room_ : 0;
  std::vector<AudioQueueBuffer*> played;
  while (!inServer_.empty() && inServerBytes_ - inServer_.front().second >= waiting) {
    played.push_back(inServer_.front().first);
    inServerBytes_ -= inServer_.front().second;
    inServer_.pop_front();
  }
  return played;
}

// The gain is a plain factor on every sample, exact to the float, rather than the server's
// volume, whose steps would round it. From one factor to another it moves a little every frame,
// reaching the new one exactly on the last.
void OutputBuffers::scale(const float* from, float* to, size_t bytes, float start,
                          float end) const {
  const size_t samples = bytes / sizeof(float);
  if (start == end) {
    for (size_t i = 0; i < samples; ++i) to[i] = from[i] * end;
    return;
  }
  const size_t channels = frameBytes_ / sizeof(float), frames = samples / channels;
  for (size_t f = 0; f < frames; ++f) {
    const float g = f + 1 == frames ? end : start + (end - start) * float(f + 1) / float(frames);
    for (size_t c = 0; c < channels; ++c) to[f * channels + c] = from[f * channels + c] * g;
  }
}

size_t OutputBuffers::pack() {
  refused();  // a block still packed was never taken
  const float gain = gain_;
  float from = sentAt_.value_or(gain);  // only the first buffer glides
  size_t free = room_, total = 0;
  while (free > 0 && !pending_.empty()) {
    AudioQueueBuffer* b = pending_.front();
    const size_t bytes = b->mAudioDataByteSize / frameBytes_ * frameBytes_;
    // A buffer enqueued twice over would overrun the room for all of them; it waits its turn.
    if (total + bytes > scratch_.size() * sizeof(float)) break;
    pending_.pop_front();
    const float* samples = static_cast<const float*>(b->mAudioData);
    float* to = scratch_.data() + total / sizeof(float);
    scale(samples, to, bytes, from, gain);
    from = gain;
    total += bytes;
    free = free > bytes ? free - bytes : 0;
    packed_.emplace_back(b, bytes);
  }
  if (!packed_.empty()) packedAt_ = gain;
  starved_ = free > 0;
  return total;
}

void OutputBuffers::wrote(size_t bytes) {
  room_ = room_ > bytes ? room_ - bytes : 0;
  if (packedAt_) sentAt_ = packedAt_;
  packedAt_.reset();
  for (auto& [b, size] : packed_) {
    inServer_.emplace_back(b, size);
    inServerBytes_ += size;
  }
  packed_.clear();
}

void OutputBuffers::refused() {
  for (auto it = packed_.rbegin(); it != packed_.rend(); ++it) pending_.push_front(it->first);
  packed_.clear();
  packedAt_.reset();
}

void OutputBuffers::reset() {
  refused();
  room_ = 0;
  for (auto& [b, bytes] : inServer_) pending_.push_back(b);
  inServer_.clear();
  inServerBytes_ = 0;
}

void OutputBuffers::setGain(float gain) {
  if (!(gain >= 0.0f)) gain = 0.0f;  // NaN too
  gain_ = std::min(gain, 1.0f);
}

}  // namespace ostrel
