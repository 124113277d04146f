#include "pulse_connection.h"

#include <pulse/timeval.h>

namespace ostrel {

PulseConnection::PulseConnection() {
  loop_ = std::make_unique<PulseThreadedLoop>();
  if (!loop_->start()) loop_.reset();
}

bool PulseConnection::open() {
  if (!loop_) return false;
  context_ = connect("ostrel");
  return context_ != nullptr;
}

void PulseConnection::close() {
  disconnect(captureContext_);
  if (context_) pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  disconnect(context_);
}

bool PulseConnection::connected() const {
  return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

pa_context* PulseConnection::connect(const char* name) {
  pa_context* c = pa_context_new(loop_->api(), name);
  if (!c) return nullptr;
  pa_context_set_state_callback(c, onContextState, this);
  // The tap starts nothing: no server is spawned when none runs.
  if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
      waitFor(
          [c] {
            return !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) ||
                   pa_context_get_state(c) == PA_CONTEXT_READY;
          },
          kSetUpDeadline) &&
      pa_context_get_state(c) == PA_CONTEXT_READY) {
    return c;
  }
  disconnect(c);
  return nullptr;
}

void PulseConnection::disconnect(pa_context*& c) {
  if (!c) return;
  pa_context_set_state_callback(c, nullptr, nullptr);
  pa_context_disconnect(c);
  pa_context_unref(c);
  c = nullptr;
}

pa_context* PulseConnection::captureContext() {
  if (captureContext_ && pa_context_get_state(captureContext_) != PA_CONTEXT_READY) {
    disconnect(captureContext_);  // lost with the server: a new server gets a new one
  }
  if (!captureContext_ && !loop_->inThread()) captureContext_ = connect("ostrel capture");
  return captureContext_;
}

void PulseConnection::onContextState(pa_context* c, void* self) {
  auto* me = static_cast<PulseConnection*>(self);
  if (c == me->context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && me->onLost_) {
    me->onLost_();
  }
  me->signal();
}

// ---- Waiting on the server ------------------------------------------------------------------

namespace {

struct Deadline {
  PulseConnection* connection;
  bool passed = false;
};

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* deadline) {
  auto* d = static_cast<Deadline*>(deadline);
  d->passed = true;
  d->connection->signal();
}

void onOperationState(pa_operation*, void* connection) {
  static_cast<PulseConnection*>(connection)->signal();
}

}  // namespace

bool PulseConnection::waitFor(const std::function<bool()>& done, pa_usec_t within) {
  if (done()) return true;
  if (loop_->inThread()) return false;
  Deadline deadline{this};
  struct timeval at;
  pa_timeval_add(pa_gettimeofday(&at), within);
  pa_mainloop_api* api = loop_->api();
  pa_time_event* alarm = api->time_new(api, &at, onDeadline, &deadline);
  if (!alarm) return false;
  while (!done() && !deadline.passed) loop_->wait();
  api->time_free(alarm);
  return done();
}

bool PulseConnection::complete(pa_operation* op) {
  if (!op) return false;
  // An audio block running on the loop's thread cannot wait for the loop: it is refused, as an
  // operation that did not complete.
  if (!loop_->inThread()) {
    // The operation's end wakes the wait, and so does the context's state callback, so a server
    // that goes away ends it too.
    pa_operation_set_state_callback(op, onOperationState, this);
    waitFor(
        [this, op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !connected(); });
    pa_operation_set_state_callback(op, nullptr, nullptr);
  }
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

bool PulseConnection::waitReady(pa_stream* stream) {
  waitFor(
      [stream] {
        return pa_stream_get_state(stream) != PA_STREAM_CREATING &&
               pa_stream_get_state(stream) != PA_STREAM_UNCONNECTED;
      },
      kSetUpDeadline);
  return pa_stream_get_state(stream) == PA_STREAM_READY;
}

void PulseConnection::onStreamState(pa_stream*, void* connection) {
  static_cast<PulseConnection*>(connection)->signal();
}

void PulseConnection::stopStream(pa_stream*& stream) {
  if (!stream) return;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

pa_buffer_attr bufferAttr(const pa_sample_spec& sampleFormat, uint32_t fragment, uint32_t ahead,
                          uint32_t request) {
  auto bytes = [&sampleFormat](uint32_t frames) {
    return frames ? uint32_t(frames * pa_frame_size(&sampleFormat)) : uint32_t(-1);
  };
  pa_buffer_attr a;
  a.maxlength = uint32_t(-1);
  a.fragsize = bytes(fragment);
  a.tlength = bytes(ahead);
  // A playing stream never waits to be filled again, not at the start and not after running
  // short. The tap can keep only its three 10 ms buffers queued, and a buffer comes back only
  // once wholly played: when the server's cycle is longer than that allows (a 1024-frame
  // quantum), a stream that waits for a cycle's worth would wait for ever, and the
  // play-through would fall silent for good. Not waiting, it plays what is there and goes on.
  a.prebuf = 0;
  a.minreq = bytes(request);
  return a;
}

}  // namespace ostrel
