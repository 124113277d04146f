// The main loop the tap runs libpulse on: a thread of its own, a lock that every caller from
// another thread holds, and a wait that releases it, as libpulse's threaded main loop gives.
//
// Why not that one: its loop writes a byte to its wake-up pipe on every change to an event,
// even a change made on the loop's own thread while it dispatches, and libpulse changes events
// several times for each message it sends or takes (about 700 writes, and as many reads, a second
// for one capture and one play-through stream). This loop wakes itself only for a change made on
// another thread while it is waiting in poll, the one case that needs it.
#pragma once

#include <pulse/mainloop-api.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

class PulseLoop {
 public:
  PulseLoop();
  ~PulseLoop();  // stops the loop; events still registered get their destroy callbacks
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  bool start();  // false when the loop could not be set up
  void stop();
  pa_mainloop_api* api() { return &api_; }

  // Callers from other threads hold the lock around every libpulse call; callbacks run on the
  // loop's thread with it held.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  void wait();    // lock held: releases it until signal(), then takes it again
  void signal();  // wakes every wait()
  bool inThread() const { return std::this_thread::get_id() == thread_id_.load(); }

  struct IoEvent;
  struct TimeEvent;
  struct DeferEvent;

 private:
  void run();
  void wakeup();  // lock held: after a change to the events
  int timeoutMs() const;
  void sweep();  // frees the events freed since the last pass

  static pa_io_event* ioNew(pa_mainloop_api* a, int fd, pa_io_event_flags_t events,
                            pa_io_event_cb_t cb, void* userdata);
  static void ioEnable(pa_io_event* e, pa_io_event_flags_t events);
  static void ioFree(pa_io_event* e);
  static void ioSetDestroy(pa_io_event* e, pa_io_event_destroy_cb_t cb);
  static pa_time_event* timeNew(pa_mainloop_api* a, const struct timeval* tv, pa_time_event_cb_t cb,
                                void* userdata);
  static void timeRestart(pa_time_event* e, const struct timeval* tv);
  static void timeFree(pa_time_event* e);
  static void timeSetDestroy(pa_time_event* e, pa_time_event_destroy_cb_t cb);
  static pa_defer_event* deferNew(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata);
  static void deferEnable(pa_defer_event* e, int enable);
  static void deferFree(pa_defer_event* e);
  static void deferSetDestroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb);
  static void quit(pa_mainloop_api* a, int retval);

  pa_mainloop_api api_{};
  std::recursive_mutex mutex_;
  std::condition_variable_any signalled_;
  int wake_fd_ = -1;  // an eventfd
  bool polling_ = false;
  bool quit_ = false;
  size_t dead_ = 0;  // events freed and not yet swept
  std::vector<std::unique_ptr<IoEvent>> io_;
  std::vector<std::unique_ptr<TimeEvent>> time_;
  std::vector<std::unique_ptr<DeferEvent>> defer_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
};

}  // namespace ostrel
