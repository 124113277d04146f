// The client side of the audio host: the audio hardware operations an application calls, served
// by the daemon over its socket. One Client is one connection; it connects on first use and again
// after the daemon went away. When no daemon answers, every operation fails with kNotRunning, as
// on a machine without an audio system.
//
// Threads: operations may be called from any thread. One reader thread per client receives the
// daemon's messages; listener blocks, IO blocks, output callbacks and recordings run through
// dispatch::async on the queue each caller named, never on the reader thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "audiohost/protocol.h"
#include "dispatch/dispatch.h"

namespace audiohost {

class Client {
 public:
  // An empty path means defaultSocketPath().
  explicit Client(std::string socketPath = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Audio objects. size is the room at data on entry and the bytes written on return.
  Status getPropertyDataSize(uint32_t object, const Address& address, uint32_t& size);
  Status getPropertyData(uint32_t object, const Address& address, uint32_t& size, void* data);
  Status getStringProperty(uint32_t object, const Address& address, std::string& value);
  Status setPropertyData(uint32_t object, const Address& address, uint32_t size, const void* data);
  // The block runs on queue after each change; it stays for the life of the connection.
  Status addPropertyListener(uint32_t object, const Address& address, dispatch::QueueRef queue,
                             std::function<void()> block);

  // Device IO procedures. The block gets each cycle's input, interleaved floats (channels may be
  // 0 for a device without input), on queue, from deviceStart until deviceStop.
  using IOBlock = std::function<void(const float* samples, uint32_t frames, uint32_t channels)>;
  Status createIOProc(uint32_t device, dispatch::QueueRef queue, IOBlock block, uint64_t& id);
  Status deviceStart(uint32_t device, uint64_t id);
  Status deviceStop(uint32_t device, uint64_t id);
  Status destroyIOProc(uint32_t device, uint64_t id);

  // Output queues. Buffers belong to their queue and live as long as it does (even past dispose
  // while one of its callbacks is still on its way).
  struct Format {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
  };
  struct Buffer {
    uint32_t capacity = 0;
    uint32_t size = 0;
    void* data = nullptr;
  };
  class Queue;
  using QueueRef = std::shared_ptr<Queue>;
  // Runs on the queue given at creation with each buffer once it has been played.
  using OutputBlock = std::function<void(Buffer* buffer)>;
  Status queueNewOutput(const Format& format, dispatch::QueueRef queue, OutputBlock block,
                        QueueRef& out);
  // An empty UID makes the queue play to the default output and follow it.
  Status queueSetCurrentDevice(const QueueRef& queue, const std::string& deviceUID);
  Status queueAllocateBuffer(const QueueRef& queue, uint32_t capacity, Buffer*& buffer);
  Status queueEnqueueBuffer(const QueueRef& queue, Buffer* buffer);
  Status queueSetVolume(const QueueRef& queue, float gain);
  Status queueStart(const QueueRef& queue);
  Status queueStop(const QueueRef& queue, bool immediate);
  Status queueDispose(const QueueRef& queue, bool immediate);

  // What a device plays, cycle by cycle (two interleaved channels), on queue until the client
  // goes away.
  using RecordBlock = std::function<void(const float* samples, uint32_t frames)>;
  Status record(const std::string& deviceUID, dispatch::QueueRef queue, RecordBlock block,
                std::string* error = nullptr);

  // A request the control tool makes (plug, unplug, fail, ...). The daemon's reply, with its
  // "status" and, on failure, an "error" text, lands in reply when given.
  Status control(const nlohmann::json& request, nlohmann::json* reply = nullptr);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace audiohost
