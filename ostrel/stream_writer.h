// Carries the audio stream from the capture queue to standard output on a thread of its own. A
// parent that stops reading then holds up only that thread, never the capture queue and with it
// the play-through: the user keeps hearing the call whatever the parent does.
//
// What the parent has not read yet waits in a fixed backlog and is written in order as soon as
// it reads again, so nothing is lost while the parent keeps up. Once the backlog is full the
// oldest audio is dropped to make room for the newest; the drop callback runs once per stall.
//
// Threads: append on the capture queue, flush on the main queue, the writes on the writer's own
// thread. The lock is held only to copy samples in or out, never around a write. The writer lets
// a few cycles of audio gather between writes, so it does not wake for every cycle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

class StreamWriter {
 public:
  // How long the writer lets audio gather between writes, unless told otherwise. Audio comes one
  // device cycle (about 11 ms) at a time; this way the writer wakes a few times a second rather
  // than once a cycle, and a parent sees the stream this much later, which is nothing beside
  // the speech it carries.
  static constexpr std::chrono::milliseconds kGather{60};

  // capacityBytes is rounded down to whole samples. onDrop runs on the capture queue, outside
  // the lock, the first time audio is dropped after the backlog last ran empty.
  StreamWriter(int fd, size_t capacityBytes, std::function<void()> onDrop,
               std::chrono::milliseconds gather = kGather);
  // Stops the thread; what is still waiting is not written. The descriptor must not be stalled
  // (a thread blocked in a write is joined).
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Queues samples for writing; never waits for the descriptor and never allocates.
  void append(const int16_t* samples, size_t count);
  // Waits until everything appended so far has been handed to the descriptor, and gives up
  // once no byte has moved for `stall`: a parent that reads slowly is waited for, a dead one is
  // not. True when nothing is left.
  [[nodiscard]] bool flush(std::chrono::milliseconds stall);

  // Bytes waiting now (in the backlog and in the write under way), for tests.
  size_t pending();

 private:
  void run();
  void writeOut(const char* data, size_t size);

  const int fd_;
  const std::function<void()> onDrop_;
  const std::chrono::milliseconds gather_;

  std::mutex lock_;
  std::condition_variable wake_;     // the writer: data or stop
  std::condition_variable settled_;  // flush: a write finished
  std::vector<char> backlog_;        // fixed size; a circular buffer of bytes
  size_t r_ = 0;                     // oldest byte held
  size_t n_ = 0;                     // bytes held
  size_t inFlight_ = 0;              // bytes the writer took out and is writing
  uint64_t handled_ = 0;             // bytes written or given up on so far
  bool dropping_ = false;            // dropped since the backlog last ran empty
  bool stop_ = false;
  bool sleeping_ = false;              // the writer waits for audio, not for time: append wakes it
  int flushing_ = 0;                   // flushes waiting: the writer writes without gathering
  std::atomic<bool> stopping_{false};  // read by the writer while it waits for room in the pipe

  std::vector<char> chunk_;  // the writer's own copy of what it is writing
  std::thread thread_;
};

}  // namespace ostrel
