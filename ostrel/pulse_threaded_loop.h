// libpulse's threaded main loop, which the tap runs libpulse on: a thread of its own, a lock that
// every caller from another thread holds, and a wait that releases it. Owns the loop; destroying
// it stops the thread.
#pragma once

#include <pulse/thread-mainloop.h>

namespace ostrel {

class PulseThreadedLoop {
 public:
  PulseThreadedLoop() : loop_(pa_threaded_mainloop_new()) {}
  ~PulseThreadedLoop() {
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  PulseThreadedLoop(const PulseThreadedLoop&) = delete;
  PulseThreadedLoop& operator=(const PulseThreadedLoop&) = delete;

  bool start() { return loop_ && pa_threaded_mainloop_start(loop_) >= 0; }
  pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(loop_); }
  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  void wait() { pa_threaded_mainloop_wait(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  bool inThread() const { return loop_ && pa_threaded_mainloop_in_thread(loop_); }

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace ostrel
