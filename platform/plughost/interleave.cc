#include "plughost/interleave.h"

#include <algorithm>

namespace plughost {

// One pass over both channels while both have the frame, which the compiler turns into vector
// shuffles; the ragged ends, one channel at a time.
void interleave(const float* const in[kChannels], const uint32_t n[kChannels], uint32_t frames,
                float* out) {
  static_assert(kChannels == 2);
  const uint32_t both = std::min(n[0], n[1]);
  const float* __restrict l = in[0];
  const float* __restrict r = in[1];
  float* __restrict o = out;
  for (uint32_t i = 0; i < both; ++i) {
    o[2 * i] = l[i];
    o[2 * i + 1] = r[i];
  }
  for (uint32_t c = 0; c < kChannels; ++c) {
    for (uint32_t i = both; i < n[c]; ++i) out[i * kChannels + c] = in[c][i];
    for (uint32_t i = n[c]; i < frames; ++i) out[i * kChannels + c] = 0.0f;
  }
}

// A null output takes nothing.
void deinterleave(const float* in, float* const out[kChannels], const uint32_t n[kChannels]) {
  static_assert(kChannels == 2);
  if (out[0] && out[1] && n[0] == n[1]) {
    const float* __restrict x = in;
    float* __restrict l = out[0];
    float* __restrict r = out[1];
    for (uint32_t i = 0; i < n[0]; ++i) {
      l[i] = x[2 * i];
      r[i] = x[2 * i + 1];
    }
    return;
  }
  for (uint32_t c = 0; c < kChannels; ++c) {
    if (!out[c]) continue;
    for (uint32_t i = 0; i < n[c]; ++i) out[c][i] = in[i * kChannels + c];
  }
}

}  // namespace plughost
