// The one connection to a PulseAudio-compatible server that the tap's device mirror, its captures
// and its play-through share: libpulse's threaded main loop (pulse_threaded_loop.h), its lock,
// the contexts, and every wait on the server.
//
// Threads: libpulse runs on the loop's thread. The loop's lock guards the connection and
// everything built on it; callbacks from libpulse run with it held, and every public operation of
// the tap's audio hardware takes it (Lock). The waits below release it while they wait, so they
// are the places where another thread's operation or a callback can run in between.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>

#include "pulse_threaded_loop.h"

namespace ostrel {

class PulseConnection {
 public:
  // Holds the loop's lock for a public operation. On the loop's thread the lock is held already:
  // a capture or played-buffer block runs there, inside a callback, and may call back in.
  class Lock {
   public:
    explicit Lock(PulseConnection& connection)
        : loop_(connection.loop_ && !connection.loop_->inThread() ? connection.loop_.get()
                                                                  : nullptr) {
      if (loop_) loop_->lock();
    }
    ~Lock() {
      if (loop_) loop_->unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PulseThreadedLoop* loop_;
  };

  // Starts the loop. Without it, or without a server, connected() stays false and every
  // operation built on the connection fails.
  PulseConnection();
  ~PulseConnection() { stopLoop(); }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Lock held for everything below but stopLoop().
  // Connects the main context and waits until it is ready; false when it cannot be.
  bool open();
  // Closes both contexts, streams stopped first.
  void close();
  // Lock not held: after it no callback runs any more.
  void stopLoop() { loop_.reset(); }
  bool connected() const;
  pa_context* context() const { return context_; }
  // The captures' own context, connected on first use and again after the server was lost; null
  // on the loop's thread (connecting waits on the loop) or when it cannot be had.
  pa_context* captureContext();
  bool onLoopThread() const { return loop_ && loop_->inThread(); }
  // Runs on the loop's thread, lock held, when the main context has failed or been closed by the
  // server.
  void setOnLost(std::function<void()> lost) { onLost_ = std::move(lost); }

  // Every wait has a deadline. The tap's main queue, which also ends it on a signal and puts the
  // output back, waits here: a server that took the connection and then stalls must cost it a
  // failed operation, never the rest of its life.
  static constexpr pa_usec_t kAnswerDeadline = 500 * PA_USEC_PER_MSEC;  // one request
  // Connecting takes several round trips, and a stream is ready once the server's graph has made
  // and linked a node for it.
  static constexpr pa_usec_t kSetUpDeadline = 2 * PA_USEC_PER_SEC;

  // Waits until done() holds, the loop waking it at every signal(), or the deadline has passed;
  // returns done(). Releases the lock meanwhile. Not on the loop's thread.
  bool waitFor(const std::function<bool()>& done, pa_usec_t deadline = kAnswerDeadline);
  // Waits for op and releases it; true when it ran to its end. Refused, as not completed, on the
  // loop's thread, which cannot wait for itself; a server that goes away or keeps no deadline
  // ends the wait, and the operation is cancelled.
  bool complete(pa_operation* op);
  // Waits until a newly connected stream is ready; false when it failed, took too long, or on the
  // loop's thread.
  bool waitReady(pa_stream* stream);
  void signal() { loop_->signal(); }
  // Detaches every callback, disconnects and releases the stream; null is left alone.
  static void stopStream(pa_stream*& stream);
  // A stream state callback that wakes the waits: give it the connection.
  static void onStreamState(pa_stream* s, void* connection);

 private:
  pa_context* connect(const char* name);  // waits until ready; null when it cannot be
  void disconnect(pa_context*& context);
  static void onContextState(pa_context* c, void* self);

  std::unique_ptr<PulseThreadedLoop> loop_;
  pa_context* context_ = nullptr;  // devices, their changes and the play-through
  // Captures have a connection of their own. pipewire-pulse sends a client's record data only
  // in a cycle in which nothing else waits to go out to that client, and a play-through asked
  // to refill in every cycle (a quantum of 512 frames or more) would then hold the capture
  // back for as long as that lasts: the call would reach the parent late, in bursts, or not at
  // all once the server's buffer overflowed.
  pa_context* captureContext_ = nullptr;
  std::function<void()> onLost_;
};

// The server-side buffering of a stream, in frames of its format; 0 leaves a length to the server.
pa_buffer_attr bufferAttr(const pa_sample_spec& sampleFormat, uint32_t fragment, uint32_t ahead,
                          uint32_t request);

}  // namespace ostrel
