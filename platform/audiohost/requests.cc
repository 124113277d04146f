// Answering clients: one handler per operation, found through a table keyed by the operation's
// name. A handler reads its fields, acts on the registry or the IO state and replies; a missing
// or mistyped field answers "malformed request" without touching anything.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "audiohost/server.h"

namespace audiohost {

using nlohmann::json;

namespace {

struct BadRequest {};

const json& field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) throw BadRequest{};
  return *it;
}
uint64_t u64(const json& j, const char* key) {
  const json& v = field(j, key);
  if (!v.is_number_unsigned()) throw BadRequest{};
  return v.get<uint64_t>();
}
uint32_t u32(const json& j, const char* key) {
  uint64_t v = u64(j, key);
  if (v > 0xFFFFFFFFull) throw BadRequest{};
  return uint32_t(v);
}
double number(const json& j, const char* key) {
  const json& v = field(j, key);
  if (!v.is_number()) throw BadRequest{};
  return v.get<double>();
}
std::string text(const json& j, const char* key) {
  const json& v = field(j, key);
  if (!v.is_string()) throw BadRequest{};
  return v.get<std::string>();
}
bool flag(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (!it->is_boolean()) throw BadRequest{};
  return it->get<bool>();
}
AudioObjectPropertyAddress address(const json& j) {
  return {u32(j, "sel"), u32(j, "scope"), u32(j, "elem")};
}

// The operations `audiohostctl fail` can make fail, by the platform's names for them.
const std::set<std::string> kFailableOperations = {
    "createIOProc", "deviceStart", "deviceStop",  "queueNew",         "queueSetDevice",
    "queueStart",   "queueStop",   "getProperty", "setDefaultOutput", "setProperty"};

}  // namespace

const std::map<std::string, Server::Handler, std::less<>>& Server::handlers() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {op::kHello, &Server::onHello},
      {op::kPing, &Server::onPing},
      {op::kSize, &Server::onSize},
      {op::kGet, &Server::onGet},
      {op::kString, &Server::onString},
      {op::kSet, &Server::onSet},
      {op::kListen, &Server::onListen},
      {op::kIOProc, &Server::onIOProc},
      {op::kIOStart, &Server::onIOStart},
      {op::kIOStop, &Server::onIOStop},
      {op::kIODestroy, &Server::onIODestroy},
      {op::kQueueNew, &Server::onQueueNew},
      {op::kQueueEnqueue, &Server::onQueueEnqueue},
      {op::kQueueDevice, &Server::onQueueDevice},
      {op::kQueueVolume, &Server::onQueueVolume},
      {op::kQueueStart, &Server::onQueueStart},
      {op::kQueueStop, &Server::onQueueStop},
      {op::kQueueDispose, &Server::onQueueDispose},
      {op::kRecord, &Server::onRecord},
      {op::kPlug, &Server::onPlug},
      {op::kUnplug, &Server::onPlug},
      {op::kFail, &Server::onFail},
  };
  return table;
}

void Server::handle(Conn& conn, Message& message) {
  Request r{conn, message.head, message.data};
  auto opIt = r.head.find("op");
  if (opIt == r.head.end() || !opIt->is_string()) {
    reply(r, kAudioHardwareIllegalOperationError, {{"error", "request without an operation"}});
    return;
  }
  const std::string op = opIt->get<std::string>();
  auto handler = handlers().find(op);
  if (handler == handlers().end()) {
    reply(r, kAudioHardwareIllegalOperationError, {{"error", "unknown operation \"" + op + "\""}});
    return;
  }
  try {
    (this->*handler->second)(r);
  } catch (const BadRequest&) {
    reply(r, kAudioHardwareIllegalOperationError, {{"error", "malformed request \"" + op + "\""}});
  } catch (const json::exception&) {
    reply(r, kAudioHardwareIllegalOperationError, {{"error", "malformed request \"" + op + "\""}});
  }
}

void Server::reply(Request& r, OSStatus status, json extra, const std::string& data) {
  extra["seq"] = r.head.contains("seq") ? r.head["seq"] : json(0);
  extra["status"] = status;
  send(r.conn, encode(extra, data.data(), data.size()));
}

bool Server::takeFailure(const std::string& operation, OSStatus& status) {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return false;
  status = it->second;
  failures_.erase(it);
  return true;
}

// ---- objects and properties

void Server::onHello(Request& r) {
  r.conn.pid = int32_t(u32(r.head, "pid"));
  reply(r, kAudioHardwareNoError);
}

void Server::onPing(Request& r) { reply(r, kAudioHardwareNoError); }

void Server::onSize(Request& r) {
  uint32_t size = 0;
  OSStatus s = propertySize(u32(r.head, "obj"), address(r.head), size);
  reply(r, s, {{"size", size}});
}

void Server::onGet(Request& r) {
  uint32_t object = u32(r.head, "obj");
  AudioObjectPropertyAddress a = address(r.head);
  uint32_t room = std::min<uint32_t>(u32(r.head, "size"), 1u << 16);
  std::string data(room, '\0');
  OSStatus s;
  if (!takeFailure("getProperty", s)) s = property(object, a, room, data.data());
  data.resize(s == kAudioHardwareNoError ? room : 0);
  reply(r, s, json::object(), data);
}

void Server::onString(Request& r) {
  std::string value;
  OSStatus s = stringProperty(u32(r.head, "obj"), address(r.head), value);
  reply(r, s, {{"value", value}});
}

void Server::onSet(Request& r) {
  uint32_t object = u32(r.head, "obj");
  AudioObjectPropertyAddress a = address(r.head);
  OSStatus s;
  if (!takeFailure("setProperty", s)) s = setProperty(object, a, r.data);
  reply(r, s);
}

void Server::onListen(Request& r) {
  uint32_t object = u32(r.head, "obj");
  AudioObjectPropertyAddress a = address(r.head);
  uint64_t lid = u64(r.head, "lid");
  if (object != kAudioObjectSystemObject && !devices_.count(object)) {
    return reply(r, kAudioHardwareBadObjectError);
  }
  r.conn.listeners.push_back({lid, object, a});
  reply(r, kAudioHardwareNoError);
}

// ---- IO procedures

void Server::onIOProc(Request& r) {
  uint32_t dev = u32(r.head, "dev");
  OSStatus injected;
  if (takeFailure("createIOProc", injected)) return reply(r, injected);
  if (!device(dev)) return reply(r, kAudioHardwareBadDeviceError);
  IOProc p;
  p.id = nextID_++;
  p.owner = r.conn.id;
  p.device = dev;
  procs_[p.id] = p;
  reply(r, kAudioHardwareNoError, {{"proc", p.id}});
}

// The client's procedure the request names on the device it names, or null with the reply made.
Server::IOProc* Server::ownProc(Request& r) {
  uint32_t dev = u32(r.head, "dev");
  auto it = procs_.find(u64(r.head, "proc"));
  if (it == procs_.end() || it->second.owner != r.conn.id || it->second.device != dev) {
    reply(r,
          devices_.count(dev) ? kAudioHardwareIllegalOperationError : kAudioHardwareBadDeviceError);
    return nullptr;
  }
  return &it->second;
}

void Server::onIOStart(Request& r) {
  IOProc* p = ownProc(r);
  if (!p) return;
  OSStatus injected;
  if (takeFailure("deviceStart", injected)) return reply(r, injected);
  Device* d = device(p->device);
  if (!d) return reply(r, kAudioHardwareBadDeviceError);
  if (!p->started) {
    p->started = true;
    updateIO();
    if (!d->ioRunning) {
      p->started = false;
      OSStatus s = d->lastStart ? d->lastStart : kAudioHardwareUnspecifiedError;
      updateIO();
      return reply(r, s);
    }
  }
  reply(r, kAudioHardwareNoError);
}

void Server::onIOStop(Request& r) {
  IOProc* p = ownProc(r);
  if (!p) return;
  OSStatus injected;
  if (takeFailure("deviceStop", injected)) return reply(r, injected);
  p->started = false;
  updateIO();
  reply(r, kAudioHardwareNoError);
}

void Server::onIODestroy(Request& r) {
  IOProc* p = ownProc(r);
  if (!p) return;
  procs_.erase(p->id);
  updateIO();
  reply(r, kAudioHardwareNoError);
}

// ---- output queues

void Server::onQueueNew(Request& r) {
  OSStatus injected;
  if (takeFailure("queueNew", injected)) return reply(r, injected);
  const json& h = r.head;
  double rate = number(h, "rate");
  uint32_t format = u32(h, "fmt"), flags = u32(h, "flags"), bpf = u32(h, "bpf"), ch = u32(h, "ch"),
           bits = u32(h, "bits"), fpp = u32(h, "fpp");
  bool isFloat = flags & kAudioFormatFlagIsFloat;
  bool ok = rate == double(kRate) && format == kAudioFormatLinearPCM && fpp == 1 &&
            (ch == 1 || ch == 2) && (flags & kAudioFormatFlagIsPacked) &&
            ((isFloat && bits == 32) ||
             (!isFloat && (flags & kAudioFormatFlagIsSignedInteger) && bits == 16)) &&
            bpf == ch * bits / 8;
  if (!ok) return reply(r, kAudioFormatUnsupportedDataFormatError);
  auto q = std::make_unique<Queue>();
  q->id = uint32_t(nextID_++);
  q->owner = r.conn.id;
  q->channels = ch;
  q->isFloat = isFloat;
  q->bytesPerFrame = bpf;
  uint32_t id = q->id;
  queues_[id] = std::move(q);
  reply(r, kAudioHardwareNoError, {{"q", id}});
}

// The client's queue the request names, or null with the reply made.
Server::Queue* Server::ownQueue(Request& r) {
  auto it = queues_.find(u32(r.head, "q"));
  if (it == queues_.end() || it->second->owner != r.conn.id) {
    reply(r, kAudioQueueErr_InvalidParameter);
    return nullptr;
  }
  return it->second.get();
}

void Server::onQueueEnqueue(Request& r) {
  // One-way: the client checked the buffer before sending it, and nothing is answered.
  auto it = queues_.find(u32(r.head, "q"));
  if (it == queues_.end() || it->second->owner != r.conn.id) return;
  it->second->append(u64(r.head, "buf"), r.data);
}

void Server::onQueueDevice(Request& r) {
  Queue* q = ownQueue(r);
  if (!q) return;
  OSStatus injected;
  if (takeFailure("queueSetDevice", injected)) return reply(r, injected);
  std::string uid = text(r.head, "uid");
  if (!uid.empty() && !deviceByUID(uid)) return reply(r, kAudioQueueErr_InvalidDevice);
  q->uid = uid;
  updateIO();
  reply(r, kAudioHardwareNoError);
}

void Server::onQueueVolume(Request& r) {
  Queue* q = ownQueue(r);
  if (!q) return;
  double gain = number(r.head, "gain");
  if (!std::isfinite(gain)) return reply(r, kAudioQueueErr_InvalidParameter);
  q->volume = float(std::clamp(gain, 0.0, 1.0));
  reply(r, kAudioHardwareNoError);
}

void Server::onQueueStart(Request& r) {
  Queue* q = ownQueue(r);
  if (!q) return;
  OSStatus injected;
  if (takeFailure("queueStart", injected)) return reply(r, injected);
  q->stopping = false;
  if (!q->started) {
    q->started = true;
    updateIO();
    Device* d = destination(*q);
    if (d && !d->ioRunning) {
      q->started = false;
      OSStatus s = d->lastStart ? d->lastStart : kAudioQueueErr_CannotStart;
      updateIO();
      return reply(r, s);
    }
  }
  reply(r, kAudioHardwareNoError);
}

void Server::onQueueStop(Request& r) {
  Queue* q = ownQueue(r);
  if (!q) return;
  OSStatus injected;
  if (takeFailure("queueStop", injected)) return reply(r, injected);
  if (flag(r.head, "imm", true)) {
    // Stopping at once hands every waiting buffer back, so its owner can reuse it.
    for (auto& p : q->pending) {
      send(r.conn, encode({{"ev", ev::kDone}, {"q", q->id}, {"buf", p.buffer}}));
    }
    q->pending.clear();
    q->started = false;
    q->stopping = false;
  } else if (q->started) {
    q->stopping = true;
  }
  updateIO();
  reply(r, kAudioHardwareNoError);
}

void Server::onQueueDispose(Request& r) {
  Queue* q = ownQueue(r);
  if (!q) return;
  queues_.erase(q->id);
  updateIO();
  reply(r, kAudioHardwareNoError);
}

// ---- control

void Server::onPlug(Request& r) {
  bool plugIn = r.head["op"] == op::kPlug;
  Device* d = deviceByUID(text(r.head, "uid"), false);
  if (!d) return reply(r, kAudioHardwareBadDeviceError, {{"error", "no such device"}});
  if (!d->hardware) {
    return reply(r, kAudioHardwareIllegalOperationError,
                 {{"error", "only simulated hardware can be plugged or unplugged"}});
  }
  if (plugIn) {
    if (d->plugged) {
      return reply(r, kAudioHardwareIllegalOperationError, {{"error", "already plugged"}});
    }
    plug(*d, flag(r.head, "default", false));
  } else {
    if (!d->plugged) {
      return reply(r, kAudioHardwareIllegalOperationError, {{"error", "not plugged"}});
    }
    unplug(*d);
  }
  reply(r, kAudioHardwareNoError);
}

void Server::onFail(Request& r) {
  std::string what = text(r.head, "what");
  const json& status = field(r.head, "status");
  int64_t value = status.is_number_integer() ? status.get<int64_t>() : 0;
  if (!kFailableOperations.count(what)) {
    std::string known;
    for (const auto& k : kFailableOperations) known += (known.empty() ? "" : ", ") + k;
    return reply(r, kAudioHardwareIllegalOperationError,
                 {{"error", "unknown operation \"" + what + "\"; known: " + known}});
  }
  if (value == 0 || value < INT32_MIN || value > INT32_MAX) {
    return reply(r, kAudioHardwareIllegalOperationError,
                 {{"error", "status must be a non-zero 32-bit number"}});
  }
  failures_[what] = OSStatus(value);
  reply(r, kAudioHardwareNoError);
}

void Server::onRecord(Request& r) {
  Device* d = deviceByUID(text(r.head, "uid"));
  if (!d) return reply(r, kAudioHardwareBadDeviceError, {{"error", "no such device"}});
  uint64_t id = nextID_++;
  r.conn.recordings[id] = d->id;
  reply(r, kAudioHardwareNoError, {{"rec", id}, {"ch", kBusChannels}});
}

}  // namespace audiohost
