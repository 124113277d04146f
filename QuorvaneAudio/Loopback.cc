#include "Loopback.h"

#include <cstring>

namespace aspl {

namespace {

constexpr UInt64 kMask = Loopback::kFrames - 1;

// The device position of a sample time, truncated toward zero. Negative times (an input time
// just after IO starts) keep their place modulo the ring; a time that is not a number or out of
// any real range counts as 0 rather than being converted with undefined results.
UInt64 Position(Float64 sampleTime) {
  if (!(sampleTime > -9.0e18 && sampleTime < 9.0e18)) return 0;
  return static_cast<UInt64>(static_cast<SInt64>(sampleTime));
}

}  // namespace

OSStatus Loopback::OnStartIO() {
  std::memset(ring_, 0, sizeof ring_);
  return kAudioHardwareNoError;
}

void Loopback::OnWriteMixedOutput(const std::shared_ptr<Stream>&, Float64, Float64 timestamp,
                                  const void* bytes, UInt32 bytesCount) {
  if (bytesCount < kBytesPerFrame || !bytes) return;
  const auto* in = static_cast<const unsigned char*>(bytes);
  UInt64 frames = bytesCount / kBytesPerFrame;  // a trailing partial frame is ignored
  UInt64 slot = Position(timestamp) & kMask;
  // Copy in runs between the ring's end and its start; a later frame for the same slot (a write
  // longer than the ring) overwrites an earlier one, as frame-by-frame copying would.
  while (frames) {
    UInt64 run = frames < kFrames - slot ? frames : kFrames - slot;
    std::memcpy(&ring_[slot * kChannels], in, run * kBytesPerFrame);
    in += run * kBytesPerFrame;
    frames -= run;
    slot = (slot + run) & kMask;
  }
}

void Loopback::OnReadClientInput(const std::shared_ptr<Client>&, const std::shared_ptr<Stream>&,
                                 Float64, Float64 timestamp, void* bytes, UInt32 bytesCount) {
  if (bytesCount < kBytesPerFrame || !bytes) return;
  auto* out = static_cast<unsigned char*>(bytes);
  UInt64 frames = bytesCount / kBytesPerFrame;  // bytes past the last whole frame stay as they are
  UInt64 slot = Position(timestamp) & kMask;
  while (frames) {
    UInt64 run = frames < kFrames - slot ? frames : kFrames - slot;
    std::memcpy(out, &ring_[slot * kChannels], run * kBytesPerFrame);
    std::memset(&ring_[slot * kChannels], 0, run * kBytesPerFrame);
    out += run * kBytesPerFrame;
    frames -= run;
    slot = (slot + run) & kMask;
  }
}

}  // namespace aspl
