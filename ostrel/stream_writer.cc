#include "stream_writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dispatch/dispatch.h"

namespace ostrel {

namespace {

// The most one write hands over: small enough that a flush sees progress often, large enough
// that a parent catching up gets the backlog in few writes. Whole samples.
constexpr size_t kChunkBytes = 16384;

}  // namespace

StreamWriter::StreamWriter(int fd, size_t capacityBytes, std::function<void()> onDrop,
                           std::chrono::milliseconds gather)
    : fd_(fd),
      onDrop_(std::move(onDrop)),
      gather_(gather),
      backlog_(std::max<size_t>(capacityBytes / 2 * 2, 2)),
      chunk_(kChunkBytes) {
  thread_ = dispatch::quietThread([this] { run(); });
}

StreamWriter::~StreamWriter() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  stopping_.store(true, std::memory_order_relaxed);
  wake_.notify_all();
  thread_.join();
}

void StreamWriter::append(const int16_t* samples, size_t count) {
  const char* bytes = reinterpret_cast<const char*>(samples);
  size_t size = count * sizeof(int16_t);
  bool firstDrop = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const size_t capacity = backlog_.size();
    if (n_ + size > capacity) {
      // Make room by dropping the oldest audio; a chunk larger than the whole backlog keeps
      // only its own newest part.
      if (size > capacity) {
        bytes += size - capacity;
        size = capacity;
      }
      const size_t drop = n_ + size - capacity;
      r_ = (r_ + drop) % capacity;
      n_ -= drop;
      firstDrop = !dropping_;
      dropping_ = true;
    }
    const size_t w = (r_ + n_) % capacity;
    const size_t first = std::min(size, capacity - w);
    std::memcpy(backlog_.data() + w, bytes, first);
    std::memcpy(backlog_.data(), bytes + first, size - first);
    n_ += size;
    wake = sleeping_;
  }
  // Only a writer asleep for lack of audio needs telling; one that is gathering wakes by itself.
  if (wake) wake_.notify_one();
  if (firstDrop && onDrop_) onDrop_();
}

bool StreamWriter::flush(std::chrono::milliseconds stall) {
  std::unique_lock<std::mutex> hold(lock_);
  ++flushing_;  // the writer stops gathering and writes at once
  wake_.notify_all();
  bool done = true;
  while (n_ + inFlight_ > 0) {
    const uint64_t seen = handled_;
    if (!settled_.wait_for(hold, stall, [&] { return n_ + inFlight_ == 0 || handled_ != seen; })) {
      done = false;
      break;
    }
  }
  --flushing_;
  return done;
}

size_t StreamWriter::pending() {
  std::lock_guard<std::mutex> hold(lock_);
  return n_ + inFlight_;
}

void StreamWriter::run() {
  for (;;) {
    size_t size = 0;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait_for(hold, gather_, [&] { return stop_ || flushing_ > 0 || n_ >= chunk_.size(); });
      if (n_ == 0 && !stop_) {
        // Silence: sleep until audio comes, then gather again.
        sleeping_ = true;
        wake_.wait(hold, [&] { return stop_ || n_ > 0; });
        sleeping_ = false;
        continue;
      }
      if (stop_) return;
      const size_t capacity = backlog_.size();
      size = std::min(n_, chunk_.size());
      const size_t first = std::min(size, capacity - r_);
      std::memcpy(chunk_.data(), backlog_.data() + r_, first);
      std::memcpy(chunk_.data() + first, backlog_.data(), size - first);
      r_ = (r_ + size) % capacity;
      n_ -= size;
      inFlight_ = size;
    }
    writeOut(chunk_.data(), size);
    {
      std::lock_guard<std::mutex> hold(lock_);
      inFlight_ = 0;
      if (n_ == 0) dropping_ = false;  // the parent has caught up: a new stall warns again
    }
    settled_.notify_all();
  }
}

void StreamWriter::writeOut(const char* data, size_t size) {
  size_t done = 0;
  while (done < size && !stopping_.load(std::memory_order_relaxed)) {
    const ssize_t k = ::write(fd_, data + done, size - done);
    if (k > 0) {
      done += static_cast<size_t>(k);
      {
        std::lock_guard<std::mutex> hold(lock_);
        handled_ += static_cast<uint64_t>(k);
      }
      settled_.notify_all();
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A parent that made the pipe non-blocking: wait for room rather than spin.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    break;  // a closed or failing descriptor: the rest is lost, as a failed write always was
  }
  std::lock_guard<std::mutex> hold(lock_);
  handled_ += size - done;
}

}  // namespace ostrel
