// Play-through: the ring feeds an output queue on the real output, at the gain the user set on
// the loopback device (which is the default output, so the system's volume keys act on it).
#include <cstring>

#include "tap.h"

namespace ostrel {

namespace {

constexpr int kBuffers = 3;
constexpr uint32_t kBufferBytes = static_cast<uint32_t>(RATE / 100) * 4 * CH;  // 10 ms

AudioStreamBasicDescription playbackFormat() {
  AudioStreamBasicDescription f{};
  FillOutASBDForLPCM(f, RATE, CH, 32, 32, true, false);
  return f;
}

// A device without a UID cannot be named to the queue, so it counts as a failure too; so does
// one with the loopback device's UID, which would play the call into what is captured.
OSStatus pointAtReal(AudioQueueRef made) {
  const std::string realUID = uid(real);
  if (realUID.empty() || realUID == OUR_UID) return kAudioHardwareBadDeviceError;
  return hw->queueSetCurrentDevice(made, realUID);
}

}  // namespace

void disposeQueue(AudioQueueRef audioQueue) {
  // A queue the server no longer knows is as gone as a disposed one.
  (void)hw->queueStop(audioQueue, true);
  (void)hw->queueDispose(audioQueue, true);
}

void startPlayback() {
  if (queue) {
    disposeQueue(queue);
    queue = nullptr;
  }
  ring->clear();
  auto playQueue = dispatch::serialQueue("ostrel.play", dispatch::QoS::userInteractive);
  AudioQueueRef made = nullptr;
  OSStatus status = hw->queueNewOutput(playbackFormat(), playQueue, playCallback, made);
  playQueue.reset();
  if (status != 0 || made == nullptr) {
    log("WARN playback queue (" + std::to_string(status) + ")");
    return;
  }
  // Left unpointed, the queue would play on the default output, which is the loopback device:
  // the call would be fed back into itself. Better no play-through until the next rebuild.
  if (OSStatus pointed = pointAtReal(made); pointed != 0) {
    disposeQueue(made);
    log("WARN playback device (" + std::to_string(pointed) + ")");
    return;
  }
  for (int i = 0; i < kBuffers; ++i) {
    AudioQueueBuffer* buffer = nullptr;
    if (hw->queueAllocateBuffer(made, kBufferBytes, buffer) != 0 || buffer == nullptr) continue;
    std::memset(buffer->mAudioData, 0, buffer->mAudioDataBytesCapacity);
    buffer->mAudioDataByteSize = buffer->mAudioDataBytesCapacity;
    // Like one that failed to allocate, a buffer refused here leaves the queue one short.
    (void)hw->queueEnqueueBuffer(made, buffer);
  }
  queue = made;
  // A refused gain leaves the queue at full level until the next volume change sets it again.
  (void)hw->queueSetVolume(queue, gain);
  status = hw->queueStart(queue);
  if (status != 0) log("WARN playback start (" + std::to_string(status) + ")");
}

void playCallback(AudioQueueRef audioQueue, AudioQueueBuffer* buffer) {
  ring->pop(static_cast<float*>(buffer->mAudioData), buffer->mAudioDataBytesCapacity / 4);
  buffer->mAudioDataByteSize = buffer->mAudioDataBytesCapacity;
  (void)hw->queueEnqueueBuffer(audioQueue, buffer);  // refused only by a queue being disposed
}

float gainFor(std::optional<uint32_t> mute, std::optional<float> volume) {
  if (mute && *mute != 0) return 0.0f;
  // The control's 0-to-1 scale is perceptual; squaring it gives the amplitude.
  return volume ? *volume * *volume : 1.0f;
}

void readVolume(AudioObjectID loopback) {
  std::optional<float> volume;
  for (uint32_t element : {0u, 1u}) {
    float v = 1.0f;
    uint32_t size = sizeof v;
    if (hw->getPropertyData(
            loopback,
            addr(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, element), size,
            &v) == 0) {
      volume = v;
      break;
    }
  }
  uint32_t muted = 0;
  uint32_t size = sizeof muted;
  std::optional<uint32_t> mute;
  if (hw->getPropertyData(loopback, addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput),
                          size, &muted) == 0) {
    mute = muted;
  }
  gain = gainFor(mute, volume);
  if (queue) (void)hw->queueSetVolume(queue, gain);  // the next change tries again
}

}  // namespace ostrel
