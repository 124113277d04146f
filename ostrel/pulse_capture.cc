#include "pulse_capture.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel {

namespace {

// Server-side buffering: capture hands over 2048 frames (43 ms) at a time, at 48 kHz; a power
// of two, as PipeWire rounds a stream's latency down to one for the graph's cycle.
constexpr uint32_t kCaptureFrames = 2048;
// The silence a started procedure hands over ahead of its first input. The server hands over a
// capture's input a piece at a time, and the play-through takes it out of the ring as the output
// asks, in the same cycles of the server's graph; in a cycle where both happen, a play-through
// that comes first would find the ring all but empty and play a few milliseconds of silence in
// the middle of the call. Ahead by this much (21 ms) it never does. A whole number of the 16 kHz
// stream's samples, three frames each, so that what the tap writes out is the same as without it.
constexpr uint32_t kLeadInFrames = 1026;

}  // namespace

// Delivery of a capture's input to the tap. Shared with the blocks on their way to its queue,
// which check `running` so that nothing arrives after the procedure has stopped.
struct PulseCapture::Delivery {
  IOBlock block;
  std::atomic<bool> running{false};

  // Sample storage goes back and forth between the loop's thread and the tap's queue, so a
  // running capture stops allocating once a few fragments are in use.
  std::vector<float> take() {
    std::lock_guard hold(spareLock);
    if (spare.empty()) return {};
    std::vector<float> v = std::move(spare.back());
    spare.pop_back();
    return v;
  }
  void giveBack(std::vector<float> v) {
    std::lock_guard hold(spareLock);
    spare.push_back(std::move(v));
  }
  std::mutex spareLock;
  std::vector<std::vector<float>> spare;
};

OSStatus PulseCapture::createIOProcID(AudioObjectID deviceID, dispatch::QueueRef queue,
                                      IOBlock block, IOProcID& id) {
  if (!queue || !block) return kAudioHardwareIllegalOperationError;
  PulseConnection::Lock lock(connection_);
  if (!connection_.connected()) return kAudioHardwareNotRunningError;
  if (!devices_.device(deviceID)) return kAudioHardwareBadDeviceError;
  IOProc proc;
  proc.device = deviceID;
  proc.queue = std::move(queue);
  proc.delivery = std::make_shared<Delivery>();
  proc.delivery->block = std::move(block);
  id = nextProc_++;
  procs_[id] = std::move(proc);
  return kAudioHardwareNoError;
}

OSStatus PulseCapture::deviceStart(AudioObjectID deviceID, IOProcID id) {
  PulseConnection::Lock lock(connection_);
  if (!connection_.connected()) return kAudioHardwareNotRunningError;
  // First, as connecting waits on the loop, whose snapshots meanwhile replace the devices.
  pa_context* captureWith = connection_.captureContext();
  IOProc* found = findProc(deviceID, id);
  if (!found) return kAudioHardwareBadObjectError;
  IOProc& proc = *found;
  if (proc.stream) return kAudioHardwareNoError;
  const PulseDevice* d = devices_.device(deviceID);
  if (!d || d->recordFrom.empty()) return kAudioHardwareBadDeviceError;
  if (!captureWith) return kAudioHardwareUnspecifiedError;
  // The device's own format, which the tap takes for granted: 48 kHz, two channels of float.
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, 48000, 2};
  proc.stream = pa_stream_new(captureWith, "ostrel capture", &sampleFormat, nullptr);
  if (!proc.stream) return kAudioHardwareUnspecifiedError;
  pa_stream_set_state_callback(proc.stream, PulseConnection::onStreamState, &connection_);
  pa_stream_set_read_callback(proc.stream, onRead, &proc);
  const pa_buffer_attr attr = bufferAttr(sampleFormat, kCaptureFrames, 0, 0);
  // Never moved elsewhere: a capture that silently followed another device would tap the wrong
  // audio.
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  proc.delivery->running = true;
  proc.leadIn = true;
  if (pa_stream_connect_record(proc.stream, d->recordFrom.c_str(), &attr, flags) < 0 ||
      !connection_.waitReady(proc.stream)) {
    proc.delivery->running = false;
    PulseConnection::stopStream(proc.stream);
    return kAudioHardwareUnspecifiedError;
  }
  return kAudioHardwareNoError;
}

void PulseCapture::onRead(pa_stream* s, size_t readable, void* p) {
  auto* proc = static_cast<IOProc*>(p);
  const void* data = nullptr;
  size_t bytes = 0;
  // Up to what the call says is there, without a last peek to find nothing: each peek costs a
  // system call (libpulse's check for a fork). Whatever comes meanwhile calls again.
  while (readable > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
    readable -= std::min(readable, bytes);
    if (data) {  // no data with a size is a hole in the stream: nothing to hand over
      if (std::exchange(proc->leadIn, false)) hand(*proc, nullptr, 2 * kLeadInFrames);
      hand(*proc, static_cast<const float*>(data), bytes / sizeof(float));
    }
    pa_stream_drop(s);
  }
}

void PulseCapture::hand(IOProc& proc, const float* from, size_t count) {
  std::vector<float> samples = proc.delivery->take();
  if (from) {
    samples.assign(from, from + count);
  } else {
    samples.assign(count, 0.0f);
  }
  // Run here, on the loop's thread, when the capture queue is idle: the block only copies and
  // converts, and handing it to another thread would cost a wake-up per piece.
  dispatch::runHereOrAsync(
      proc.queue, [delivery = proc.delivery, samples = std::move(samples)]() mutable {
        if (delivery->running) {
          AudioBufferList list;
          list.mNumberBuffers = 1;
          list.mBuffers[0].mNumberChannels = 2;
          list.mBuffers[0].mDataByteSize = uint32_t(samples.size() * sizeof(float));
          list.mBuffers[0].mData = samples.data();
          delivery->block(list);
        }
        delivery->giveBack(std::move(samples));
      });
}

OSStatus PulseCapture::deviceStop(AudioObjectID deviceID, IOProcID id) {
  PulseConnection::Lock lock(connection_);
  IOProc* proc = findProc(deviceID, id);
  if (!proc) return kAudioHardwareBadObjectError;
  stopProc(*proc);
  return kAudioHardwareNoError;
}

OSStatus PulseCapture::destroyIOProcID(AudioObjectID deviceID, IOProcID id) {
  PulseConnection::Lock lock(connection_);
  IOProc* proc = findProc(deviceID, id);
  if (!proc) return kAudioHardwareBadObjectError;
  stopProc(*proc);
  procs_.erase(id);
  return kAudioHardwareNoError;
}

PulseCapture::IOProc* PulseCapture::findProc(AudioObjectID deviceID, IOProcID id) {
  auto it = procs_.find(id);
  return it == procs_.end() || it->second.device != deviceID ? nullptr : &it->second;
}

void PulseCapture::stopProc(IOProc& proc) {
  proc.delivery->running = false;  // blocks already on their way to the queue are dropped
  PulseConnection::stopStream(proc.stream);
}

void PulseCapture::stopAll() {
  for (auto& [id, proc] : procs_) stopProc(proc);
}

}  // namespace ostrel
