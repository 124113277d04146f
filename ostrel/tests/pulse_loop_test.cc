// The main loop libpulse runs on, through the API libpulse calls: events fire on the loop's
// thread with the lock held, changes made from another thread reach a loop asleep in poll, and
// an event freed in a callback is destroyed once, after the callback, and never fires again.
#include "pulse_loop.h"

#include <gtest/gtest.h>
#include <pulse/timeval.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace ostrel;
using namespace std::chrono_literals;

namespace {

struct Seen {
  PulseLoop* loop = nullptr;
  int fired = 0;
  int destroyed = 0;
  bool onLoopThread = true;
  bool freeOnFire = false;
};

// Waits, lock held, until the condition holds or five seconds pass.
template <typename F>
bool until(PulseLoop& loop, F done) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    loop.unlock();
    std::this_thread::sleep_for(1ms);
    loop.lock();
  }
  return true;
}

timeval in(pa_usec_t usec) {
  timeval tv;
  pa_gettimeofday(&tv);
  return *pa_timeval_add(&tv, usec);
}

}  // namespace

TEST(PulseLoop, ReadyDescriptorsFireOnTheLoopThreadAndFreeingInTheCallbackDestroysOnce) {
  PulseLoop loop;
  ASSERT_TRUE(loop.start());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Seen seen{&loop};
  // Added while the loop sleeps in poll on nothing else: it must wake to watch the new one.
  std::this_thread::sleep_for(20ms);
  loop.lock();
  pa_mainloop_api* api = loop.api();
  pa_io_event* e = api->io_new(
      api, fds[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* a, pa_io_event* ev, int fd, pa_io_event_flags_t flags, void* p) {
        auto* s = static_cast<Seen*>(p);
        s->onLoopThread &= s->loop->inThread() && (flags & PA_IO_EVENT_INPUT);
        char c;
        ASSERT_EQ(read(fd, &c, 1), 1);
        if (++s->fired == 2) a->io_free(ev);
      },
      &seen);
  api->io_set_destroy(
      e, [](pa_mainloop_api*, pa_io_event*, void* p) { ++static_cast<Seen*>(p)->destroyed; });
  loop.unlock();

  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  loop.lock();
  EXPECT_TRUE(until(loop, [&] { return seen.fired == 1; }));
  loop.unlock();
  ASSERT_EQ(write(fds[1], "yz", 2), 2);
  loop.lock();
  EXPECT_TRUE(until(loop, [&] { return seen.destroyed == 1; }));
  loop.unlock();
  std::this_thread::sleep_for(50ms);  // the third byte is still there; nothing reads it
  loop.lock();
  EXPECT_EQ(seen.fired, 2);
  EXPECT_EQ(seen.destroyed, 1);
  EXPECT_TRUE(seen.onLoopThread);
  loop.unlock();
  close(fds[0]);
  close(fds[1]);
}

TEST(PulseLoop, TimesFireWhenDueOnceEachAndRestartOrDisable) {
  PulseLoop loop;
  ASSERT_TRUE(loop.start());
  Seen soon{&loop}, later{&loop}, never{&loop};
  std::this_thread::sleep_for(20ms);
  auto fire = [](pa_mainloop_api*, pa_time_event*, const timeval*, void* p) {
    auto* s = static_cast<Seen*>(p);
    s->onLoopThread &= s->loop->inThread();
    ++s->fired;
  };
  loop.lock();
  pa_mainloop_api* api = loop.api();
  const auto start = std::chrono::steady_clock::now();
  // Set while the loop sleeps with no timeout: it must wake to take the new time.
  timeval t = in(30000);
  api->time_new(api, &t, fire, &soon);
  pa_time_event* moved = api->time_new(api, &t, fire, &later);
  pa_time_event* off = api->time_new(api, &t, fire, &never);
  t = in(80000);
  api->time_restart(moved, &t);
  api->time_restart(off, nullptr);
  EXPECT_TRUE(until(loop, [&] { return later.fired == 1; }));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 75ms);
  EXPECT_EQ(soon.fired, 1);
  loop.unlock();
  std::this_thread::sleep_for(50ms);
  loop.lock();
  EXPECT_EQ(soon.fired + later.fired + never.fired, 2);
  EXPECT_TRUE(soon.onLoopThread && later.onLoopThread);
  loop.unlock();
}

TEST(PulseLoop, DeferredWorkRunsAtOnceUntilDisabled) {
  PulseLoop loop;
  ASSERT_TRUE(loop.start());
  Seen seen{&loop};
  std::this_thread::sleep_for(20ms);
  loop.lock();
  pa_mainloop_api* api = loop.api();
  api->defer_new(
      api,
      [](pa_mainloop_api* a, pa_defer_event* e, void* p) {
        auto* s = static_cast<Seen*>(p);
        if (++s->fired == 3) a->defer_enable(e, 0);
      },
      &seen);
  EXPECT_TRUE(until(loop, [&] { return seen.fired == 3; }));
  loop.unlock();
  std::this_thread::sleep_for(20ms);
  loop.lock();
  EXPECT_EQ(seen.fired, 3);
  loop.unlock();
}
