// Answering clients: one handler per operation, found through a table keyed by the operation's
// name. A handler reads its fields, acts on the registry or the IO state and replies; a missing
// or mistyped field answers "malformed request" without touching anything.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "audiohost/request_fields.h"
#include "audiohost/server.h"

namespace audiohost {

using nlohmann::json;
using namespace request;

namespace {

// The operations `audiohostctl fail` can make fail, by the platform's names for them.
const std::set<std::string> kFailableOperations = {
    "createIOProc", "deviceStart", "deviceStop",  "queueNew",         "queueSetDevice",
    "queueStart",   "queueStop",   "getProperty", "setDefaultOutput", "setProperty"};

}  // namespace

// The table is built on the first call and kept for the life of the process. Its std::less<>
// comparison lets a lookup use a key of another string type without making a std::string first.
// Plug and unplug share one handler, which reads the operation again to tell them apart.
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
  // A handler must read its fields before it changes state or replies, because a throw lands here,
  // undoes nothing and sends a reply of its own. BadRequest comes from the field readers,
  // json::exception from the library, for instance when a value is used as the wrong type.
  try {
    (this->*handler->second)(r);
  } catch (const BadRequest&) {
    reply(r, kAudioHardwareIllegalOperationError, {{"error", "malformed request \"" + op + "\""}});
  } catch (const json::exception&) {
    reply(r, kAudioHardwareIllegalOperationError, {{"error", "malformed request \"" + op + "\""}});
  }
}

// The client's seq is echoed, or 0 sent if it gave none, so that an answer can be matched to its
// request. Both keys are written last and replace any of the same name in extra, which is the
// function's own copy.
void Server::reply(Request& r, OSStatus status, json extra, const std::string& data) {
  extra["seq"] = r.head.contains("seq") ? r.head["seq"] : json(0);
  extra["status"] = status;
  send(r.conn, encode(extra, data.data(), data.size()));
}

// An armed failure works once: finding it erases it, so the next call of the same operation runs
// normally. On false, status is not written, and the caller must fill it.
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
  // The client names the room it has, capped at 65536 bytes, so a request for nearly 4 GiB
  // allocates 64 KiB. property() takes room as the capacity and lowers it to the bytes it wrote.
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
  // devices_ is searched directly rather than through device(), which hides unplugged devices: a
  // listener may be set on one before it is plugged in.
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
  // Owner and device must both match, so one client cannot steer another's procedure. A device
  // that exists but is unplugged counts as known here and gives the illegal-operation status.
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
  uint32_t id = d->id;
  // The lambda finds the device by id at each call instead of keeping d, so it yields null if the
  // device has been unplugged in the meantime.
  reply(r, startUser(
               p->started, [this, id] { return device(id); }, kAudioHardwareUnspecifiedError));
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
  // p points into procs_ and is dead after the erase. updateIO() must follow, since this may have
  // been the last user of a driver's IO.
  procs_.erase(p->id);
  updateIO();
  reply(r, kAudioHardwareNoError);
}

// ---- control

void Server::onPlug(Request& r) {
  bool plugIn = r.head["op"] == op::kPlug;
  // With false the search also covers unplugged devices; otherwise a plug request could not find
  // the one it is meant for.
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
  // Anything but an integer becomes 0, which the range test below refuses with its own message.
  // That test runs on 64 bits, so 4294967297 is refused rather than cut down to 1.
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
  // A second request for the same operation replaces the status still waiting; failures do not
  // queue up.
  failures_[what] = OSStatus(value);
  reply(r, kAudioHardwareNoError);
}

void Server::onRecord(Request& r) {
  Device* d = deviceByUID(text(r.head, "uid"));
  if (!d) return reply(r, kAudioHardwareBadDeviceError, {{"error", "no such device"}});
  uint64_t id = nextID_++;
  // The device is kept by id, not by pointer, and cycle() compares that id when it sends out each
  // mix.
  r.conn.recordings[id] = d->id;
  reply(r, kAudioHardwareNoError, {{"rec", id}, {"ch", kBusChannels}});
}

}  // namespace audiohost
