// The tap's hot paths against plain references measured in the same run:
// - the ring: push then pop of 480-frame stereo buffers, against memcpy of the same samples;
// - the conversion: capture blocks of 512 frames, as a multiple of real time on one core.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tap.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double secondsFor(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

volatile float sink;

}  // namespace

int main() {
  constexpr int kSamples = 480 * 2;
  constexpr int kRounds = 200000;
  std::vector<float> in(kSamples), out(kSamples), mid(kSamples);
  for (int i = 0; i < kSamples; ++i) in[i] = std::sin(i * 0.01f);

  ostrel::Ring ring(ostrel::RATE, ostrel::CH);
  double ringTime = secondsFor([&] {
    for (int r = 0; r < kRounds; ++r) {
      ring.push(in.data(), kSamples);
      ring.pop(out.data(), kSamples);
    }
  });
  sink = out[7];
  double copyTime = secondsFor([&] {
    for (int r = 0; r < kRounds; ++r) {
      std::memcpy(mid.data(), in.data(), sizeof(float) * kSamples);
      std::memcpy(out.data(), mid.data(), sizeof(float) * kSamples);
      sink = out[r % kSamples];
    }
  });
  std::printf(
      "ring push+pop of 480-frame buffers: %.1f ns per buffer, memcpy %.1f ns: ratio %.2f\n",
      ringTime / kRounds * 1e9, copyTime / kRounds * 1e9, copyTime / ringTime);

  ostrel::ring = &ring;
  ostrel::audioFD = open("/dev/null", O_WRONLY);
  std::vector<float> block(1024);
  for (int i = 0; i < 1024; ++i) block[i] = 0.5f * std::sin(i * 0.05f);
  AudioBufferList list{1, {{2, sizeof(float) * 1024, block.data()}}};
  ostrel::Resampler resampler;
  constexpr int kBlocks = 200000;
  double convTime = secondsFor([&] {
    for (int b = 0; b < kBlocks; ++b) ostrel::captureBlock(list, 3.0, resampler);
  });
  double audioSeconds = kBlocks * 512 / ostrel::RATE;
  std::printf("capture conversion: %.0fx real time on one core (goal >= 2000x)\n",
              audioSeconds / convTime);
}
