/*
 * Runs an event loop on a thread of its own behind libpulse's pa_mainloop_api table, serving
 * libpulse's descriptors, timers and deferred calls under one recursive mutex. libpulse registers
 * events through the static functions at the end, which edit the three lists; run() walks those
 * lists and calls back with the mutex held, giving it up around poll(). A change made meanwhile
 * from another thread writes to an eventfd to end the poll. Freed events are only marked dead, and
 * sweep() destroys them at the start of the next pass.
 */
#include "pulse_loop.h"

#include <poll.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "dispatch/dispatch.h"

namespace ostrel {

// libpulse knows the events only as opaque pointers, which are these.
struct PulseLoop::IoEvent {
  PulseLoop* loop;
  int fd;
  pa_io_event_flags_t events;
  pa_io_event_cb_t callback;
  void* userdata;
  pa_io_event_destroy_cb_t destroy = nullptr;
  // Set by ioFree(); the event stays allocated until sweep(), because run() may still hold a
  // pointer to it.
  bool dead = false;
};

struct PulseLoop::TimeEvent {
  PulseLoop* loop = nullptr;
  bool enabled = false;
  pa_usec_t when = 0;  // on the monotonic clock
  // The wall-clock time libpulse asked for, which its callback gets back; the loop itself compares
  // only the monotonic one.
  struct timeval asGiven {};
  pa_time_event_cb_t callback = nullptr;
  void* userdata = nullptr;
  pa_time_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct PulseLoop::DeferEvent {
  PulseLoop* loop = nullptr;
  bool enabled = true;
  pa_defer_event_cb_t callback = nullptr;
  void* userdata = nullptr;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

namespace {

template <typename Event, typename Pa>
Event* ours(Pa* e) {
  return reinterpret_cast<Event*>(e);
}

template <typename Pa, typename Event>
Pa* theirs(Event* e) {
  return reinterpret_cast<Pa*>(e);
}

short toPoll(pa_io_event_flags_t f) {
  return short((f & PA_IO_EVENT_INPUT ? POLLIN : 0) | (f & PA_IO_EVENT_OUTPUT ? POLLOUT : 0) |
               (f & PA_IO_EVENT_HANGUP ? POLLHUP : 0) | (f & PA_IO_EVENT_ERROR ? POLLERR : 0));
}

pa_io_event_flags_t fromPoll(short r) {
  return pa_io_event_flags_t(
      (r & POLLIN ? PA_IO_EVENT_INPUT : 0) | (r & POLLOUT ? PA_IO_EVENT_OUTPUT : 0) |
      (r & POLLHUP ? PA_IO_EVENT_HANGUP : 0) | (r & (POLLERR | POLLNVAL) ? PA_IO_EVENT_ERROR : 0));
}

// A time as libpulse gives it, on the wall clock (libpulse keeps its monotonic times to its own
// loops), on the monotonic clock, so that a change of the wall clock does not move it; nullptr
// is "never".
bool monotonic(const struct timeval* tv, pa_usec_t& when) {
  if (!tv) return false;
  struct timeval wall {};
  pa_gettimeofday(&wall);
  const pa_usec_t now = pa_rtclock_now();
  const pa_usec_t at = pa_timeval_load(tv), wallNow = pa_timeval_load(&wall);
  // In microseconds: with the wall clock at 5000 and the monotonic one at 1000, a time of 7000
  // becomes 3000 and one of 4500 becomes 500. A time of 3000 would fall below zero in an unsigned
  // type, so it becomes 0, which is due at once.
  when = at >= wallNow ? now + (at - wallNow) : (now > wallNow - at ? now - (wallNow - at) : 0);
  return true;
}

void poke(int fd) {
  const uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;  // a counter that is already non-zero wakes the loop just the same
}

}  // namespace

PulseLoop::PulseLoop() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  api_.userdata = this;
  api_.io_new = ioNew;
  api_.io_enable = ioEnable;
  api_.io_free = ioFree;
  api_.io_set_destroy = ioSetDestroy;
  api_.time_new = timeNew;
  api_.time_restart = timeRestart;
  api_.time_free = timeFree;
  api_.time_set_destroy = timeSetDestroy;
  api_.defer_new = deferNew;
  api_.defer_enable = deferEnable;
  api_.defer_free = deferFree;
  api_.defer_set_destroy = deferSetDestroy;
  api_.quit = quit;
}

PulseLoop::~PulseLoop() {
  stop();
  // As libpulse's own loops do: whatever is still registered is destroyed with the loop.
  for (auto& e : io_)
    if (!e->dead && e->destroy) e->destroy(&api_, theirs<pa_io_event>(e.get()), e->userdata);
  for (auto& e : time_)
    if (!e->dead && e->destroy) e->destroy(&api_, theirs<pa_time_event>(e.get()), e->userdata);
  for (auto& e : defer_)
    if (!e->dead && e->destroy) e->destroy(&api_, theirs<pa_defer_event>(e.get()), e->userdata);
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool PulseLoop::start() {
  if (wake_fd_ < 0 || thread_.joinable()) return false;
  thread_ = dispatch::quietThread([this] { run(); });
  return true;
}

void PulseLoop::stop() {
  {
    // The mutex is released again before the join, since the loop's thread needs it to come back
    // from poll() and see quit_. For the same reason the caller must not hold it.
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    quit_ = true;
    if (wake_fd_ >= 0) poke(wake_fd_);
  }
  if (thread_.joinable() && !inThread()) thread_.join();
}

// Hold the mutex exactly once: the wait gives up one level, and a second level of the recursive
// mutex would keep the loop's thread out. Wake-ups can be spurious, so check the condition again
// afterwards.
void PulseLoop::wait() { signalled_.wait(mutex_); }

void PulseLoop::signal() { signalled_.notify_all(); }

void PulseLoop::wakeup() {
  // polling_ is true only while run() has released the mutex around poll(). At other times the
  // loop looks at the lists again before it polls, so no write is needed.
  if (polling_ && !inThread()) poke(wake_fd_);
}

int PulseLoop::timeoutMs() const {
  bool any = false;
  pa_usec_t next = 0;
  for (const auto& e : time_) {
    if (e->dead || !e->enabled) continue;
    next = any ? std::min(next, e->when) : e->when;
    any = true;
  }
  if (!any) return -1;
  const pa_usec_t now = pa_rtclock_now();
  if (next <= now) return 0;
  // Rounded up, so 1500 microseconds give 2 ms; rounding down would wake the loop early and have
  // it spin with a timeout of 0 until the time came. The cap of one hour keeps the value within
  // int, and a later timer simply takes another pass.
  return int(std::min<pa_usec_t>((next - now + 999) / 1000, 60 * 60 * 1000));
}

void PulseLoop::sweep() {
  if (dead_ == 0) return;
  dead_ = 0;
  auto drop = [this](auto& events, auto as) {
    for (auto& e : events) {
      if (e->dead && e->destroy) e->destroy(&api_, as(e.get()), e->userdata);
    }
    std::erase_if(events, [](const auto& e) { return e->dead; });
  };
  drop(io_, [](IoEvent* e) { return theirs<pa_io_event>(e); });
  drop(time_, [](TimeEvent* e) { return theirs<pa_time_event>(e); });
  drop(defer_, [](DeferEvent* e) { return theirs<pa_defer_event>(e); });
}

// One pass: deferred work when there is any, otherwise a poll and then what came due and what
// became ready, in the order libpulse's own loop keeps. Events freed during a pass stay in place
// until the next one begins, so no callback's event goes away under it.
void PulseLoop::run() {
  thread_id_ = std::this_thread::get_id();
  std::unique_lock<std::recursive_mutex> hold(mutex_);
  std::vector<pollfd> fds;
  std::vector<IoEvent*> owners;
  while (!quit_) {
    sweep();
    const bool deferred = std::any_of(defer_.begin(), defer_.end(),
                                      [](const auto& e) { return e->enabled && !e->dead; });
    if (deferred) {
      // The bound is taken beforehand, so events added by a callback wait for the next pass.
      // Callbacks may grow the vector, hence the index; the events themselves do not move, being
      // held by unique_ptr.
      for (size_t i = 0, n = defer_.size(); i < n && !quit_; ++i) {
        DeferEvent* e = defer_[i].get();
        if (e->enabled && !e->dead) e->callback(&api_, theirs<pa_defer_event>(e), e->userdata);
      }
      continue;
    }

    // Slot 0 is the eventfd, with a null owner so that fds[i] and owners[i] stay in step.
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    owners.assign(1, nullptr);
    for (const auto& e : io_) {
      if (e->dead) continue;
      fds.push_back(pollfd{e->fd, toPoll(e->events), 0});
      owners.push_back(e.get());
    }
    const int timeout = timeoutMs();
    polling_ = true;
    hold.unlock();
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    hold.lock();
    polling_ = false;
    // Unless the counter is read back to zero, each later poll() would return at once.
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      ssize_t n = ::read(wake_fd_, &count, sizeof count);
      (void)n;
    }

    const pa_usec_t now = pa_rtclock_now();
    for (size_t i = 0, n = time_.size(); i < n && !quit_; ++i) {
      TimeEvent* e = time_[i].get();
      if (e->dead || !e->enabled || e->when > now) continue;
      // Timers fire once. The flag is cleared before the callback, which may set the event again
      // through timeRestart(); clearing it afterwards would undo that.
      e->enabled = false;
      struct timeval tv = e->asGiven;
      e->callback(&api_, theirs<pa_time_event>(e), &tv, e->userdata);
    }
    if (ready <= 0) continue;
    for (size_t i = 1; i < fds.size() && !quit_; ++i) {
      IoEvent* e = owners[i];
      if (!fds[i].revents || e->dead) continue;
      e->callback(&api_, theirs<pa_io_event>(e), e->fd, fromPoll(fds[i].revents), e->userdata);
    }
  }
}

// ---- The API libpulse calls, always with the lock held ----------------------------------------

pa_io_event* PulseLoop::ioNew(pa_mainloop_api* a, int fd, pa_io_event_flags_t events,
                              pa_io_event_cb_t cb, void* userdata) {
  auto* loop = static_cast<PulseLoop*>(a->userdata);
  loop->io_.push_back(std::make_unique<IoEvent>(IoEvent{loop, fd, events, cb, userdata}));
  loop->wakeup();
  return theirs<pa_io_event>(loop->io_.back().get());
}

void PulseLoop::ioEnable(pa_io_event* pe, pa_io_event_flags_t events) {
  IoEvent* e = ours<IoEvent>(pe);
  if (e->events == events) return;
  e->events = events;
  e->loop->wakeup();
}

void PulseLoop::ioFree(pa_io_event* pe) {
  IoEvent* e = ours<IoEvent>(pe);
  e->dead = true;
  ++e->loop->dead_;
  // poll() may still be watching this descriptor, so it is ended; timeFree() needs no wake-up, as
  // an outdated timeout costs just one empty pass.
  e->loop->wakeup();
}

void PulseLoop::ioSetDestroy(pa_io_event* e, pa_io_event_destroy_cb_t cb) {
  ours<IoEvent>(e)->destroy = cb;
}

pa_time_event* PulseLoop::timeNew(pa_mainloop_api* a, const struct timeval* tv,
                                  pa_time_event_cb_t cb, void* userdata) {
  auto* loop = static_cast<PulseLoop*>(a->userdata);
  auto e = std::make_unique<TimeEvent>();
  e->loop = loop;
  e->callback = cb;
  e->userdata = userdata;
  TimeEvent* raw = e.get();
  loop->time_.push_back(std::move(e));
  timeRestart(theirs<pa_time_event>(raw), tv);
  return theirs<pa_time_event>(raw);
}

void PulseLoop::timeRestart(pa_time_event* pe, const struct timeval* tv) {
  TimeEvent* e = ours<TimeEvent>(pe);
  e->enabled = monotonic(tv, e->when);
  if (!e->enabled) return;
  e->asGiven = *tv;
  // The new time may lie before the timeout that poll() is using.
  e->loop->wakeup();
}

void PulseLoop::timeFree(pa_time_event* pe) {
  TimeEvent* e = ours<TimeEvent>(pe);
  e->dead = true;
  ++e->loop->dead_;
}

void PulseLoop::timeSetDestroy(pa_time_event* e, pa_time_event_destroy_cb_t cb) {
  ours<TimeEvent>(e)->destroy = cb;
}

pa_defer_event* PulseLoop::deferNew(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata) {
  auto* loop = static_cast<PulseLoop*>(a->userdata);
  auto e = std::make_unique<DeferEvent>();
  e->loop = loop;
  e->callback = cb;
  e->userdata = userdata;
  loop->defer_.push_back(std::move(e));
  loop->wakeup();
  return theirs<pa_defer_event>(loop->defer_.back().get());
}

void PulseLoop::deferEnable(pa_defer_event* pe, int enable) {
  DeferEvent* e = ours<DeferEvent>(pe);
  const bool was = e->enabled;
  e->enabled = enable != 0;
  // Only switching on needs the wake-up: run() polls only when nothing deferred is enabled, so
  // switching off cannot matter to a poll under way.
  if (e->enabled && !was) e->loop->wakeup();
}

void PulseLoop::deferFree(pa_defer_event* pe) {
  DeferEvent* e = ours<DeferEvent>(pe);
  e->dead = true;
  ++e->loop->dead_;
}

void PulseLoop::deferSetDestroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb) {
  ours<DeferEvent>(e)->destroy = cb;
}

void PulseLoop::quit(pa_mainloop_api* a, int) {
  auto* loop = static_cast<PulseLoop*>(a->userdata);
  // quit_ is read between callbacks, so the rest of the pass is skipped as well; the return code
  // is not kept.
  loop->quit_ = true;
  loop->wakeup();
}

}  // namespace ostrel
