#include "pulse_output.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "output_buffers.h"

namespace ostrel {

namespace {

// Server-side buffering, in frames at 48 kHz, chosen so that player to speakers stays well
// inside 150 ms while the tap, and the whole desktop, wake as seldom as that allows. The
// play-through asks to keep 1024 queued in the server, which asks for 512 at a time;
// pipewire-pulse grants a target of 1536 (32 ms), a little more than the tap's three 10 ms
// buffers, each of which then goes out as soon as it is refilled, from the loop's own thread (a
// write from the tap's thread would wake it just to send it). Powers of two, since PipeWire
// rounds a stream's latency down to one for the graph's cycle: 480 frames would run every program
// on the desktop at 256 frames a cycle, twice as often as needed.
constexpr uint32_t kPlayAheadFrames = 1024;
constexpr uint32_t kPlayRequestFrames = 512;

}  // namespace

// An output queue. The tap holds it as an AudioQueueRef, an opaque handle looked up in `queues_`
// and never dereferenced as anything else.
struct PulseOutput::PulseQueue : std::enable_shared_from_this<PulseQueue> {
  explicit PulseQueue(const pa_sample_spec& format)
      : sampleFormat(format), buffers(pa_frame_size(&format)) {}

  pa_sample_spec sampleFormat;
  dispatch::QueueRef queue;
  OutputBlock block;
  std::string device;  // sink name; empty for the default sink
  OutputBuffers buffers;
  pa_stream* stream = nullptr;
  std::atomic<bool> live{true};  // cleared at dispose: buffers on their way back are dropped

  AudioQueueRef ref() { return reinterpret_cast<AudioQueueRef>(this); }
};

std::shared_ptr<PulseOutput::PulseQueue> PulseOutput::findQueue(AudioQueueRef ref) const {
  auto it = queues_.find(ref);
  return it == queues_.end() ? nullptr : it->second;
}

OSStatus PulseOutput::queueNewOutput(const AudioStreamBasicDescription& f, dispatch::QueueRef queue,
                                     OutputBlock block, AudioQueueRef& out) {
  if (!queue || !block) return kAudioQueueErr_InvalidParameter;
  // A whole number of frames a second that the server can take, checked before it is converted:
  // converting a rate out of range (or not a number) to an integer is undefined.
  if (!(f.mSampleRate >= 1.0 && f.mSampleRate <= double(PA_RATE_MAX)) ||
      f.mSampleRate != std::floor(f.mSampleRate)) {
    return kAudioFormatUnsupportedDataFormatError;
  }
  // Interleaved packed 32-bit float is the one layout the server takes as it is.
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, uint32_t(f.mSampleRate),
                                    uint8_t(std::min<uint32_t>(f.mChannelsPerFrame, 255))};
  if (f.mFormatID != kAudioFormatLinearPCM ||
      f.mFormatFlags != (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked) ||
      f.mBitsPerChannel != 32 || f.mFramesPerPacket != 1 || f.mChannelsPerFrame == 0 ||
      f.mBytesPerFrame != 4 * f.mChannelsPerFrame || f.mBytesPerPacket != f.mBytesPerFrame ||
      !pa_sample_spec_valid(&sampleFormat)) {
    return kAudioFormatUnsupportedDataFormatError;
  }
  PulseConnection::Lock lock(connection_);
  if (!connection_.connected()) return kAudioHardwareNotRunningError;
  auto q = std::make_shared<PulseQueue>(sampleFormat);
  q->queue = std::move(queue);
  q->block = std::move(block);
  queues_[q->ref()] = q;
  out = q->ref();
  return kAudioHardwareNoError;
}

OSStatus PulseOutput::queueSetCurrentDevice(AudioQueueRef ref, const std::string& uid) {
  PulseConnection::Lock lock(connection_);
  auto q = findQueue(ref);
  if (!q) return kAudioQueueErr_InvalidParameter;
  if (!devices_.sinkNamed(uid)) return kAudioQueueErr_InvalidDevice;
  q->device = uid;  // taken at start
  return kAudioHardwareNoError;
}

OSStatus PulseOutput::queueAllocateBuffer(AudioQueueRef ref, uint32_t capacity,
                                          AudioQueueBuffer*& buffer) {
  PulseConnection::Lock lock(connection_);
  auto q = findQueue(ref);
  if (!q || capacity == 0) return kAudioQueueErr_InvalidParameter;
  buffer = q->buffers.allocate(capacity);
  return kAudioHardwareNoError;
}

OSStatus PulseOutput::queueEnqueueBuffer(AudioQueueRef ref, AudioQueueBuffer* buffer) {
  PulseConnection::Lock lock(connection_);
  auto q = findQueue(ref);
  if (!q) return kAudioQueueErr_InvalidParameter;
  if (OSStatus refused = q->buffers.enqueue(buffer)) return refused;
  // Writing from here would wake the loop's thread to send it; a buffer that is not needed yet
  // waits for the server's next request, which the loop's thread answers anyway.
  if (q->buffers.starved()) feed(*q);
  return kAudioHardwareNoError;
}

void PulseOutput::feed(PulseQueue& q) {
  if (!q.stream || pa_stream_get_state(q.stream) != PA_STREAM_READY) return;
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(q.stream);
  if (!attr) return;
  // The server keeps its target length queued and asks for what it has played.
  const std::vector<AudioQueueBuffer*> played = q.buffers.takePlayed(attr->tlength);
  const size_t total = q.buffers.pack();
  if (total > 0) {
    if (pa_stream_write(q.stream, q.buffers.data(), total, nullptr, 0, PA_SEEK_RELATIVE) == 0) {
      q.buffers.wrote(total);
    } else {
      q.buffers.refused();
    }
  }
  // The played buffers go back once the request is answered. On the loop's thread they are
  // refilled right here when the play queue is idle: a refill is a copy out of the ring, and
  // waking another thread for it would cost more than the copy. (Enqueued from the play queue,
  // a starved buffer's feed hands them to that queue, to run after it.)
  for (AudioQueueBuffer* b : played) {
    dispatch::runHereOrAsync(q.queue, [self = q.shared_from_this(), b] {
      if (self->live) self->block(self->ref(), b);
    });
  }
}

void PulseOutput::onWrite(pa_stream*, size_t room, void* queue) {
  auto* q = static_cast<PulseQueue*>(queue);
  q->buffers.setRoom(room);
  feed(*q);
}

OSStatus PulseOutput::queueSetVolume(AudioQueueRef ref, float gain) {
  PulseConnection::Lock lock(connection_);
  auto q = findQueue(ref);
  if (!q) return kAudioQueueErr_InvalidParameter;
  q->buffers.setGain(gain);
  return kAudioHardwareNoError;
}

OSStatus PulseOutput::queueStart(AudioQueueRef ref) {
  PulseConnection::Lock lock(connection_);
  auto q = findQueue(ref);
  if (!q) return kAudioQueueErr_InvalidParameter;
  if (!connection_.connected()) return kAudioHardwareNotRunningError;
  if (q->stream) return kAudioHardwareNoError;
  if (!q->device.empty() && !devices_.sinkNamed(q->device)) return kAudioQueueErr_InvalidDevice;
  q->stream =
      pa_stream_new(connection_.context(), "ostrel play-through", &q->sampleFormat, nullptr);
  if (!q->stream) return kAudioQueueErr_CannotStart;
  pa_stream_set_state_callback(q->stream, PulseConnection::onStreamState, &connection_);
  pa_stream_set_write_callback(q->stream, onWrite, q.get());
  const pa_buffer_attr attr = bufferAttr(q->sampleFormat, 0, kPlayAheadFrames, kPlayRequestFrames);
  // Never moved: were its device to go, the server would move the stream to the default output,
  // the loopback device, and the tap would hear its own play-through.
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_playback(q->stream, q->device.empty() ? nullptr : q->device.c_str(), &attr,
                                 flags, nullptr, nullptr) < 0 ||
      !connection_.waitReady(q->stream)) {
    PulseConnection::stopStream(q->stream);
    return kAudioQueueErr_CannotStart;
  }
  const size_t asked = pa_stream_writable_size(q->stream);  // as it was made
  q->buffers.setRoom(asked == size_t(-1) ? 0 : asked);
  feed(*q);
  return kAudioHardwareNoError;
}

OSStatus PulseOutput::queueStop(AudioQueueRef ref, bool) {
  PulseConnection::Lock lock(connection_);
  auto q = findQueue(ref);
  if (!q) return kAudioQueueErr_InvalidParameter;
  PulseConnection::stopStream(q->stream);
  // Whatever the server held is gone with its stream; those buffers are the tap's again.
  q->buffers.reset();
  return kAudioHardwareNoError;
}

OSStatus PulseOutput::queueDispose(AudioQueueRef ref, bool) {
  PulseConnection::Lock lock(connection_);
  auto q = findQueue(ref);
  if (!q) return kAudioQueueErr_InvalidParameter;
  q->live = false;
  PulseConnection::stopStream(q->stream);
  // Blocks already on their way hold the queue, and with it the buffers, until they return.
  queues_.erase(ref);
  return kAudioHardwareNoError;
}

void PulseOutput::stopAll() {
  for (auto& [ref, q] : queues_) {
    q->live = false;
    PulseConnection::stopStream(q->stream);
  }
}

}  // namespace ostrel
