// The sample ring between capture and play-through. Capture pushes every captured sample, the
// play-through pops exactly what each output buffer needs; the ring drops old audio once more
// than 120 ms has piled up (back to the newest 40 ms) and hands out silence when it runs short,
// so the delay to the speakers stays bounded whatever the two sides' pace.
//
// Thread-safe: push runs on the capture queue, pop on the play queue, clear on the main queue.
// Nothing allocates after construction.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace ostrel {

class Ring {
 public:
  static constexpr int64_t kCapacity = 192000;  // 2 s of 48 kHz stereo

  // Thresholds in samples, from the sample rate and channel count the tap takes for granted.
  Ring(double rate, int channels);

  void push(const float* source, int64_t count);
  // Always fills exactly count samples: those held first, zeros for the rest.
  void pop(float* destination, int64_t count);
  void clear();

  int64_t upperLimit() const { return upper_; }
  int64_t keptAfterTrim() const { return kept_; }

  // For tests: the indices and fill, read under the lock.
  struct Snapshot {
    int64_t r, w, n;
  };
  Snapshot snapshot();

 private:
  std::vector<float> buf_;
  int64_t r_ = 0;
  int64_t w_ = 0;
  int64_t n_ = 0;
  // Held only for the copy of one buffer; the platform's unfair lock is a plain mutex here.
  std::mutex lock_;
  const int64_t upper_;
  const int64_t kept_;
};

}  // namespace ostrel
