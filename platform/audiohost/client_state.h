// What a Client holds behind its interface: the connection to the daemon, the reader thread
// that takes its messages, and the client's queues, IO procedures, listeners and recordings.
// Private to the client library (client.cc, client_queue.cc).
#pragma once

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "audiohost/client.h"
#include "audiohost/wire.h"

namespace audiohost {

using nlohmann::json;

// Long enough for a loaded machine, short enough that a wedged daemon can't hang a tool for good.
inline constexpr auto kReplyTimeout = std::chrono::seconds(5);

class Client::Queue {
 public:
  struct Slot {
    AudioQueueBuffer buffer;
    std::unique_ptr<char[]> storage;
    bool enqueued = false;
  };
  uint32_t id = 0;
  uint32_t bytesPerFrame = 0;
  dispatch::QueueRef queue;
  std::mutex mutex;  // guards everything below
  OutputBlock block;
  bool disposed = false;
  std::vector<std::unique_ptr<Slot>> slots;

  Slot* find(AudioQueueBuffer* b) {
    for (auto& s : slots) {
      if (&s->buffer == b) return s.get();
    }
    return nullptr;
  }
};

struct Proc {
  uint64_t id = 0;
  uint32_t device = 0;
  dispatch::QueueRef queue;
  Client::IOBlock block;
  std::atomic<bool> started{false};
};

struct Listener {
  dispatch::QueueRef queue;
  std::function<void()> block;
};

struct Recording {
  dispatch::QueueRef queue;
  Client::RecordBlock block;
};

struct Client::State : std::enable_shared_from_this<State> {
  // The client whose reader's thread this is, while it runs audio blocks.
  static inline thread_local const State* readerOf = nullptr;

  std::string path;
  std::mutex connectMutex;  // one connection attempt at a time
  std::mutex writeMutex;    // whole frames on the socket
  std::mutex mutex;         // everything below
  std::condition_variable cv;
  int fd = -1;
  bool connected = false;
  uint64_t generation = 0;
  std::thread reader;
  uint64_t nextSeq = 1;
  uint64_t nextListener = 1;
  std::map<uint64_t, Message> replies;
  std::map<uint64_t, Listener> listeners;
  std::map<uint64_t, std::shared_ptr<Proc>> procs;
  std::map<uint32_t, QueueRef> queues;
  std::map<uint64_t, Recording> recordings;

  ~State() { disconnect(); }

  void disconnect() {
    std::lock_guard c(connectMutex);
    {
      std::lock_guard w(writeMutex);
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    if (reader.joinable()) reader.join();
    std::lock_guard w(writeMutex);
    if (fd >= 0) close(fd);
    fd = -1;
  }

  [[nodiscard]] bool ensureConnected() {
    std::lock_guard c(connectMutex);
    {
      std::lock_guard l(mutex);
      if (connected) return true;
    }
    if (reader.joinable()) reader.join();  // the old connection's reader has finished
    {
      std::lock_guard w(writeMutex);
      if (fd >= 0) close(fd);
      fd = connectTo(path);
      if (fd < 0) return false;
    }
    uint64_t gen;
    {
      std::lock_guard l(mutex);
      connected = true;
      gen = ++generation;
    }
    // The thread holds only a weak reference, so dropping the client ends it.
    std::weak_ptr<State> weak = weak_from_this();
    int sock = fd;
    reader = dispatch::quietThread([weak, sock, gen] { readLoop(weak, sock, gen); });
    return sendFrame(encode({{"op", op::kHello}, {"pid", uint32_t(getpid())}}));
  }

  [[nodiscard]] bool sendFrame(const std::string& frame) {
    std::lock_guard w(writeMutex);
    return fd >= 0 && writeAll(fd, frame);
  }

  static void readLoop(std::weak_ptr<State> weak, int fd, uint64_t gen) {
    Decoder decoder;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      auto self = weak.lock();
      if (!self) return;
      if (n <= 0) {
        self->lost(gen);
        return;
      }
      decoder.feed(buffer.data(), size_t(n));
      Message m;
      Decoder::Result r;
      // What one read brings (a cycle's input and its played buffers, sent together): the
      // audio blocks run here, each on its queue when that queue is idle, as an audio server's
      // IO thread runs them. Listeners, which may call back and wait for this thread, go to
      // their queues.
      Deliveries audio;
      while ((r = decoder.next(m)) == Decoder::kMessage) self->receive(m, audio);
      readerOf = self.get();
      for (auto& [queue, block] : audio) dispatch::runHereOrAsync(queue, std::move(block));
      readerOf = nullptr;
      if (r == Decoder::kBad) {
        self->lost(gen);
        return;
      }
    }
  }

  // The daemon is gone: what it kept for us is gone with it.
  void lost(uint64_t gen) {
    std::lock_guard l(mutex);
    if (gen != generation) return;
    connected = false;
    listeners.clear();
    for (auto& [id, p] : procs) p->started = false;
    procs.clear();
    for (auto& [id, q] : queues) {
      std::lock_guard ql(q->mutex);
      q->disposed = true;
    }
    queues.clear();
    recordings.clear();
    cv.notify_all();
  }

  using Deliveries = std::vector<std::pair<dispatch::QueueRef, dispatch::Block>>;

  // Answers a waiting call, hands a listener's block to its queue, or adds an audio block (IO
  // procedure, played buffer, recording) to audio, with its queue.
  void receive(Message& m, Deliveries& audio) {
    auto kindIt = m.head.find("ev");
    if (kindIt == m.head.end()) {
      auto seq = m.head.find("seq");
      if (seq == m.head.end() || !seq->is_number_unsigned()) return;
      std::lock_guard l(mutex);
      replies[seq->get<uint64_t>()] = std::move(m);
      cv.notify_all();
      return;
    }
    if (!kindIt->is_string()) return;
    const std::string kind = kindIt->get<std::string>();
    if (kind == ev::kProperty) {
      receiveProperty(m);
    } else if (kind == ev::kIO) {
      receiveIO(m, audio);
    } else if (kind == ev::kDone) {
      receiveDone(m, audio);
    } else if (kind == ev::kRecord) {
      receiveRecord(m, audio);
    }
  }

  void receiveProperty(const Message& m) {
    std::vector<Listener> due;
    {
      std::lock_guard l(mutex);
      for (const auto& lid : m.head.value("lids", json::array())) {
        if (!lid.is_number_unsigned()) continue;
        auto it = listeners.find(lid.get<uint64_t>());
        if (it != listeners.end()) due.push_back(it->second);
      }
    }
    for (auto& d : due) dispatch::async(d.queue, d.block);
  }

  // The message's samples, copied out of it: the block runs after the message is gone.
  static std::shared_ptr<std::vector<float>> samplesOf(const Message& m) {
    auto samples = std::make_shared<std::vector<float>>(m.data.size() / sizeof(float));
    if (!samples->empty()) memcpy(samples->data(), m.data.data(), samples->size() * sizeof(float));
    return samples;
  }

  void receiveIO(const Message& m, Deliveries& audio) {
    std::shared_ptr<Proc> p;
    {
      std::lock_guard l(mutex);
      auto it = procs.find(m.head.value("proc", uint64_t(0)));
      if (it != procs.end()) p = it->second;
    }
    if (!p || !p->started) return;
    uint32_t channels = m.head.value("ch", 0u);
    auto samples = samplesOf(m);
    uint32_t frames = channels ? uint32_t(samples->size() / channels) : kCycleFrames;
    audio.emplace_back(p->queue, [p, samples, frames, channels] {
      if (p->started) p->block(samples->data(), frames, channels);
    });
  }

  void receiveDone(const Message& m, Deliveries& audio) {
    QueueRef q;
    {
      std::lock_guard l(mutex);
      auto it = queues.find(m.head.value("q", 0u));
      if (it != queues.end()) q = it->second;
    }
    if (!q) return;
    uint64_t index = m.head.value("buf", uint64_t(0));
    AudioQueueBuffer* buffer = nullptr;
    {
      std::lock_guard ql(q->mutex);
      if (q->disposed || index >= q->slots.size()) return;
      q->slots[index]->enqueued = false;
      buffer = &q->slots[index]->buffer;
    }
    audio.emplace_back(q->queue, [q, buffer] {
      OutputBlock block;
      {
        std::lock_guard ql(q->mutex);
        if (q->disposed) return;
        block = q->block;
      }
      if (block) block(buffer);
    });
  }

  void receiveRecord(const Message& m, Deliveries& audio) {
    Recording rec;
    {
      std::lock_guard l(mutex);
      auto it = recordings.find(m.head.value("rec", uint64_t(0)));
      if (it == recordings.end()) return;
      rec = it->second;
    }
    auto samples = samplesOf(m);
    uint64_t cycleTime = m.head.value("t", uint64_t(0));
    audio.emplace_back(rec.queue, [rec, samples, cycleTime] {
      rec.block(samples->data(), uint32_t(samples->size() / kBusChannels), cycleTime);
    });
  }

  // One request and its reply. False when there is no daemon, it went away, or it did not answer.
  [[nodiscard]] bool call(json head, Message& reply, const void* data = nullptr, size_t size = 0) {
    // An audio block running on the reader's thread would wait for a reply only that thread
    // can read: it gets no answer at once rather than after the whole timeout.
    if (readerOf == this) return false;
    if (!ensureConnected()) return false;
    uint64_t seq, gen;
    {
      std::lock_guard l(mutex);
      seq = nextSeq++;
      gen = generation;
    }
    head["seq"] = seq;
    if (!sendFrame(encode(head, data, size))) return false;
    std::unique_lock l(mutex);
    bool arrived = cv.wait_for(
        l, kReplyTimeout, [&] { return replies.count(seq) || !connected || generation != gen; });
    auto it = replies.find(seq);
    if (!arrived || it == replies.end()) return false;
    reply = std::move(it->second);
    replies.erase(it);
    return true;
  }

  [[nodiscard]] OSStatus status(json head, Message& reply, const void* data = nullptr,
                                size_t size = 0) {
    if (!call(std::move(head), reply, data, size)) return kAudioHardwareNotRunningError;
    auto s = reply.head.find("status");
    if (s == reply.head.end() || !s->is_number_integer()) return kAudioHardwareUnspecifiedError;
    return OSStatus(s->get<int64_t>());
  }
};

}  // namespace audiohost
