#include "ring.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

Ring::Ring(double rate, int channels)
    : buf_(kCapacity, 0.0f),
      upper_(static_cast<int64_t>(0.12 * rate) * channels),
      kept_(static_cast<int64_t>(0.04 * rate) * channels) {}

void Ring::push(const float* source, int64_t count) {
  std::lock_guard guard(lock_);
  // A push larger than the ring overwrites its own oldest samples; only the last kCapacity of
  // them can survive, so copy just those (the indices still advance as if every one was stored).
  int64_t skip = count > kCapacity ? count - kCapacity : 0;
  w_ = (w_ + skip) % kCapacity;
  int64_t left = count - skip;
  const float* from = source + skip;
  while (left > 0) {
    int64_t run = std::min(left, kCapacity - w_);
    std::memcpy(&buf_[w_], from, static_cast<size_t>(run) * sizeof(float));
    w_ = (w_ + run) % kCapacity;
    from += run;
    left -= run;
  }
  n_ += count;
  if (n_ > upper_) {
    r_ = (r_ + (n_ - kept_)) % kCapacity;
    n_ = kept_;
  }
}

void Ring::pop(float* destination, int64_t count) {
  std::lock_guard guard(lock_);
  int64_t k = std::min(n_, count);
  int64_t copied = 0;
  while (copied < k) {
    int64_t run = std::min(k - copied, kCapacity - r_);
    std::memcpy(destination + copied, &buf_[r_], static_cast<size_t>(run) * sizeof(float));
    r_ = (r_ + run) % kCapacity;
    copied += run;
  }
  n_ -= k;
  if (k < count) {
    std::memset(destination + k, 0, static_cast<size_t>(count - k) * sizeof(float));
  }
}

void Ring::clear() {
  std::lock_guard guard(lock_);
  r_ = w_ = n_ = 0;
}

Ring::Snapshot Ring::snapshot() {
  std::lock_guard guard(lock_);
  return {r_, w_, n_};
}

}  // namespace ostrel
