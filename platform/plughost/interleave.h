// Between the graph's mono DSP ports, one buffer per channel, and the driver's interleaved
// frames. Both run in the graph's cycle: they allocate nothing.
#pragma once

#include <cstdint>

#include "plughost/device_node.h"

namespace plughost {

// Interleaves n[c] samples of each channel into frames frames at out; a channel that has fewer
// is filled with silence.
void interleave(const float* const in[kChannels], const uint32_t n[kChannels], uint32_t frames,
                float* out);
// Gives each channel its first n[c] samples of the interleaved frames at in.
void deinterleave(const float* in, float* const out[kChannels], const uint32_t n[kChannels]);

}  // namespace plughost
