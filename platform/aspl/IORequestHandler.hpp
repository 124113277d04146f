// Hooks a driver installs on a device to move audio in the IO cycle, one per IO operation the
// device performs. Sample times are the cycle's input time for input hooks and its output time
// for output hooks; sizes are bytes for read and write hooks and frames for process hooks.
// `client` is null when the server did not register the client that the cycle runs for.
//
// Invoked on the audio server's real-time IO threads, under the device's IO lock: an override
// must not allocate, block, take a lock or make a system call.
#pragma once

#include <memory>

#include "aspl/Client.hpp"

namespace aspl {

class Stream;

class IORequestHandler {
 public:
  virtual ~IORequestHandler() = default;

  // Default: silence.
  virtual void OnReadClientInput(const std::shared_ptr<Client>& client,
                                 const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                 Float64 timestamp, void* bytes, UInt32 bytesCount);
  // Default: applies the stream's volume and mute controls, if it has any.
  virtual void OnProcessClientInput(const std::shared_ptr<Client>& client,
                                    const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                    Float64 timestamp, Float32* frames, UInt32 frameCount,
                                    UInt32 channelCount);
  // Default: nothing.
  virtual void OnProcessClientOutput(const std::shared_ptr<Client>& client,
                                     const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                     Float64 timestamp, Float32* frames, UInt32 frameCount,
                                     UInt32 channelCount);
  // Default: nothing.
  virtual void OnWriteClientOutput(const std::shared_ptr<Client>& client,
                                   const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                   Float64 timestamp, const void* bytes, UInt32 bytesCount);
  // Default: applies the stream's volume and mute controls, if it has any.
  virtual void OnProcessMixedOutput(const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                    Float64 timestamp, Float32* frames, UInt32 frameCount,
                                    UInt32 channelCount);
  // Default: nothing.
  virtual void OnWriteMixedOutput(const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                  Float64 timestamp, const void* bytes, UInt32 bytesCount);
};

}  // namespace aspl
