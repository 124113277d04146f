#include "audiohost/client.h"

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

namespace audiohost {

using nlohmann::json;

namespace {
// Long enough for a loaded machine, short enough that a wedged daemon can't hang a tool for good.
constexpr auto kReplyTimeout = std::chrono::seconds(5);
}  // namespace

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

namespace {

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

}  // namespace

struct Client::State : std::enable_shared_from_this<State> {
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

  bool ensureConnected() {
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

  bool sendFrame(const std::string& frame) {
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
      while ((r = decoder.next(m)) == Decoder::kMessage) self->receive(m);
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

  void receive(Message& m) {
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
    } else if (kind == ev::kIO) {
      std::shared_ptr<Proc> p;
      {
        std::lock_guard l(mutex);
        auto it = procs.find(m.head.value("proc", uint64_t(0)));
        if (it != procs.end()) p = it->second;
      }
      if (!p || !p->started) return;
      uint32_t channels = m.head.value("ch", 0u);
      auto samples = std::make_shared<std::vector<float>>(m.data.size() / sizeof(float));
      if (!samples->empty()) memcpy(samples->data(), m.data.data(), samples->size() * sizeof(float));
      uint32_t frames = channels ? uint32_t(samples->size() / channels) : kCycleFrames;
      dispatch::async(p->queue, [p, samples, frames, channels] {
        if (p->started) p->block(samples->data(), frames, channels);
      });
    } else if (kind == ev::kDone) {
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
      dispatch::async(q->queue, [q, buffer] {
        OutputBlock block;
        {
          std::lock_guard ql(q->mutex);
          if (q->disposed) return;
          block = q->block;
        }
        if (block) block(buffer);
      });
    } else if (kind == ev::kRecord) {
      Recording rec;
      {
        std::lock_guard l(mutex);
        auto it = recordings.find(m.head.value("rec", uint64_t(0)));
        if (it == recordings.end()) return;
        rec = it->second;
      }
      auto samples = std::make_shared<std::vector<float>>(m.data.size() / sizeof(float));
      if (!samples->empty()) memcpy(samples->data(), m.data.data(), samples->size() * sizeof(float));
      dispatch::async(rec.queue, [rec, samples] {
        rec.block(samples->data(), uint32_t(samples->size() / kBusChannels));
      });
    }
  }

  // One request and its reply. False when there is no daemon, it went away, or it did not answer.
  bool call(json head, Message& reply, const void* data = nullptr, size_t size = 0) {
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
    bool arrived = cv.wait_for(l, kReplyTimeout, [&] {
      return replies.count(seq) || !connected || generation != gen;
    });
    auto it = replies.find(seq);
    if (!arrived || it == replies.end()) return false;
    reply = std::move(it->second);
    replies.erase(it);
    return true;
  }

  OSStatus status(json head, Message& reply, const void* data = nullptr, size_t size = 0) {
    if (!call(std::move(head), reply, data, size)) return kAudioHardwareNotRunningError;
    auto s = reply.head.find("status");
    if (s == reply.head.end() || !s->is_number_integer()) return kAudioHardwareUnspecifiedError;
    return OSStatus(s->get<int64_t>());
  }
};

static json addressJson(uint32_t object, const AudioObjectPropertyAddress& a) {
  return {{"obj", object}, {"sel", a.mSelector}, {"scope", a.mScope}, {"elem", a.mElement}};
}

Client::Client(std::string socketPath) : state_(std::make_shared<State>()) {
  state_->path = socketPath.empty() ? defaultSocketPath() : std::move(socketPath);
}

Client::~Client() { state_->disconnect(); }

OSStatus Client::getPropertyDataSize(uint32_t object, const AudioObjectPropertyAddress& address,
                                     uint32_t& size) {
  json head = addressJson(object, address);
  head["op"] = op::kSize;
  Message reply;
  OSStatus s = state_->status(head, reply);
  if (s == kAudioHardwareNoError) size = reply.head.value("size", 0u);
  return s;
}

OSStatus Client::getPropertyData(uint32_t object, const AudioObjectPropertyAddress& address,
                                 uint32_t& size, void* data) {
  if (size && !data) return kAudioHardwareIllegalOperationError;
  json head = addressJson(object, address);
  head["op"] = op::kGet;
  head["size"] = size;
  Message reply;
  OSStatus s = state_->status(head, reply);
  if (s != kAudioHardwareNoError) return s;
  if (reply.data.size() > size) return kAudioHardwareBadPropertySizeError;
  if (!reply.data.empty()) memcpy(data, reply.data.data(), reply.data.size());
  size = uint32_t(reply.data.size());
  return kAudioHardwareNoError;
}

OSStatus Client::getStringProperty(uint32_t object, const AudioObjectPropertyAddress& address,
                                   std::string& value) {
  json head = addressJson(object, address);
  head["op"] = op::kString;
  Message reply;
  OSStatus s = state_->status(head, reply);
  if (s == kAudioHardwareNoError) {
    auto v = reply.head.find("value");
    if (v == reply.head.end() || !v->is_string()) return kAudioHardwareUnspecifiedError;
    value = v->get<std::string>();
  }
  return s;
}

OSStatus Client::setPropertyData(uint32_t object, const AudioObjectPropertyAddress& address,
                                 uint32_t size, const void* data) {
  if (size && !data) return kAudioHardwareIllegalOperationError;
  json head = addressJson(object, address);
  head["op"] = op::kSet;
  Message reply;
  return state_->status(head, reply, data, size);
}

OSStatus Client::addPropertyListener(uint32_t object, const AudioObjectPropertyAddress& address,
                                     dispatch::QueueRef queue, std::function<void()> block) {
  if (!queue || !block) return kAudioHardwareIllegalOperationError;
  if (!state_->ensureConnected()) return kAudioHardwareNotRunningError;
  uint64_t lid;
  {
    std::lock_guard l(state_->mutex);
    lid = state_->nextListener++;
    state_->listeners[lid] = {std::move(queue), std::move(block)};
  }
  json head = addressJson(object, address);
  head["op"] = op::kListen;
  head["lid"] = lid;
  Message reply;
  OSStatus s = state_->status(head, reply);
  if (s != kAudioHardwareNoError) {
    std::lock_guard l(state_->mutex);
    state_->listeners.erase(lid);
  }
  return s;
}

OSStatus Client::createIOProc(uint32_t device, dispatch::QueueRef queue, IOBlock block,
                              uint64_t& id) {
  if (!queue || !block) return kAudioHardwareIllegalOperationError;
  Message reply;
  OSStatus s = state_->status({{"op", op::kIOProc}, {"dev", device}}, reply);
  if (s != kAudioHardwareNoError) return s;
  auto p = std::make_shared<Proc>();
  p->id = reply.head.value("proc", uint64_t(0));
  p->device = device;
  p->queue = std::move(queue);
  p->block = std::move(block);
  {
    std::lock_guard l(state_->mutex);
    state_->procs[p->id] = p;
  }
  id = p->id;
  return kAudioHardwareNoError;
}

OSStatus Client::deviceStart(uint32_t device, uint64_t id) {
  std::shared_ptr<Proc> p;
  {
    std::lock_guard l(state_->mutex);
    auto it = state_->procs.find(id);
    if (it != state_->procs.end()) p = it->second;
  }
  // Started before asking, so the first cycle's input is not lost to the race with the reply.
  bool was = p ? p->started.exchange(true) : false;
  Message reply;
  OSStatus s = state_->status({{"op", op::kIOStart}, {"dev", device}, {"proc", id}}, reply);
  if (s != kAudioHardwareNoError && p) p->started = was;
  return s;
}

OSStatus Client::deviceStop(uint32_t device, uint64_t id) {
  {
    std::lock_guard l(state_->mutex);
    auto it = state_->procs.find(id);
    if (it != state_->procs.end() && it->second->device == device) it->second->started = false;
  }
  Message reply;
  return state_->status({{"op", op::kIOStop}, {"dev", device}, {"proc", id}}, reply);
}

OSStatus Client::destroyIOProc(uint32_t device, uint64_t id) {
  Message reply;
  OSStatus s = state_->status({{"op", op::kIODestroy}, {"dev", device}, {"proc", id}}, reply);
  if (s == kAudioHardwareNoError) {
    std::lock_guard l(state_->mutex);
    auto it = state_->procs.find(id);
    if (it != state_->procs.end()) {
      it->second->started = false;
      state_->procs.erase(it);
    }
  }
  return s;
}

OSStatus Client::queueNewOutput(const AudioStreamBasicDescription& f, dispatch::QueueRef queue,
                                OutputBlock block, QueueRef& out) {
  if (!queue || !block) return kAudioQueueErr_InvalidParameter;
  Message reply;
  OSStatus s = state_->status({{"op", op::kQueueNew},
                               {"rate", f.mSampleRate},
                               {"fmt", f.mFormatID},
                               {"flags", f.mFormatFlags},
                               {"bpf", f.mBytesPerFrame},
                               {"ch", f.mChannelsPerFrame},
                               {"bits", f.mBitsPerChannel},
                               {"fpp", f.mFramesPerPacket}},
                              reply);
  if (s != kAudioHardwareNoError) return s;
  auto q = std::make_shared<Queue>();
  q->id = reply.head.value("q", 0u);
  q->bytesPerFrame = f.mBytesPerFrame;
  q->queue = std::move(queue);
  q->block = std::move(block);
  {
    std::lock_guard l(state_->mutex);
    state_->queues[q->id] = q;
  }
  out = q;
  return kAudioHardwareNoError;
}

static bool live(const Client::QueueRef& q) {
  if (!q) return false;
  std::lock_guard l(q->mutex);
  return !q->disposed;
}

OSStatus Client::queueSetCurrentDevice(const QueueRef& q, const std::string& uid) {
  if (!live(q)) return kAudioQueueErr_InvalidParameter;
  Message reply;
  return state_->status({{"op", op::kQueueDevice}, {"q", q->id}, {"uid", uid}}, reply);
}

OSStatus Client::queueAllocateBuffer(const QueueRef& q, uint32_t capacity,
                                     AudioQueueBuffer*& buffer) {
  if (!q || capacity == 0 || capacity > kMaxData) return kAudioQueueErr_InvalidParameter;
  std::lock_guard l(q->mutex);
  if (q->disposed) return kAudioQueueErr_InvalidParameter;
  auto slot = std::make_unique<Queue::Slot>();
  slot->storage = std::make_unique<char[]>(capacity);  // zeroed
  slot->buffer.mAudioDataBytesCapacity = capacity;
  slot->buffer.mAudioData = slot->storage.get();
  buffer = &slot->buffer;
  q->slots.push_back(std::move(slot));
  return kAudioHardwareNoError;
}

OSStatus Client::queueEnqueueBuffer(const QueueRef& q, AudioQueueBuffer* buffer) {
  if (!q) return kAudioQueueErr_InvalidParameter;
  std::string frame;
  {
    std::lock_guard l(q->mutex);
    if (q->disposed) return kAudioQueueErr_InvalidParameter;
    Queue::Slot* slot = q->find(buffer);
    if (!slot || buffer->mAudioDataByteSize > buffer->mAudioDataBytesCapacity ||
        buffer->mAudioData != slot->storage.get()) {
      return kAudioQueueErr_InvalidBuffer;
    }
    if (buffer->mAudioDataByteSize == 0) return kAudioQueueErr_BufferEmpty;
    if (slot->enqueued) return kAudioQueueErr_BufferEnqueuedTwice;
    uint32_t bytes = buffer->mAudioDataByteSize - buffer->mAudioDataByteSize % q->bytesPerFrame;
    if (bytes == 0) return kAudioQueueErr_BufferEmpty;
    size_t index = 0;
    for (size_t i = 0; i < q->slots.size(); ++i) {
      if (q->slots[i].get() == slot) index = i;
    }
    slot->enqueued = true;
    frame = encode({{"op", op::kQueueEnqueue}, {"q", q->id}, {"buf", index}}, buffer->mAudioData,
                   bytes);
  }
  // One way: the daemon has nothing to say that the buffer's return would not say.
  if (!state_->ensureConnected() || !state_->sendFrame(frame)) return kAudioHardwareNotRunningError;
  return kAudioHardwareNoError;
}

OSStatus Client::queueSetVolume(const QueueRef& q, float gain) {
  if (!live(q)) return kAudioQueueErr_InvalidParameter;
  Message reply;
  return state_->status({{"op", op::kQueueVolume}, {"q", q->id}, {"gain", gain}}, reply);
}

OSStatus Client::queueStart(const QueueRef& q) {
  if (!live(q)) return kAudioQueueErr_InvalidParameter;
  Message reply;
  return state_->status({{"op", op::kQueueStart}, {"q", q->id}}, reply);
}

OSStatus Client::queueStop(const QueueRef& q, bool immediate) {
  if (!live(q)) return kAudioQueueErr_InvalidParameter;
  Message reply;
  return state_->status({{"op", op::kQueueStop}, {"q", q->id}, {"imm", immediate}}, reply);
}

OSStatus Client::queueDispose(const QueueRef& q, bool) {
  if (!q) return kAudioQueueErr_InvalidParameter;
  OutputBlock block;  // destroyed outside the lock: it may hold the last reference to its owner
  {
    std::lock_guard l(q->mutex);
    if (q->disposed) return kAudioQueueErr_InvalidParameter;
    q->disposed = true;
    block = std::move(q->block);
    q->block = nullptr;
  }
  {
    std::lock_guard l(state_->mutex);
    state_->queues.erase(q->id);
  }
  Message reply;
  OSStatus s = state_->status({{"op", op::kQueueDispose}, {"q", q->id}}, reply);
  // A daemon that went away took the queue with it: disposed all the same.
  return s == kAudioHardwareNotRunningError ? kAudioHardwareNoError : s;
}

OSStatus Client::record(const std::string& uid, dispatch::QueueRef queue, RecordBlock block,
                        std::string* error) {
  if (!queue || !block) return kAudioHardwareIllegalOperationError;
  Message reply;
  OSStatus s = state_->status({{"op", op::kRecord}, {"uid", uid}}, reply);
  if (s != kAudioHardwareNoError) {
    if (error) *error = reply.head.value("error", "");
    return s;
  }
  std::lock_guard l(state_->mutex);
  state_->recordings[reply.head.value("rec", uint64_t(0))] = {std::move(queue), std::move(block)};
  return kAudioHardwareNoError;
}

OSStatus Client::control(const json& request, json* out) {
  if (!request.is_object()) return kAudioHardwareIllegalOperationError;
  Message reply;
  OSStatus s = state_->status(request, reply);
  if (out)
    *out = s == kAudioHardwareNotRunningError && reply.head.is_null() ? json{{"status", s}}
                                                                      : reply.head;
  return s;
}

}  // namespace audiohost
