#include "ring.h"

#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

std::vector<float> ramp(int64_t count, float from = 1.0f) {
  std::vector<float> v(static_cast<size_t>(count));
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(Ring, ThresholdsComeFromRateAndChannels) {
  Ring ring(48000.0, 2);
  EXPECT_EQ(ring.upperLimit(), 11520);
  EXPECT_EQ(ring.keptAfterTrim(), 3840);
  Ring odd(44100.0, 1);  // each rate product is cut to a whole number first
  EXPECT_EQ(odd.upperLimit(), 5292);
  EXPECT_EQ(odd.keptAfterTrim(), 1764);
}

TEST(Ring, TrimsOnlyPastTheUpperLimitAndKeepsTheNewest) {
  struct Case {
    int64_t first, second;
    Ring::Snapshot after;
  } cases[] = {
      {11520, 0, {0, 11520, 11520}},    // exactly at the limit: nothing dropped
      {11520, 1, {7681, 11521, 3840}},  // one past it: back to the newest 40 ms
  };
  for (const Case& c : cases) {
    Ring ring(48000.0, 2);
    auto a = ramp(c.first);
    ring.push(a.data(), c.first);
    auto b = ramp(c.second, static_cast<float>(c.first + 1));
    ring.push(b.data(), c.second);
    auto s = ring.snapshot();
    EXPECT_EQ(s.r, c.after.r);
    EXPECT_EQ(s.w, c.after.w);
    EXPECT_EQ(s.n, c.after.n);
    std::vector<float> out(static_cast<size_t>(s.n));
    ring.pop(out.data(), s.n);
    EXPECT_EQ(out.back(), static_cast<float>(c.first + c.second));
    EXPECT_EQ(out.front(), static_cast<float>(c.first + c.second - s.n + 1));
  }
}

TEST(Ring, PushLargerThanCapacityKeepsItsLastSamples) {
  Ring ring(48000.0, 2);
  auto big = ramp(200000);
  ring.push(big.data(), 200000);
  auto s = ring.snapshot();
  EXPECT_EQ(s.n, 3840);
  EXPECT_EQ(s.w, 8000);
  EXPECT_EQ(s.r, 4160);
  std::vector<float> out(3840);
  ring.pop(out.data(), 3840);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), big.end() - 3840));
}

TEST(Ring, PopGivesHeldSamplesThenSilenceAndWrapsAtTheEnd) {
  Ring ring(48000.0, 2);
  std::vector<float> out(8, -1.0f);
  ring.pop(out.data(), 8);  // empty: all zeros, nothing changes
  EXPECT_EQ(out, std::vector<float>(8, 0.0f));
  ring.pop(out.data(), 0);
  EXPECT_EQ(ring.snapshot().n, 0);

  // Walk both indices up to the last slot, then across it.
  std::vector<float> filler(9000, 0.0f), sink(9000);
  for (int64_t done = 0; done < Ring::kCapacity - 1;) {
    int64_t step = std::min<int64_t>(9000, Ring::kCapacity - 1 - done);
    ring.push(filler.data(), step);
    ring.pop(sink.data(), step);
    done += step;
  }
  ASSERT_EQ(ring.snapshot().r, 191999);
  auto three = ramp(3);
  ring.push(three.data(), 3);
  EXPECT_EQ(ring.snapshot().w, 2);
  std::vector<float> got(5, -1.0f);
  ring.pop(got.data(), 5);
  EXPECT_EQ(got, (std::vector<float>{1, 2, 3, 0, 0}));
  auto s = ring.snapshot();
  EXPECT_EQ(s.r, 2);
  EXPECT_EQ(s.n, 0);
}

TEST(Ring, ClearEmptiesWithoutTouchingStorage) {
  Ring ring(48000.0, 2);
  auto a = ramp(10);
  ring.push(a.data(), 10);
  ring.clear();
  auto s = ring.snapshot();
  EXPECT_EQ(s.r + s.w + s.n, 0);
}

// Capture and play-through run on their own threads; the ring is their only shared state.
TEST(Ring, ConcurrentPushAndPopKeepOrder) {
  Ring ring(48000.0, 2);
  constexpr int kBuffers = 2000;
  std::thread producer([&] {
    std::vector<float> buf(96);
    for (int i = 0; i < kBuffers; ++i) {
      for (size_t k = 0; k < buf.size(); ++k) buf[k] = static_cast<float>(i * 96 + k + 1);
      ring.push(buf.data(), 96);
    }
  });
  std::vector<float> out(960);
  float last = 0;
  bool ordered = true;
  for (int i = 0; i < kBuffers / 4; ++i) {
    ring.pop(out.data(), 960);
    for (float v : out) {
      if (v == 0) continue;
      ordered = ordered && v > last;
      last = v;
    }
  }
  producer.join();
  EXPECT_TRUE(ordered);
}

}  // namespace
}  // namespace ostrel
