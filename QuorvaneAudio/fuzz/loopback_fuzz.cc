// Drives the loopback's write and read hooks with arbitrary sample times, byte counts and
// interleavings, and checks every read against a plain model: one frame per slot, slot = sample
// time truncated toward zero modulo 65,536, a read hands the frames over and clears them.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Loopback.h"

namespace {

constexpr uint64_t kSlots = aspl::Loopback::kFrames;

struct Reader {
  const uint8_t* p;
  size_t left;
  template <typename T>
  T take() {
    T v{};
    size_t n = left < sizeof v ? left : sizeof v;
    std::memcpy(&v, p, n);
    p += n;
    left -= n;
    return v;
  }
};

uint64_t slotOf(double t) {
  if (!(t > -9.0e18 && t < 9.0e18)) return 0;
  int64_t whole = static_cast<int64_t>(t);
  return static_cast<uint64_t>(whole) % kSlots;
}

double sampleTime(Reader& in) {
  switch (in.take<uint8_t>() % 4) {
    case 0:
      return in.take<uint16_t>();  // the usual: whole frames near the start
    case 1:
      return static_cast<double>(in.take<int32_t>()) + in.take<uint8_t>() / 256.0;
    case 2:
      return -static_cast<double>(in.take<uint16_t>()) - 0.5;
    default:
      return in.take<double>();  // anything, NaN and infinities included
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* loop = new aspl::Loopback;  // 512 KiB of ring: made once, reset per input
  if (loop->OnStartIO() != kAudioHardwareNoError) __builtin_trap();
  static std::vector<uint64_t> model(kSlots);  // a frame's two floats, as bits
  std::fill(model.begin(), model.end(), 0);

  Reader in{data, size};
  std::vector<uint64_t> frames, got;
  while (in.left > 0) {
    bool write = in.take<uint8_t>() & 1;
    double t = sampleTime(in);
    uint32_t bytes = in.take<uint16_t>() % (3 * 8 * kSlots / 2);  // up to 1.5 laps, any remainder
    uint64_t whole = bytes / 8;
    uint64_t slot = slotOf(t);
    if (write) {
      frames.resize(whole);
      for (uint64_t i = 0; i < whole; ++i)
        frames[i] = (uint64_t(in.take<uint16_t>()) << 40) ^ i * 0x9E3779B97F4A7C15ull;
      std::vector<uint8_t> buf(bytes, 0xAB);
      if (whole) std::memcpy(buf.data(), frames.data(), whole * 8);
      loop->OnWriteMixedOutput(nullptr, 0, t, buf.data(), bytes);
      for (uint64_t i = 0; i < whole; ++i) model[(slot + i) % kSlots] = frames[i];
    } else {
      std::vector<uint8_t> buf(bytes, 0xCD);
      loop->OnReadClientInput(nullptr, nullptr, 0, t, buf.data(), bytes);
      got.resize(whole);
      if (whole) std::memcpy(got.data(), buf.data(), whole * 8);
      // What the model hands over, frame by frame: a later frame of the same read may find its
      // slot already cleared by an earlier one when the read is longer than the ring.
      for (uint64_t i = 0; i < whole; ++i) {
        uint64_t& m = model[(slot + i) % kSlots];
        if (got[i] != m) __builtin_trap();
        m = 0;
      }
      for (uint32_t b = static_cast<uint32_t>(whole * 8); b < bytes; ++b) {
        if (buf[b] != 0xCD) __builtin_trap();  // a partial frame's bytes stay as they were
      }
    }
  }
  return 0;
}
