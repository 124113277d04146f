#include "stream_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end the test reads when it chooses, like a parent.
class StreamWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // as the tap does; a closed read end must give EPIPE
    ASSERT_EQ(pipe(fds_), 0);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    fcntl(fds_[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: a stalled reader shows at once
  }
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    close(fds_[1]);
  }

  // Reads what the pipe holds now.
  std::vector<int16_t> drainPipe() {
    std::vector<int16_t> got;
    int16_t buf[2048];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n / 2);
    return got;
  }
  // Reads until the writer holds nothing more.
  std::vector<int16_t> readAll(StreamWriter& w) {
    std::vector<int16_t> got;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      const bool idle = w.pending() == 0;
      auto more = drainPipe();
      got.insert(got.end(), more.begin(), more.end());
      if (idle) break;
      std::this_thread::sleep_for(1ms);
    }
    return got;
  }
  // Samples numbered from first, so order and gaps show.
  static std::vector<int16_t> numbered(int first, int count) {
    std::vector<int16_t> s(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) s[static_cast<size_t>(i)] = static_cast<int16_t>(first + i);
    return s;
  }

  int fds_[2] = {-1, -1};
};

TEST_F(StreamWriterTest, NothingIsLostWhileTheReaderKeepsUp) {
  std::atomic<int> drops{0};
  // A short gather, or the reader's hundred catch-ups would wait out a long one each.
  StreamWriter w(
      fds_[1], 4000, [&] { ++drops; }, 1ms);
  std::vector<int16_t> got;
  for (int i = 0; i < 300; ++i) {
    auto chunk = numbered(i * 100, 100);
    w.append(chunk.data(), chunk.size());
    if (i % 3 == 0) {  // a reader that falls a little behind but never by the whole backlog
      auto more = readAll(w);
      got.insert(got.end(), more.begin(), more.end());
    }
  }
  auto rest = readAll(w);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, numbered(0, 30000));
  EXPECT_EQ(drops.load(), 0);
}

TEST_F(StreamWriterTest, AStalledReaderLosesOnlyTheOldestAndIsWarnedOncePerStall) {
  std::atomic<int> drops{0};
  const size_t capacity = 20000;  // bytes: 10000 samples
  StreamWriter w(fds_[1], capacity, [&] { ++drops; });
  auto first = numbered(0, 30000);
  for (size_t i = 0; i < first.size(); i += 500) w.append(first.data() + i, 500);  // never blocks
  EXPECT_EQ(drops.load(), 1);
  auto got = readAll(w);
  // In order, ending with the newest; what went is one run of the oldest that the pipe and the
  // write under way had not taken yet (none of them, if the writer had not started yet).
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 29999);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << i;
  size_t gaps = 0;
  for (size_t i = 1; i < got.size(); ++i) gaps += got[i] != got[i - 1] + 1;
  EXPECT_LE(gaps, 1u);
  EXPECT_GE(got.size(), capacity / 2);
  // Caught up: the next stall warns again.
  auto second = numbered(0, 30000);
  w.append(second.data(), second.size());  // larger than the backlog: only its newest part fits
  EXPECT_EQ(drops.load(), 2);
  got = readAll(w);
  ASSERT_GE(got.size(), capacity / 2);
  EXPECT_EQ(got.back(), 29999);
}

TEST_F(StreamWriterTest, FlushWaitsForASlowReaderButNotForADeadOne) {
  StreamWriter w(fds_[1], 1 << 20, nullptr);
  auto audio = numbered(0, 20000);  // ten times what the pipe holds
  w.append(audio.data(), audio.size());
  std::vector<int16_t> got;
  std::atomic<bool> reading{true};
  std::thread slowReader([&] {
    while (reading) {
      auto more = drainPipe();
      got.insert(got.end(), more.begin(), more.end());
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(w.flush(2s));
  reading = false;
  slowReader.join();
  auto rest = drainPipe();
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, audio);

  w.append(audio.data(), audio.size());  // and now nobody reads
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.flush(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  close(fds_[0]);  // the parent is gone: the blocked write fails and the writer can stop
  fds_[0] = -1;
}

TEST_F(StreamWriterTest, ANonBlockingPipeIsWaitedOnNotSpunOrDropped) {
  fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  StreamWriter w(fds_[1], 1 << 20, nullptr);
  auto audio = numbered(0, 20000);
  w.append(audio.data(), audio.size());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readAll(w), audio);
}

}  // namespace
}  // namespace ostrel
