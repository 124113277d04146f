// Audio output queues on a PulseAudio-compatible server: one playback stream per started queue,
// fed from the loop's thread as the server asks, its buffers kept in an OutputBuffers.
//
// Public operations take the connection's lock; the rest runs with it held.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "audio_hardware.h"
#include "pulse_connection.h"
#include "pulse_devices.h"

namespace ostrel {

class PulseOutput {
 public:
  PulseOutput(PulseConnection& connection, const PulseDevices& devices)
      : connection_(connection), devices_(devices) {}
  PulseOutput(const PulseOutput&) = delete;
  PulseOutput& operator=(const PulseOutput&) = delete;

  [[nodiscard]] OSStatus queueNewOutput(const AudioStreamBasicDescription& format,
                                        dispatch::QueueRef queue, OutputBlock block,
                                        AudioQueueRef& out);
  [[nodiscard]] OSStatus queueSetCurrentDevice(AudioQueueRef queue, const std::string& deviceUID);
  [[nodiscard]] OSStatus queueAllocateBuffer(AudioQueueRef queue, uint32_t capacity,
                                             AudioQueueBuffer*& buffer);
  [[nodiscard]] OSStatus queueEnqueueBuffer(AudioQueueRef queue, AudioQueueBuffer* buffer);
  [[nodiscard]] OSStatus queueSetVolume(AudioQueueRef queue, float gain);
  [[nodiscard]] OSStatus queueStart(AudioQueueRef queue);
  [[nodiscard]] OSStatus queueStop(AudioQueueRef queue, bool immediate);
  [[nodiscard]] OSStatus queueDispose(AudioQueueRef queue, bool immediate);

  // Lock held: stops every queue's stream, before the connection closes.
  void stopAll();

 private:
  struct PulseQueue;

  std::shared_ptr<PulseQueue> findQueue(AudioQueueRef ref) const;
  // Hands the server as many enqueued buffers as it has room for, and the tap the buffers it
  // has played.
  static void feed(PulseQueue& q);
  static void onWrite(pa_stream* s, size_t bytes, void* queue);

  PulseConnection& connection_;
  const PulseDevices& devices_;
  std::map<AudioQueueRef, std::shared_ptr<PulseQueue>> queues_;
};

}  // namespace ostrel
