#include "tap_fixture.h"

namespace ostrel {
namespace {

using PlaybackTest = TapTest;

TEST(Gain, Table) {
  struct Case {
    std::optional<uint32_t> mute;
    std::optional<float> volume;
    float gain;
  } cases[] = {
      {1, 0.8f, 0.0f},
      {7, std::nullopt, 0.0f},
      {0, 0.5f, 0.25f},
      {0, 1.0f, 1.0f},
      {0, std::nullopt, 1.0f},
      {std::nullopt, 0.5f, 0.25f},
      {std::nullopt, std::nullopt, 1.0f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(gainFor(c.mute, c.volume), c.gain);
}

TEST_F(PlaybackTest, ReadVolumeFollowsElementZeroThenOneAndAppliesToTheQueue) {
  addStandardDevices();
  real = kSpeakers;
  startPlayback();
  auto* d = fake->device(kLoop);
  d->volume = {{0, 0.5f}};
  d->mute = 0;
  readVolume(kLoop);
  EXPECT_FLOAT_EQ(gain, 0.25f);
  EXPECT_FLOAT_EQ(queue->volume, 0.25f);
  d->volume = {{1, 0.2f}};  // only element 1 answers
  readVolume(kLoop);
  EXPECT_FLOAT_EQ(gain, 0.04f);
  d->mute = 1;
  readVolume(kLoop);
  EXPECT_FLOAT_EQ(queue->volume, 0.0f);
  d->volume.clear();
  d->mute.reset();
  readVolume(kLoop);
  EXPECT_FLOAT_EQ(gain, 1.0f);
}

TEST_F(PlaybackTest, ThreeSilentBuffersThenTheRingOnTheRealOutput) {
  addStandardDevices();
  real = kHeadphones;
  gain = 0.25f;
  std::vector<float> stale(100, 9.0f);
  ring->push(stale.data(), 100);  // what waited from before a rebuild is dropped
  startPlayback();
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->format.mSampleRate, 48000.0);
  EXPECT_EQ(queue->format.mFormatID, kAudioFormatLinearPCM);
  EXPECT_EQ(queue->format.mFormatFlags, 9u);
  EXPECT_EQ(queue->format.mBytesPerFrame, 8u);
  EXPECT_EQ(queue->format.mChannelsPerFrame, 2u);
  EXPECT_EQ(queue->format.mBitsPerChannel, 32u);
  EXPECT_EQ(queue->deviceUID, "usb-hp");
  EXPECT_FLOAT_EQ(queue->volume, 0.25f);
  EXPECT_TRUE(queue->running);
  ASSERT_EQ(queue->enqueued.size(), 3u);

  std::vector<float> sound(480 * 2 + 10, 0.75f);
  ring->push(sound.data(), static_cast<int64_t>(sound.size()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fake->playOne(queue), std::vector<float>(960, 0.0f));
  // The fourth buffer is the first refilled from the ring: a full one, then the rest and silence.
  EXPECT_EQ(fake->playOne(queue), std::vector<float>(960, 0.75f));
  auto fifth = fake->playOne(queue);
  EXPECT_EQ(std::count(fifth.begin(), fifth.end(), 0.75f), 10);
  EXPECT_EQ(fifth[10], 0.0f);
}

TEST_F(PlaybackTest, FailuresWarnAndARebuildDisposesTheOldQueue) {
  addStandardDevices();
  real = kSpeakers;
  fake->fail("queueNewOutput", -66680);
  startPlayback();
  EXPECT_EQ(queue, nullptr);
  fake->clearFailures();
  fake->fail("queueStart", -66681);
  startPlayback();
  ASSERT_NE(queue, nullptr);  // the queue stays in place
  AudioQueueRef first = queue;
  fake->clearFailures();
  fake->fail("queueAllocateBuffer", -1);  // buffers left out, no word about it
  startPlayback();
  EXPECT_TRUE(first->disposed);
  EXPECT_EQ(queue->enqueued.size(), 0u);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"WARN playback queue (-66680)",
                                                  "WARN playback start (-66681)"}));
}

TEST_F(PlaybackTest, AQueueThatCannotBePointedAtTheRealOutputIsDropped) {
  // Left on the default output it would play into the loopback device, feeding the call back.
  struct Case {
    const char* what;
    std::string realUID;
    OSStatus setDeviceFailure;
    std::string warning;
  } cases[] = {
      {"setting the device fails", "spk", -50, "WARN playback device (-50)"},
      {"the real output has no UID", "", 0,
       "WARN playback device (" + std::to_string(kAudioHardwareBadDeviceError) + ")"},
      {"the real output has the loopback device's UID", OUR_UID, 0,
       "WARN playback device (" + std::to_string(kAudioHardwareBadDeviceError) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshFake();
    addStandardDevices();
    fake->device(kSpeakers)->uid = c.realUID;
    if (c.setDeviceFailure) fake->fail("queueSetCurrentDevice", c.setDeviceFailure);
    real = kSpeakers;
    startPlayback();
    EXPECT_EQ(queue, nullptr);
    auto made = fake->queues();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_FALSE(made[0]->running);
    EXPECT_TRUE(made[0]->disposed);
    EXPECT_TRUE(made[0]->enqueued.empty());
    EXPECT_EQ(logLines(), std::vector<std::string>{c.warning});
  }
  // The next rebuild tries again.
  fake->device(kSpeakers)->uid = "spk";
  startPlayback();
  ASSERT_NE(queue, nullptr);
  EXPECT_TRUE(queue->running);
  EXPECT_EQ(queue->deviceUID, "spk");
}

}  // namespace
}  // namespace ostrel
