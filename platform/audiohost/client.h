// The client side of the audio host: the audio hardware operations an application calls, served
// by the daemon over its socket. One Client is one connection; it connects on first use and again
// after the daemon went away. When no daemon answers, every operation fails with
// kAudioHardwareNotRunningError, as on a machine without an audio system.
//
// Threads: operations may be called from any thread. One reader thread per client receives the
// daemon's messages; listener blocks, IO blocks, output callbacks and recordings run through
// dispatch::async on the queue each caller named, never on the reader thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "audiohost/protocol.h"
#include "dispatch/dispatch.h"
#include "plugin/AudioQueue.h"

namespace audiohost {

class Client {
 public:
  // An empty path means defaultSocketPath().
  explicit Client(std::string socketPath = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Audio objects. size is the room at data on entry and the bytes written on return.
  [[nodiscard]] OSStatus getPropertyDataSize(uint32_t object,
                                             const AudioObjectPropertyAddress& address,
                                             uint32_t& size);
  [[nodiscard]] OSStatus getPropertyData(uint32_t object, const AudioObjectPropertyAddress& address,
                                         uint32_t& size, void* data);
  [[nodiscard]] OSStatus getStringProperty(uint32_t object,
                                           const AudioObjectPropertyAddress& address,
                                           std::string& value);
  [[nodiscard]] OSStatus setPropertyData(uint32_t object, const AudioObjectPropertyAddress& address,
                                         uint32_t size, const void* data);
  // The block runs on queue after each change; it stays for the life of the connection.
  [[nodiscard]] OSStatus addPropertyListener(uint32_t object,
                                             const AudioObjectPropertyAddress& address,
                                             dispatch::QueueRef queue, std::function<void()> block);

  // Device IO procedures. The block gets each cycle's input, interleaved floats (channels may be
  // 0 for a device without input), on queue, from deviceStart until deviceStop.
  using IOBlock = std::function<void(const float* samples, uint32_t frames, uint32_t channels)>;
  [[nodiscard]] OSStatus createIOProc(uint32_t device, dispatch::QueueRef queue, IOBlock block,
                                      uint64_t& id);
  [[nodiscard]] OSStatus deviceStart(uint32_t device, uint64_t id);
  [[nodiscard]] OSStatus deviceStop(uint32_t device, uint64_t id);
  [[nodiscard]] OSStatus destroyIOProc(uint32_t device, uint64_t id);

  // Output queues. Buffers belong to their queue and live as long as it does (even past dispose
  // while one of its callbacks is still on its way).
  class Queue;
  using QueueRef = std::shared_ptr<Queue>;
  // Runs on the queue given at creation with each buffer once it has been played.
  using OutputBlock = std::function<void(AudioQueueBuffer* buffer)>;
  [[nodiscard]] OSStatus queueNewOutput(const AudioStreamBasicDescription& format,
                                        dispatch::QueueRef queue, OutputBlock block, QueueRef& out);
  // An empty UID makes the queue play to the default output and follow it.
  [[nodiscard]] OSStatus queueSetCurrentDevice(const QueueRef& queue, const std::string& deviceUID);
  [[nodiscard]] OSStatus queueAllocateBuffer(const QueueRef& queue, uint32_t capacity,
                                             AudioQueueBuffer*& buffer);
  [[nodiscard]] OSStatus queueEnqueueBuffer(const QueueRef& queue, AudioQueueBuffer* buffer);
  [[nodiscard]] OSStatus queueSetVolume(const QueueRef& queue, float gain);
  [[nodiscard]] OSStatus queueStart(const QueueRef& queue);
  [[nodiscard]] OSStatus queueStop(const QueueRef& queue, bool immediate);
  [[nodiscard]] OSStatus queueDispose(const QueueRef& queue, bool immediate);

  // What a device plays, cycle by cycle (two interleaved channels), on queue until the client
  // goes away; with the host time (nanoseconds, as AudioGetCurrentHostTime counts them) at which
  // the cycle was due, so that recordings of devices on different clocks can be laid side by side.
  using RecordBlock =
      std::function<void(const float* samples, uint32_t frames, uint64_t cycleTime)>;
  [[nodiscard]] OSStatus record(const std::string& deviceUID, dispatch::QueueRef queue,
                                RecordBlock block, std::string* error = nullptr);

  // A request the control tool makes (plug, unplug, fail, ...). The daemon's reply, with its
  // "status" and, on failure, an "error" text, lands in reply when given.
  [[nodiscard]] OSStatus control(const nlohmann::json& request, nlohmann::json* reply = nullptr);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace audiohost
