#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include "tap_fixture.h"

namespace ostrel {
namespace {

class CaptureTest : public TapTest {
 protected:
  void SetUp() override {
    TapTest::SetUp();
    ASSERT_EQ(pipe(out_), 0);
    fcntl(out_[0], F_SETFL, O_NONBLOCK);
    fcntl(out_[1], F_SETPIPE_SZ, 1 << 20);
    audioFD = out_[1];
    startStreamWriter();
  }
  void TearDown() override {
    delete writer;
    writer = nullptr;
    audioFD = STDOUT_FILENO;
    close(out_[0]);
    close(out_[1]);
    TapTest::TearDown();
  }
  // Everything written to the audio stream since the last call, once the writer has handed
  // over all it holds; read as it comes, since the pipe may be smaller than what waits.
  std::vector<int16_t> written() {
    std::string bytes;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const bool idle = writer->pending() == 0;
      char buf[4096];
      ssize_t n;
      while ((n = read(out_[0], buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
      if (idle || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(writer->pending(), 0u);
    std::vector<int16_t> got(bytes.size() / 2);
    if (!got.empty()) std::memcpy(got.data(), bytes.data(), got.size() * 2);
    return got;
  }
  static AudioBufferList list(std::vector<float>& samples, AudioBuffer& b) {
    b = {2, static_cast<uint32_t>(samples.size() * 4), samples.data()};
    return {1, {b}};
  }
  int out_[2];
};

TEST(Conversion, FullScaleClippingTruncationAndNaN) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {1.0f, 32767},
      {-1.0f, -32767},
      {1.5f, 32767},
      {-7.0f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
  };
  for (const Case& c : cases) EXPECT_EQ(toInt16(c.in), c.out) << c.in;
}

TEST_F(CaptureTest, ResamplesAcrossBuffersWithoutASeam) {
  std::vector<float> x(1024);
  for (int i = 0; i < 512; ++i) x[2 * i] = x[2 * i + 1] = static_cast<float>(i + 1) / 1024.0f;
  AudioBuffer b;
  Resampler r;
  captureBlock(list(x, b), 3.0, r);
  auto first = written();
  ASSERT_EQ(first.size(), 171u);
  EXPECT_EQ(first[0], 0);                        // the previous sample starts at silence
  EXPECT_EQ(first[1], toInt16(3.0f / 1024.0f));  // position 3: mono frame 2
  EXPECT_DOUBLE_EQ(r.position, 1.0);
  EXPECT_EQ(r.previous, 512.0f / 1024.0f);
  // The next buffer starts from its mono frame 0, which lies one step after the last output.
  std::vector<float> y(1024, 0.25f);
  captureBlock(list(y, b), 3.0, r);
  auto second = written();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0], toInt16(0.25f));
  EXPECT_EQ(ring->snapshot().n, 2048);  // every sample reached the ring, unchanged
}

TEST_F(CaptureTest, SilenceIsNotWrittenButStillReachesTheRing) {
  std::vector<float> silent(960, 0.0f);
  AudioBuffer b;
  Resampler r;
  captureBlock(list(silent, b), 3.0, r);
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(ring->snapshot().n, 960);
}

TEST_F(CaptureTest, OddCountsAndEmptyListsAreHandled) {
  std::vector<float> odd = {0.5f, 0.5f, 0.5f, 0.5f, 0.9f};  // two frames and a stray float
  AudioBuffer b;
  Resampler r;
  r.previous = 0.5f;
  captureBlock(list(odd, b), 3.0, r);
  EXPECT_EQ(written(), std::vector<int16_t>{16383});
  EXPECT_EQ(ring->snapshot().n, 5);  // the stray float still goes to the play-through
  EXPECT_DOUBLE_EQ(r.position, 1.0);

  ring->clear();
  AudioBufferList none{0, {}};
  captureBlock(none, 3.0, r);
  AudioBuffer noData{2, 64, nullptr};
  AudioBufferList empty{1, {noData}};
  captureBlock(empty, 3.0, r);
  EXPECT_EQ(ring->snapshot().n, 0);
  EXPECT_TRUE(written().empty());
  EXPECT_DOUBLE_EQ(r.position, 1.0);
}

TEST_F(CaptureTest, AParentThatStopsReadingDoesNotHoldUpThePlayThrough) {
  addStandardDevices();
  fcntl(out_[1], F_SETPIPE_SZ, 4096);  // a small pipe that nobody reads fills at once
  ASSERT_EQ(startCapture(kLoop), 0);
  std::vector<float> loud(960, 0.5f);  // 10 ms
  std::vector<float> heard(960);
  // Two seconds of call: each buffer must still reach the play-through at once.
  auto delivered = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      fake->deliverInput(kLoop, loud);
      ring->pop(heard.data(), 960);
      if (heard != loud) return false;
    }
    return true;
  });
  ASSERT_EQ(delivered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(delivered.get());
  // Nothing is lost: once the parent reads again it gets every sample, in order.
  auto got = written();
  EXPECT_EQ(got.size(), 200u * 160);
  EXPECT_EQ(std::count(got.begin() + 1, got.end(), 16383), static_cast<long>(got.size()) - 1);
}

TEST_F(CaptureTest, EachStartGetsAFreshResamplerAndReplacesTheOldProcedure) {
  addStandardDevices();
  ASSERT_EQ(startCapture(kLoop), 0);
  IOProcID firstProc = procID;
  std::vector<float> loud(1024, 0.5f);
  fake->deliverInput(kLoop, loud);
  auto a = written();
  ASSERT_EQ(a.size(), 171u);
  EXPECT_EQ(a[0], 0);
  ASSERT_EQ(startCapture(kLoop), 0);
  EXPECT_NE(procID, firstProc);
  EXPECT_EQ(fake->ioProcCount(), 1u);
  fake->deliverInput(kLoop, loud);
  auto b = written();
  ASSERT_EQ(b.size(), 171u);
  EXPECT_EQ(b[0], 0);  // not 16383: the old previous sample did not carry over

  fake->fail("deviceStart", -10);
  EXPECT_EQ(startCapture(kLoop), -10);
  EXPECT_EQ(procID, 0u);
  EXPECT_EQ(fake->ioProcCount(), 0u);  // the new procedure was destroyed again
  fake->clearFailures();
  fake->fail("createIOProcID", -20);
  EXPECT_EQ(startCapture(kLoop), -20);
}

}  // namespace
}  // namespace ostrel
