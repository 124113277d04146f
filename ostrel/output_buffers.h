// The buffers of one output queue on a server that asks for bytes (a PulseAudio-compatible
// server): which the tap has enqueued, which the server holds and has not played yet, and what the
// server has asked for and not yet been sent. Kept apart from the stream so that the bookkeeping
// can be driven without a server.
//
// Not thread-safe: its owner's lock guards it. Buffers live as long as this object.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "plugin/AudioHardwareBase.h"
#include "plugin/AudioQueue.h"

namespace ostrel {

class OutputBuffers {
 public:
  explicit OutputBuffers(size_t frameBytes) : frameBytes_(frameBytes) {}

  // A buffer of capacity bytes (0 is refused with null), owned here.
  AudioQueueBuffer* allocate(uint32_t capacity);
  bool owns(const AudioQueueBuffer* b) const;
  // Queues a buffer of this queue for the server, in order; the tap's errors otherwise.
  [[nodiscard]] OSStatus enqueue(AudioQueueBuffer* b);

  // The server's request: bytes it has room for, replacing what it asked for before.
  void setRoom(size_t bytes) { room_ = bytes; }
  size_t room() const { return room_; }
  // The server had room for more than was ready at the last pack: the next buffer enqueued goes
  // out at once instead of at the server's next request.
  bool starved() const { return starved_; }

  // The buffers the server has played, oldest first, given the length it keeps queued (its
  // target): the newest (target - room) bytes written are still waiting, everything older has
  // been consumed. They are no longer counted as the server's.
  std::vector<AudioQueueBuffer*> takePlayed(size_t targetBytes);

  // Packs as many enqueued buffers, in whole frames and with the gain applied, as the room
  // allows (the last may go beyond it), into one block at data(); returns its bytes. The block's
  // buffers are the server's only once wrote() says the server took it; a block neither taken
  // nor refused by the next pack() counts as refused.
  size_t pack();
  const float* data() const { return scratch_.data(); }
  // The server took the block pack() returned: its buffers are the server's until played, and its
  // request shrinks by as much.
  void wrote(size_t bytes);
  // The server refused the block: its buffers wait again, first and in order, and the request
  // stays as it was. Counting them as the server's would hand them back as played while the
  // server never had them, and every later buffer would come back early by as much.
  void refused();

  // The stream is gone, and with it whatever the server held: those buffers are the tap's again,
  // queued after the ones still waiting, and nothing is asked for.
  void reset();

  // A plain factor on every sample, in [0, 1]; anything else, NaN too, is clamped into it. Once
  // audio has gone out, a change glides from the old factor to the new one across the next
  // buffer, since a step would click; every buffer after that is scaled by it exactly.
  void setGain(float gain);
  float gain() const { return gain_; }

 private:
  void scale(const float* from, float* to, size_t bytes, float start, float end) const;

  struct Buffer {
    AudioQueueBuffer view{};
    std::vector<float> storage;
  };

  size_t frameBytes_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::deque<AudioQueueBuffer*> pending_;  // enqueued, not yet taken by the server
  std::deque<std::pair<AudioQueueBuffer*, size_t>> inServer_;  // taken, not yet played; with sizes
  std::vector<std::pair<AudioQueueBuffer*, size_t>> packed_;   // in the block of the last pack()
  size_t inServerBytes_ = 0;
  // Buffers that were ready when the server last asked all go out in one write, applying the
  // gain here, never in the tap's buffers. Sized for every buffer at once.
  std::vector<float> scratch_;
  bool starved_ = true;
  // What the server has asked for and not yet been sent, as libpulse counts it: kept here, since
  // every libpulse call that reads it makes a system call of its own (a check for a fork).
  size_t room_ = 0;
  std::atomic<float> gain_{1.0f};
  std::optional<float> sentAt_;    // the factor the last buffer sent ended at; none before any
  std::optional<float> packedAt_;  // the same for the block of the last pack(), until taken
};

}  // namespace ostrel
