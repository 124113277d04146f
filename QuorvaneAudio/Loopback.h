// The loopback itself: what the audio server mixes into the device's output comes back out of
// its input at the same device sample time, once, unscaled.
//
// The most recent 65,536 output frames live in a ring inside the object, addressed only by
// sample time: the slot of position p is p mod 65,536. A read hands over what the slots hold and
// clears them, so each frame reaches the first reader and only that one.
//
// The kit calls every hook under the device's IO lock, so the ring needs no lock of its own; the
// hooks run in the real-time IO cycle and allocate nothing, block on nothing and make no system
// call.
#pragma once

#include <aspl/ControlRequestHandler.hpp>
#include <aspl/IORequestHandler.hpp>

namespace aspl {

class Loopback : public ControlRequestHandler, public IORequestHandler {
 public:
  static constexpr UInt32 kFrames = 65536;
  static constexpr UInt32 kChannels = 2;
  static constexpr UInt32 kBytesPerFrame = kChannels * sizeof(Float32);

  // A new run of IO starts the device timeline again at 0: forget the previous run.
  [[nodiscard]] OSStatus OnStartIO() override;

  void OnWriteMixedOutput(const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                          Float64 timestamp, const void* bytes, UInt32 bytesCount) override;
  void OnReadClientInput(const std::shared_ptr<Client>& client,
                         const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                         Float64 timestamp, void* bytes, UInt32 bytesCount) override;

  // Left empty on purpose: the kit's defaults would apply the volume and mute controls, and the
  // loop must carry the audio at full level whatever they say.
  void OnProcessMixedOutput(const std::shared_ptr<Stream>&, Float64, Float64, Float32*, UInt32,
                            UInt32) override {}
  void OnProcessClientInput(const std::shared_ptr<Client>&, const std::shared_ptr<Stream>&, Float64,
                            Float64, Float32*, UInt32, UInt32) override {}

 private:
  Float32 ring_[kFrames * kChannels] = {};
};

}  // namespace aspl
