// What an output queue accepts as its format, checked before any server is asked: no connection
// is made here, so a format that passes meets "not running" instead.
#include "pulse_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ostrel;

namespace {

AudioStreamBasicDescription floatStereo(double rate) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = 8;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 8;
  f.mChannelsPerFrame = 2;
  f.mBitsPerChannel = 32;
  return f;
}

TEST(PulseOutputFormat, SampleRatesOutsideWhatTheServerTakesAreRefusedUnconverted) {
  PulseConnection connection;
  PulseDevices devices(connection);
  PulseOutput output(connection, devices);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double rate;
    OSStatus expected;
  };
  const Case cases[] = {
      {std::nan(""), kAudioFormatUnsupportedDataFormatError},
      {inf, kAudioFormatUnsupportedDataFormatError},
      {-inf, kAudioFormatUnsupportedDataFormatError},
      {-48000.0, kAudioFormatUnsupportedDataFormatError},
      {0.0, kAudioFormatUnsupportedDataFormatError},
      {0.5, kAudioFormatUnsupportedDataFormatError},
      {1e20, kAudioFormatUnsupportedDataFormatError},
      {4294967296.0 + 48000.0, kAudioFormatUnsupportedDataFormatError},  // wraps to 48000
      {44100.5, kAudioFormatUnsupportedDataFormatError},
      {48000.0, kAudioHardwareNotRunningError},
      {44100.0, kAudioHardwareNotRunningError},
  };
  for (const Case& c : cases) {
    AudioQueueRef out = nullptr;
    EXPECT_EQ(output.queueNewOutput(
                  floatStereo(c.rate), dispatch::serialQueue("test"),
                  [](AudioQueueRef, AudioQueueBuffer*) {}, out),
              c.expected)
        << "rate " << c.rate;
    EXPECT_EQ(out, nullptr);
  }
}

}  // namespace
