// The output queue's bookkeeping as the server drives it: requests of so many bytes, buffers the
// server holds until it has played them, writes that go out in whole frames, a refused write,
// and the gain, which touches what is sent but never the tap's own buffers.
#include "output_buffers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace ostrel;

namespace {

constexpr size_t kFrame = 8;  // two channels of float

// A buffer of `frames` frames whose every sample is `value`.
AudioQueueBuffer* filled(OutputBuffers& out, uint32_t frames, float value) {
  AudioQueueBuffer* b = out.allocate(frames * kFrame);
  b->mAudioDataByteSize = frames * kFrame;
  float* samples = static_cast<float*>(b->mAudioData);
  for (uint32_t i = 0; i < frames * 2; ++i) samples[i] = value;
  return b;
}

std::vector<float> sent(const OutputBuffers& out, size_t bytes) {
  return std::vector<float>(out.data(), out.data() + bytes / sizeof(float));
}

TEST(OutputBuffers, ARequestTakesBuffersInOrderUntilItsRoomIsUsed) {
  struct Case {
    size_t room;
    size_t packed;  // bytes
    bool starved;
  };
  // Three buffers of 10 frames (80 bytes) each.
  const Case cases[] = {
      {0, 0, false},      // nothing asked: nothing goes, and the next enqueue waits
      {80, 80, false},    // exactly one
      {100, 160, false},  // the buffer that overruns the room still goes whole
      {240, 240, false},  // all three, no room left
      {400, 240, true},   // room left over: the next buffer enqueued goes at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    OutputBuffers out(kFrame);
    for (float v : {1.0f, 2.0f, 3.0f}) ASSERT_EQ(out.enqueue(filled(out, 10, v)), 0);
    out.setRoom(c.room);
    const size_t bytes = out.pack();
    EXPECT_EQ(bytes, c.packed);
    EXPECT_EQ(out.starved(), c.starved);
    for (size_t i = 0; i < bytes / sizeof(float); ++i) {
      ASSERT_EQ(out.data()[i], float(1 + i / 20)) << "oldest first, at sample " << i;
    }
    out.wrote(bytes);
    EXPECT_EQ(out.room(), c.room > bytes ? c.room - bytes : 0);
  }
}

TEST(OutputBuffers, APartialFrameIsNeverSent) {
  OutputBuffers out(kFrame);
  AudioQueueBuffer* b = filled(out, 4, 0.5f);
  b->mAudioDataByteSize = 3 * kFrame + 4;  // half a frame at the end
  ASSERT_EQ(out.enqueue(b), 0);
  out.setRoom(1000);
  EXPECT_EQ(out.pack(), 3 * kFrame);
}

TEST(OutputBuffers, BuffersComeBackOnceTheServerHasPlayedThem) {
  // The server keeps 240 bytes queued: a request for `room` bytes means the newest
  // (240 - room) bytes written still wait, and every buffer wholly older has been played.
  struct Case {
    size_t room;
    size_t played;
  };
  const Case cases[] = {{0, 0}, {79, 0}, {80, 1}, {159, 1}, {160, 2}, {240, 3}, {500, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    OutputBuffers out(kFrame);
    std::vector<AudioQueueBuffer*> mine;
    for (float v : {1.0f, 2.0f, 3.0f}) {
      mine.push_back(filled(out, 10, v));
      ASSERT_EQ(out.enqueue(mine.back()), 0);
    }
    out.setRoom(240);
    ASSERT_EQ(out.pack(), 240u);
    out.wrote(240);
    ASSERT_TRUE(out.takePlayed(240).empty()) << "nothing played before the server asks again";

    out.setRoom(c.room);
    const std::vector<AudioQueueBuffer*> played = out.takePlayed(240);
    EXPECT_EQ(played, std::vector<AudioQueueBuffer*>(mine.begin(), mine.begin() + c.played));
    EXPECT_TRUE(out.takePlayed(240).empty()) << "each buffer comes back once";
  }
}

// The server refused the block: it still asks for all it asked for, the refused buffers go out
// again first, and nothing it never had comes back as played, for a refused write or for one that
// was packed and never sent.
TEST(OutputBuffers, ARefusedWriteLeavesTheRequestAndTheBuffersAsTheyWere) {
  for (bool told : {true, false}) {
    SCOPED_TRACE(told ? "refused" : "packed again without a word");
    OutputBuffers out(kFrame);
    AudioQueueBuffer* first = filled(out, 10, 1.0f);
    ASSERT_EQ(out.enqueue(first), 0);
    ASSERT_EQ(out.enqueue(filled(out, 10, 2.0f)), 0);
    out.setRoom(80);
    ASSERT_EQ(out.pack(), 80u);
    if (told) out.refused();
    EXPECT_EQ(out.room(), 80u);
    EXPECT_TRUE(out.takePlayed(0).empty()) << "a buffer the server never had came back";
    ASSERT_EQ(out.pack(), 80u);
    EXPECT_EQ(sent(out, 80), std::vector<float>(20, 1.0f));
    out.wrote(80);
    EXPECT_EQ(out.takePlayed(0), std::vector<AudioQueueBuffer*>{first});
  }
}

TEST(OutputBuffers, AStopHandsBackWhatTheServerHeldAfterWhatStillWaits) {
  OutputBuffers out(kFrame);
  AudioQueueBuffer* first = filled(out, 10, 1.0f);
  AudioQueueBuffer* second = filled(out, 10, 2.0f);
  ASSERT_EQ(out.enqueue(first), 0);
  ASSERT_EQ(out.enqueue(second), 0);
  out.setRoom(80);
  ASSERT_EQ(out.pack(), 80u);  // first is the server's, second waits
  out.wrote(80);

  out.reset();
  EXPECT_EQ(out.room(), 0u);
  EXPECT_TRUE(out.takePlayed(0).empty()) << "the server holds nothing any more";
  out.setRoom(1000);
  ASSERT_EQ(out.pack(), 160u);
  std::vector<float> expected(20, 2.0f);
  expected.insert(expected.end(), 20, 1.0f);
  EXPECT_EQ(sent(out, 160), expected);
}

// A volume change once audio plays glides across the next buffer, a frame at a time, instead
// of stepping (a click); from there on the gain is exact again.
TEST(OutputBuffers, AGainChangeGlidesAcrossOneBuffer) {
  OutputBuffers out(kFrame);
  std::vector<AudioQueueBuffer*> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(filled(out, 10, 0.8f));
  out.setRoom(1000);
  ASSERT_EQ(out.enqueue(mine[0]), 0);
  ASSERT_EQ(out.pack(), 80u);
  out.wrote(80);
  EXPECT_EQ(sent(out, 80), std::vector<float>(20, 0.8f));

  out.setGain(0.25f);
  ASSERT_EQ(out.enqueue(mine[1]), 0);
  ASSERT_EQ(out.pack(), 80u);
  out.wrote(80);
  const std::vector<float> glide = sent(out, 80);
  float before = 0.8f;
  for (size_t f = 0; f < 10; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(glide[2 * f], glide[2 * f + 1]) << "both channels alike";
    EXPECT_LT(glide[2 * f], before) << "down a little every frame";
    EXPECT_LE(before - glide[2 * f], 0.8f * 0.75f / 10 + 1e-6f) << "no step larger than that";
    before = glide[2 * f];
  }
  EXPECT_EQ(glide.back(), 0.8f * 0.25f) << "the new gain reached on the last frame";

  ASSERT_EQ(out.enqueue(mine[2]), 0);
  ASSERT_EQ(out.pack(), 80u);
  EXPECT_EQ(sent(out, 80), std::vector<float>(20, 0.8f * 0.25f)) << "exact again";
  EXPECT_EQ(static_cast<float*>(mine[1]->mAudioData)[0], 0.8f) << "the tap's buffer untouched";
}

TEST(OutputBuffers, TheGainScalesWhatIsSentAndNeverTheTapsBuffer) {
  struct Case {
    float set;
    float gain;
  };
  const Case cases[] = {{0.5f, 0.5f},
                        {1.0f, 1.0f},
                        {0.0f, 0.0f},
                        {1.5f, 1.0f},
                        {-0.25f, 0.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                        {std::numeric_limits<float>::infinity(), 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    OutputBuffers out(kFrame);
    AudioQueueBuffer* b = filled(out, 2, 0.8f);
    out.setGain(c.set);
    EXPECT_EQ(out.gain(), c.gain);
    ASSERT_EQ(out.enqueue(b), 0);
    out.setRoom(16);
    ASSERT_EQ(out.pack(), 16u);
    EXPECT_EQ(sent(out, 16), std::vector<float>(4, 0.8f * c.gain)) << "exact to the float";
    EXPECT_EQ(static_cast<float*>(b->mAudioData)[0], 0.8f);
  }
}

TEST(OutputBuffers, EnqueueRefusesWhatIsNotAFilledBufferOfItsOwn) {
  OutputBuffers out(kFrame), other(kFrame);
  AudioQueueBuffer* foreign = filled(other, 2, 1.0f);
  AudioQueueBuffer* empty = out.allocate(16);
  AudioQueueBuffer* overfull = filled(out, 2, 1.0f);
  overfull->mAudioDataByteSize = 17;
  EXPECT_EQ(out.enqueue(foreign), kAudioQueueErr_InvalidBuffer);
  EXPECT_EQ(out.enqueue(nullptr), kAudioQueueErr_InvalidBuffer);
  EXPECT_EQ(out.enqueue(overfull), kAudioQueueErr_InvalidBuffer);
  EXPECT_EQ(out.enqueue(empty), kAudioQueueErr_BufferEmpty);
  EXPECT_EQ(out.allocate(0), nullptr);
  out.setRoom(1000);
  EXPECT_EQ(out.pack(), 0u) << "nothing refused was queued";
}

TEST(OutputBuffers, ABufferEnqueuedOverAndOverWaitsItsTurnInsteadOfOverrunning) {
  OutputBuffers out(kFrame);
  AudioQueueBuffer* b = filled(out, 10, 1.0f);
  filled(out, 10, 2.0f);  // room for two buffers in one write
  for (int i = 0; i < 5; ++i) ASSERT_EQ(out.enqueue(b), 0);
  out.setRoom(100000);
  EXPECT_EQ(out.pack(), 160u);
  out.wrote(160);
  EXPECT_EQ(out.pack(), 160u);
  out.wrote(160);
  EXPECT_EQ(out.pack(), 80u);
}

}  // namespace
