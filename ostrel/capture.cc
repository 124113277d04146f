// Capture from the loopback device: every input buffer goes unchanged into the ring for the
// play-through, and mixed to mono, converted to 16 kHz signed 16-bit, to the audio stream.
#include <cmath>

#include "tap.h"

namespace ostrel {

namespace {

// One capture procedure's own state. Its scratch arrays grow to the largest buffer seen and are
// then reused, so the capture queue stops allocating after its first cycle.
struct Capture {
  double step = RATE / 16000.0;
  Resampler resampler;
};

std::vector<float>& monoScratch() {
  thread_local std::vector<float> mono;
  return mono;
}
std::vector<int16_t>& outScratch() {
  thread_local std::vector<int16_t> out;
  return out;
}

}  // namespace

int16_t toInt16(float v) {
  // NaN carries no sound; turning it into full scale would click loudly in the call audio.
  if (std::isnan(v)) return 0;
  float s = v >= 1.0f ? 32767.0f : std::max(v, -1.0f) * 32767.0f;
  return static_cast<int16_t>(s);
}

void captureBlock(const AudioBufferList& input, double step, Resampler& resampler) {
  if (input.mNumberBuffers == 0 || input.mBuffers[0].mData == nullptr) {
    return;
  }
  const int64_t count = input.mBuffers[0].mDataByteSize / 4;
  const float* x = static_cast<const float*>(input.mBuffers[0].mData);
  ring->push(x, count);

  const int64_t frames = count / CH;
  std::vector<float>& mono = monoScratch();
  mono.resize(static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) mono[i] = (x[CH * i] + x[CH * i + 1]) * 0.5f;

  std::vector<int16_t>& out = outScratch();
  out.clear();
  out.reserve(static_cast<size_t>(frames / 3 + 2));
  bool sound = false;
  while (resampler.position < static_cast<double>(frames)) {
    const int64_t i = static_cast<int64_t>(resampler.position);
    const float a = i == 0 ? resampler.previous : mono[i - 1];
    const float b = mono[i];
    const float f = static_cast<float>(resampler.position - static_cast<double>(i));
    const int16_t s = toInt16(a + (b - a) * f);
    sound = sound || s != 0;
    out.push_back(s);
    resampler.position += step;
  }
  resampler.position -= static_cast<double>(frames);
  if (frames > 0) resampler.previous = mono[frames - 1];

  // Silent chunks are left out, so the stream only grows while there is sound. The writer's
  // thread does the writing: a parent that stops reading must not hold up the play-through.
  if (sound) writer->append(out.data(), out.size());
}

void startStreamWriter() {
  if (writer) return;
  writer = new StreamWriter(audioFD, STREAM_BACKLOG, [] {
    dispatch::async(dispatch::mainQueue(),
                    [] { log("WARN audio stream not read, dropping the oldest audio"); });
  });
}

void stopCapture(AudioObjectID loopback) {
  if (procID == 0) return;
  // A device that refuses these has gone, and its procedure with it: nothing is left to release.
  (void)hw->deviceStop(loopback, procID);
  (void)hw->destroyIOProcID(loopback, procID);
  procID = 0;
}

OSStatus startCapture(AudioObjectID loopback) {
  stopCapture(loopback);
  auto capture = std::make_shared<Capture>();
  auto captureQueue = dispatch::serialQueue("ostrel.capture", dispatch::QoS::userInteractive);
  IOProcID id = 0;
  OSStatus status = hw->createIOProcID(
      loopback, captureQueue,
      [capture](const AudioBufferList& input) {
        captureBlock(input, capture->step, capture->resampler);
      },
      id);
  captureQueue.reset();  // the IO procedure keeps the queue alive from here on
  if (status != 0) return status;
  status = hw->deviceStart(loopback, id);
  if (status != 0) {
    (void)hw->destroyIOProcID(loopback, id);  // the start's status is the one that counts
    return status;
  }
  procID = id;
  return 0;
}

}  // namespace ostrel
