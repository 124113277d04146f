// The loader on its own, as a second host would use it: the loopback driver loaded in this
// process, described by its formats and clock, and cycled with a quantum that changes from one
// cycle to the next. Links nothing of the daemon.
#include "driverhost/driver_bundle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "plugin/HostTime.h"

namespace driverhost {
namespace {

TEST(DriverBundle, DescribesTheLoopbackDevice) {
  std::string error;
  auto bundle = loadDriverBundle(
      QUORVANE_AUDIO_BUNDLE, [] {}, error);
  ASSERT_TRUE(bundle) << error;
  ASSERT_EQ(bundle->devices().size(), 1u);
  DriverDevice& d = *bundle->devices()[0];
  EXPECT_FALSE(d.uid().empty());
  EXPECT_TRUE(d.hasOutput());
  EXPECT_EQ(d.inputChannels(), 2u);
  EXPECT_EQ(d.nominalSampleRate(), 48000.0);
  EXPECT_GT(d.zeroTimeStampPeriod(), 0u);
  for (AudioObjectPropertyScope scope :
       {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
    AudioStreamBasicDescription f = d.format(scope);
    EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(f.mSampleRate, 48000.0);
    EXPECT_EQ(f.mChannelsPerFrame, 2u);
    EXPECT_EQ(f.mBytesPerFrame, 8u);
    EXPECT_TRUE(f.mFormatFlags & kAudioFormatFlagIsFloat);
  }
}

// What the loopback hears at sample time T is what was played for T: with every cycle a
// different length, the input of each cycle is the mix of the frames one cycle behind.
TEST(DriverBundle, VariableQuantumKeepsTheTimeline) {
  std::string error;
  auto bundle = loadDriverBundle(
      QUORVANE_AUDIO_BUNDLE, [] {}, error);
  ASSERT_TRUE(bundle) << error;
  DriverDevice& d = *bundle->devices()[0];
  d.addClient(7, 1);
  ASSERT_EQ(d.startIO(7), kAudioHardwareNoError);
  EXPECT_NE(d.ioAnchor(), 0u);

  // A cycle at T of n frames reads input [T - n, T) and writes output [T + n, T + 2n); the frame
  // at time p carries p. When the quantum changes, some times are written twice and some never:
  // those must read back as silence.
  auto valueAt = [](double p) { return float(1 + std::fmod(p, 4096.0)); };
  const uint32_t quanta[] = {256, 1024, 128, 512, 480, 1024, 64, 333};
  std::vector<bool> written(40000);
  double present = 0;
  std::vector<float> mix, input;
  int heard = 0;
  for (int round = 0; round < 3; ++round) {
    for (uint32_t n : quanta) {
      present += n;
      CycleTime t;
      t.frames = n;
      t.sampleTime = present;
      t.hostTime = d.ioAnchor() + UInt64(present * AudioGetHostClockFrequency() / 48000.0);
      mix.assign(size_t(n) * 2, 0.0f);
      input.assign(size_t(n) * 2, -1.0f);
      for (uint32_t i = 0; i < n; ++i) {
        mix[2 * i] = mix[2 * i + 1] = valueAt(present + n + i);
        written[size_t(present) + n + i] = true;
      }
      d.cycle(7, t, mix.data(), input.data());
      for (uint32_t i = 0; i < n; ++i) {
        size_t p = size_t(present) - n + i;
        ASSERT_EQ(input[2 * i], written[p] ? valueAt(double(p)) : 0.0f) << "frame " << p;
        ASSERT_EQ(input[2 * i + 1], input[2 * i]);
        heard += written[p];
      }
    }
  }
  EXPECT_GT(heard, 5000);
  d.stopIO(7);
  d.removeClient(7);
}

}  // namespace
}  // namespace driverhost
