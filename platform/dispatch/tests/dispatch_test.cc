#include "dispatch/dispatch.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Dispatch, SerialQueueRunsInOrderOneAtATime) {
  auto q = dispatch::serialQueue("test.serial", dispatch::QoS::userInteractive);
  EXPECT_EQ(dispatch::label(q), "test.serial");
  std::vector<int> seen;  // touched only by blocks of q: a race here is what TSan would flag
  std::atomic<int> running{0};
  bool overlapped = false;
  for (int i = 0; i < 200; ++i) {
    dispatch::async(q, [&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      EXPECT_TRUE(dispatch::isCurrent(q));
      seen.push_back(i);
      running.fetch_sub(1);
    });
  }
  dispatch::barrierSync(q);
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(dispatch::isCurrent(q));
}

// An idle serial queue runs the block on the calling thread, as itself; a busy one takes it in
// turn after what it has, and what arrives while a block runs here waits for it.
TEST(Dispatch, RunHereOnlyWhenTheQueueIsIdle) {
  auto q = dispatch::serialQueue("test.here");
  std::vector<int> order;  // touched only by q's blocks
  std::thread::id ranOn;
  dispatch::runHereOrAsync(q, [&] {
    ranOn = std::this_thread::get_id();
    EXPECT_TRUE(dispatch::isCurrent(q));
    dispatch::async(q, [&] { order.push_back(2); });  // submitted while running here
    order.push_back(1);
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(dispatch::isCurrent(q));

  dispatch::Semaphore hold, held;
  dispatch::async(q, [&] {
    held.signal();
    hold.wait();
    order.push_back(3);
  });
  held.wait();  // q is busy now
  dispatch::runHereOrAsync(q, [&] {
    EXPECT_NE(std::this_thread::get_id(), ranOn);
    order.push_back(4);
  });
  hold.signal();
  dispatch::barrierSync(q);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Dispatch, DelayedBlocksRunOnTheMainQueueInOrderAfterTheirDelay) {
  auto main = dispatch::mainQueue();
  std::vector<int> order;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firstAt{};
  dispatch::after(0.2, main, [&] { order.push_back(3); });
  dispatch::after(0.1, main, [&] {
    firstAt = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(dispatch::isCurrent(main));
    order.push_back(1);
  });
  dispatch::after(0.1, main, [&] { order.push_back(2); });
  dispatch::async(main, [&] { order.push_back(0); });
  EXPECT_TRUE(dispatch::runMainUntil([&] { return order.size() == 4; }, 5));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_GE(firstAt, 100ms);
}

TEST(Dispatch, GlobalQueueKeepsServingWhileABlockBlocksForGood) {
  // Shared, since the blocked block still holds them for a moment after the test lets it go.
  auto release = std::make_shared<dispatch::Semaphore>();
  auto started = std::make_shared<dispatch::Semaphore>();
  dispatch::async(dispatch::globalQueue(), [release, started] {
    started->signal();
    release->wait();
  });
  ASSERT_TRUE(started->wait(5));
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) dispatch::async(dispatch::globalQueue(), [&] { done++; });
  auto q = dispatch::serialQueue("test.other");
  dispatch::async(q, [&] { done++; });
  dispatch::barrierSync(q);
  // The pool starts a worker for them; how soon it runs is the scheduler's business.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (done.load() < 9 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(done.load(), 9);
  release->signal();
}

// Two blocks submitted back to back while one worker is idle: the first blocks for good (as the
// tap's reader of standard input does), and the second must still run, on a worker of its own.
// Each round keeps one worker blocked, so the pool soon has just one idle worker left.
TEST(Dispatch, ABlockSubmittedBesideOneThatNeverReturnsStillRuns) {
  auto release = std::make_shared<dispatch::Semaphore>();
  int rounds = 0;
  for (; rounds < 64; ++rounds) {
    auto ran = std::make_shared<dispatch::Semaphore>();
    dispatch::async(dispatch::globalQueue(), [release] { release->wait(); });
    dispatch::async(dispatch::globalQueue(), [ran] { ran->signal(); });
    if (!ran->wait(10)) break;
  }
  EXPECT_EQ(rounds, 64) << "a block waited behind one that never returned";
  for (int i = 0; i < 64; ++i) release->signal();
}

TEST(Dispatch, DelaysPastAnyRunNeverComeDue) {
  auto q = dispatch::serialQueue("test.far");
  std::atomic<int> ran{0};
  for (double seconds : {1e12, 1e300, HUGE_VAL}) dispatch::after(seconds, q, [&] { ran += 100; });
  dispatch::after(0.01, q, [&] { ++ran; });
  auto until = std::chrono::steady_clock::now() + 20s;
  while (ran.load() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), 1);
}

TEST(Dispatch, SemaphoreTimedWait) {
  dispatch::Semaphore sem;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sem.wait(0.05));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  std::thread signaller([&] { sem.signal(); });
  EXPECT_TRUE(sem.wait(5));
  signaller.join();
  dispatch::Semaphore two(2);
  EXPECT_TRUE(two.wait(0));
  EXPECT_TRUE(two.wait(0));
  EXPECT_FALSE(two.wait(0));
}

// The tool sets a signal's disposition to "ignore" before it makes the source; the kernel would
// drop such a signal unless it is blocked, so the source must still see it.
TEST(Dispatch, SignalSourceSeesAnIgnoredSignalOnItsQueue) {
  signal(SIGUSR2, SIG_IGN);
  auto source = dispatch::SignalSource::create(SIGUSR2, dispatch::mainQueue());
  int hits = 0;
  source->setEventHandler([&] {
    EXPECT_TRUE(dispatch::isCurrent(dispatch::mainQueue()));
    ++hits;
  });
  source->resume();
  // A worker thread exists already; the signal is sent to the process, not to a thread.
  dispatch::barrierSync(dispatch::serialQueue("test.warm"));
  kill(getpid(), SIGUSR2);
  EXPECT_TRUE(dispatch::runMainUntil([&] { return hits >= 1; }, 5));
  source->cancel();
  kill(getpid(), SIGUSR2);
  dispatch::runMainFor(0.1);
  EXPECT_EQ(hits, 1);
}

// A tap makes its sources anew on each start; those it cancelled or dropped are forgotten.
TEST(Dispatch, CancelledAndDestroyedSignalSourcesAreForgotten) {
  size_t before = dispatch::SignalSource::watched();
  auto kept = dispatch::SignalSource::create(SIGUSR2, dispatch::mainQueue());
  std::vector<std::shared_ptr<dispatch::SignalSource>> cancelled;
  for (int i = 0; i < 100; ++i) {
    cancelled.push_back(dispatch::SignalSource::create(SIGUSR2, dispatch::mainQueue()));
    cancelled.back()->cancel();
    dispatch::SignalSource::create(SIGUSR2, dispatch::mainQueue());  // dropped at once
  }
  EXPECT_EQ(dispatch::SignalSource::watched(), before + 1);
  kept.reset();
  EXPECT_EQ(dispatch::SignalSource::watched(), before);
}

namespace {

int noDescriptor(unsigned int, int) {
  errno = EMFILE;
  return -1;
}
int noSignalDescriptor(int, const sigset_t*, int) {
  errno = EMFILE;
  return -1;
}

bool blockedHere(int signo) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signo) == 1;
}

// Sends signo to the process and says whether the source's handler ran on the main queue.
bool delivers(const std::shared_ptr<dispatch::SignalSource>& source, int signo) {
  std::atomic<int> hits = 0;
  source->setEventHandler([&] { ++hits; });
  source->resume();
  kill(getpid(), signo);
  bool seen = dispatch::runMainUntil([&] { return hits > 0; }, 10);
  source->cancel();
  return seen;
}

}  // namespace

// Out of descriptors, a source cannot watch its signal: the caller is told, and the signal is not
// left blocked, where nobody would read it. Once descriptors are there again, it can.
TEST(Dispatch, ASignalSourceThatCannotGetItsDescriptorIsRefused) {
  signal(SIGWINCH, SIG_IGN);
  const auto saved = dispatch::setSignalDescriptorCalls({::eventfd, noSignalDescriptor});
  EXPECT_EQ(dispatch::SignalSource::create(SIGWINCH, dispatch::mainQueue()), nullptr);
  EXPECT_FALSE(blockedHere(SIGWINCH));
  dispatch::setSignalDescriptorCalls(saved);
  auto source = dispatch::SignalSource::create(SIGWINCH, dispatch::mainQueue());
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(delivers(source, SIGWINCH));
}

// The watcher's wake-up is made with the first source; when it cannot be, no source is handed
// out as if it watched. In a process of its own, so that the watcher is made there for the first
// time.
TEST(DispatchDeathTest, NoSignalSourceWithoutTheWatchersWakeUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGWINCH, SIG_IGN);
        const auto saved = dispatch::setSignalDescriptorCalls({noDescriptor, ::signalfd});
        const bool refused = !dispatch::SignalSource::create(SIGWINCH, dispatch::mainQueue());
        const bool leftUnblocked = !blockedHere(SIGWINCH);
        dispatch::setSignalDescriptorCalls(saved);
        auto later = dispatch::SignalSource::create(SIGWINCH, dispatch::mainQueue());
        const bool deliversLater = later && delivers(later, SIGWINCH);
        std::fprintf(stderr, "refused=%d unblocked=%d later=%d\n", refused, leftUnblocked,
                     deliversLater);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "refused=1 unblocked=1 later=1");
}
