/*
 * Serves simulated and driver-backed audio devices to clients over sockets from one poll loop.
 * run() reads messages and passes them to handle(), which changes the shared maps of devices,
 * procedures and queues; after a change in who uses a device, updateIO() must run to start or stop
 * driver IO to match. While anything is active, run() also calls cycle() about every 10.67 ms to
 * mix queues, drive the devices and send out audio events. drop() only marks a client dead, and
 * sweep() frees it with all it owned once a pass is over. Drivers wake the loop through an
 * eventfd.
 */
#include "audiohost/server.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "plugin/HostTime.h"

namespace audiohost {

using nlohmann::json;

namespace {

// A client that stops reading may hold this much of our output before we give up on it.
constexpr size_t kMaxBacklog = 16u << 20;
// At the limit run() still accepts a connection but closes it at once, so it does not stay pending
// and keep waking the poll.
constexpr size_t kMaxClients = 256;
// Object ids of the streams of simulated hardware; only their number is ever asked.
constexpr uint32_t kStreamIDBase = 0x40000000u;

// The monotonic clock does not jump when the wall clock is set, so the spacing of cycles holds.
// Seconds are widened to 64 bits before the multiplication.
int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
// The start of cycle k after t0, exact in whole nanoseconds (512/48000 s = 32e6/3 ns).
int64_t cycleTime(int64_t t0, int64_t k) { return t0 + k * 32000000 / 3; }

// Thrown by the field readers below and caught at the end of handle(), which knows the operation's
// name and puts it in the reply.
struct BadRequest {};

// The reference points into j and lives only as long as j does. A head that is not a JSON object
// has no keys to find, so it ends in BadRequest as well.
const json& field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) throw BadRequest{};
  return *it;
}
// The JSON library stores a parsed non-negative integer as unsigned, so 5 passes while -5, 5.0 and
// "5" throw.
uint64_t u64(const json& j, const char* key) {
  const json& v = field(j, key);
  if (!v.is_number_unsigned()) throw BadRequest{};
  return v.get<uint64_t>();
}
// Too large a value is refused rather than truncated; otherwise 4294967296 would turn into 0,
// which could name another object.
uint32_t u32(const json& j, const char* key) {
  uint64_t v = u64(j, key);
  if (v > 0xFFFFFFFFull) throw BadRequest{};
  return uint32_t(v);
}
// Integers are accepted too, so a rate written as 48000 or as 48000.0 reads the same.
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
// Only an absent key gives the fallback. A key that is there with another type, such as 1 for
// true, still makes the request malformed.
bool flag(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (!it->is_boolean()) throw BadRequest{};
  return it->get<bool>();
}
Address address(const json& j) { return {u32(j, "sel"), u32(j, "scope"), u32(j, "elem")}; }

// The loader speaks the platform's address type; the wire and the registry speak ours.
AudioObjectPropertyAddress platformAddress(const Address& a) {
  return {a.selector, a.scope, a.element};
}
Address wireAddress(const AudioObjectPropertyAddress& a) {
  return {a.mSelector, a.mScope, a.mElement};
}

// The wildcard counts only on the listener's side: a change that itself carries the wildcard value
// matches just the listeners that asked for that value.
bool matches(uint32_t want, uint32_t have, uint32_t wildcard) {
  return want == have || want == wildcard;
}

// size is the room on entry and the bytes written on return: a double into 16 bytes sets it to 8,
// while room for 4 fails and leaves both data and size untouched. memcpy is used because data need
// not be aligned for T.
template <typename T>
Status putValue(const T& value, uint32_t& size, void* data) {
  if (size < sizeof(T)) return kBadPropertySize;
  memcpy(data, &value, sizeof(T));
  size = sizeof(T);
  return kNoError;
}

// Each name is the text a takeFailure() call passes; a name no call uses would be armed and never
// go off. The set is sorted, and so is the list shown in the error for an unknown name.
const std::set<std::string> kFailableOperations = {
    "createIOProc", "deviceStart", "deviceStop",  "queueNew",         "queueSetDevice",
    "queueStart",   "queueStop",   "getProperty", "setDefaultOutput", "setProperty"};

}  // namespace

// A simulated device has hw.uid set and no driver; a driver's device has a driver and an empty
// hw.uid. When a driver drops its device the entry stays, unplugged and without a driver, so that
// its id can be used again if the device returns.
struct Server::Device {
  uint32_t id = 0;
  std::string uid;
  SimulatedDevice hw;  // simulated hardware
  DriverDevice* driver = nullptr;
  bool plugged = true;
  bool ioRunning = false;
  // The client that startIO was called with; the later cycle and stopIO calls to the driver pass
  // the same id.
  uint32_t ioClient = 0;
  uint64_t ioCycles = 0;  // cycles run since IO started
  // updateIO() returns nothing, so the driver's answer to startIO is left here for the request
  // that caused the start to report.
  Status lastStart = kNoError;
  std::set<uint32_t> clients;  // told to the driver with addClient
  std::vector<float> mix = std::vector<float>(kCycleFrames * kBusChannels);
  std::vector<float> input = std::vector<float>(kCycleFrames * kBusChannels);
};

struct Server::Conn {
  int fd = -1;
  uint32_t id = 0;
  int32_t pid = 0;
  Decoder decoder;
  // Bytes the socket has not taken yet start at outOffset. Moving the offset avoids shifting the
  // string after each partial send; both are reset once all is out.
  std::string out;
  size_t outOffset = 0;
  bool dead = false;
  struct Listener {
    // Chosen by the client and sent back in "lids", so that it can tell which of its listeners a
    // change is for.
    uint64_t id;
    uint32_t object;
    Address address;
  };
  std::vector<Listener> listeners;
  std::map<uint64_t, uint32_t> recordings;  // recording id -> device id
};

// Owner and device are held by id, so neither has to outlive the procedure. Only a started one
// counts as a user of its device in updateIO().
struct Server::IOProc {
  uint64_t id = 0;
  uint32_t owner = 0;
  uint32_t device = 0;
  bool started = false;
};

struct Server::Queue {
  uint32_t id = 0;
  uint32_t owner = 0;
  uint32_t channels = 2;
  bool isFloat = true;
  uint32_t bytesPerFrame = 8;
  float volume = 1.0f;
  std::string uid;  // empty: the default output, followed as it changes
  bool started = false;
  // Set by a stop that lets the queue play out: the queue stays started until cycle() finds
  // nothing pending, then both flags are cleared. A new start cancels it.
  bool stopping = false;
  struct Pending {
    uint64_t buffer;
    std::vector<float> frames;  // bus layout
    size_t position = 0;        // in frames
  };
  std::deque<Pending> pending;
};

Server::Server(int listenFd, World world)
    : listenFd_(listenFd), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  scratch_.resize(kCycleFrames * kBusChannels);
  // Ids are handed out in the order of the given list, which later decides which device is found
  // first when a default output has to be chosen.
  for (auto& hw : world.devices) {
    auto d = std::make_unique<Device>();
    d->id = nextDeviceID_++;
    d->uid = hw.uid;
    d->plugged = hw.plugged;
    // The uid and plugged state are copied before this line, since the move leaves hw without
    // dependable contents.
    d->hw = std::move(hw);
    if (d->uid == world.defaultOutput) defaultOutput_ = d->id;
    devices_[d->id] = std::move(d);
  }
  // With no usable name given, the first plugged device in id order that may be the default is
  // taken. If there is none the value stays 0, which stands for no default output throughout.
  if (defaultOutput_ == 0) {
    for (auto& [id, d] : devices_) {
      if (d->plugged && canBeDefaultOutput(*d)) {
        defaultOutput_ = id;
        break;
      }
    }
  }
}

Server::~Server() {
  for (auto& [id, c] : conns_) close(c->fd);
  // Driver IO is stopped here, in the destructor's body, because the bundles in drivers_ are still
  // loaded at this point and are destroyed only after it.
  for (auto& [id, d] : devices_) {
    if (d->driver && d->ioRunning) d->driver->stopIO(d->ioClient);
  }
  close(listenFd_);
  close(wakeFd_);
}

bool Server::addDriver(const std::string& path, std::string& error) {
  // The callback captures the descriptor alone and does no more than wake the loop. The notices
  // stay in the bundle until takeDriverNotices() collects them, so no server state is touched from
  // the driver's call.
  int fd = wakeFd_;
  auto bundle = loadDriverBundle(
      path,
      [fd] {
        uint64_t one = 1;
        ssize_t n = write(fd, &one, sizeof one);
        (void)n;
      },
      error);
  if (!bundle) return false;
  bundle->takeNotices();  // what Initialize published is read below in full
  drivers_.push_back(std::move(bundle));
  publishDriverDevices();
  return true;
}

// Brings devices_ in line with what the bundles now publish: known devices are kept or revived,
// new ones added, vanished ones unplugged. Then a default output is chosen if none is left.
void Server::publishDriverDevices() {
  std::set<DriverDevice*> current;
  bool changed = false;
  for (auto& bundle : drivers_) {
    for (DriverDevice* dd : bundle->devices()) {
      current.insert(dd);
      Device* known = nullptr;
      for (auto& [id, d] : devices_) {
        // Besides the same pointer, an unplugged entry with the same UID and no simulated hardware
        // matches: this is a driver's device that went away and came back, and it gets its old id
        // again.
        if (d->driver == dd || (d->uid == dd->uid() && !d->plugged && d->hw.uid.empty())) {
          known = d.get();
          break;
        }
      }
      if (known) {
        if (!known->plugged || known->driver != dd) changed = true;
        known->driver = dd;
        known->plugged = true;
        continue;
      }
      auto d = std::make_unique<Device>();
      d->id = nextDeviceID_++;
      d->uid = dd->uid();
      d->driver = dd;
      devices_[d->id] = std::move(d);
      changed = true;
    }
  }
  for (auto& [id, d] : devices_) {
    // A pointer that is no longer published is only compared, never followed, as the driver may
    // have freed the device. That is also why stopIO and removeClient are not called on it.
    if (d->driver && !current.count(d->driver)) {
      d->ioRunning = false;  // the driver dropped the device, and its IO with it
      d->clients.clear();
      d->driver = nullptr;
      d->plugged = false;
      changed = true;
      if (defaultOutput_ == id) defaultOutput_ = 0;
    }
  }
  if (defaultOutput_ == 0) {
    for (auto& [id, d] : devices_) {
      if (d->plugged && canBeDefaultOutput(*d)) {
        defaultOutput_ = id;
        notify(kSystemObject, {kDefaultOutput, kScopeGlobal, 0});
        break;
      }
    }
  }
  if (changed) notify(kSystemObject, {kDevices, kScopeGlobal, 0});
  // Needed for a revived device too: its procedures keep their started flag while it is away, so
  // this call can start the driver's IO again.
  updateIO();
}

void Server::takeDriverNotices() {
  uint64_t count;
  // Reading the eventfd resets its counter. The descriptor is non-blocking, so the next read fails
  // and ends the loop; without the reset, poll would wake again at once.
  while (read(wakeFd_, &count, sizeof count) > 0) {
  }
  for (auto& bundle : drivers_) {
    // Pending changes are carried out first, so that notices they give rise to are collected in
    // this same pass.
    bundle->performConfigurationChanges();
    for (const DriverNotice& n : bundle->takeNotices()) {
      // A notice without a device concerns the device list itself, so the list is compared afresh.
      // One for a device already dropped matches no entry below and is passed over.
      if (!n.device) {
        publishDriverDevices();
        continue;
      }
      for (auto& [id, d] : devices_) {
        if (d->driver == n.device) notify(id, wireAddress(n.address));
      }
    }
  }
}

// ---- clients

void Server::send(Conn& conn, const std::string& frame) {
  if (conn.dead) return;
  conn.out += frame;
  flush(conn);
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal that would end the
// process, and MSG_DONTWAIT keeps one slow client from blocking the rest.
void Server::flush(Conn& conn) {
  while (!conn.dead && conn.outOffset < conn.out.size()) {
    ssize_t n = ::send(conn.fd, conn.out.data() + conn.outOffset, conn.out.size() - conn.outOffset,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      conn.outOffset += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is full for now. What remains stays in out, and run() asks for POLLOUT while
    // there is any.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    drop(conn, "connection lost");
    return;
  }
  if (conn.outOffset == conn.out.size()) {
    conn.out.clear();
    conn.outOffset = 0;
  } else if (conn.out.size() - conn.outOffset > kMaxBacklog) {
    // Only unsent bytes count towards the limit, and it is tested after the socket has taken all
    // it would.
    drop(conn, "stopped reading");
  }
}

void Server::drop(Conn& conn, const char* why) {
  // What the client owned goes in sweep(), so that a drop in the middle of a loop over
  // queues or procedures never pulls them from under it.
  if (conn.dead) return;
  conn.dead = true;
  // A client that closes its end has simply left; any other reason is logged as a drop.
  fprintf(stderr, "audiohostd: client %u (pid %d) %s%s\n", conn.id, conn.pid,
          strcmp(why, "left") == 0 ? "" : "dropped: ", why);
}

// Erases connections and what they owned, so it must not run inside a loop over conns_, procs_ or
// queues_. The socket is closed only here, which keeps its number from being reused while the dead
// entry still holds it. One updateIO() at the end takes the vanished clients off their drivers.
void Server::sweep() {
  bool any = false;
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (!it->second->dead) {
      ++it;
      continue;
    }
    uint32_t id = it->first;
    std::erase_if(procs_, [id](const auto& p) { return p.second.owner == id; });
    std::erase_if(queues_, [id](const auto& q) { return q.second->owner == id; });
    close(it->second->fd);
    it = conns_.erase(it);
    any = true;
  }
  if (any) updateIO();
}

// extra arrives as a copy, so seq and status can be added to it; they override keys of the same
// name. A request without seq is answered with 0.
void Server::reply(Conn& conn, const json& request, Status status, json extra,
                   const std::string& data) {
  extra["seq"] = request.contains("seq") ? request["seq"] : json(0);
  extra["status"] = status;
  send(conn, encode(extra, data.data(), data.size()));
}

// Erases the entry it finds, so one "fail" request spoils exactly one later call. status is
// written only when the result is true.
bool Server::takeFailure(const std::string& operation, Status& status) {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return false;
  status = it->second;
  failures_.erase(it);
  return true;
}

// Each branch reads its fields before it changes the server's state, so a malformed request can be
// refused by the catches at the end with nothing half done. Requests are answered with one reply,
// except a "qenq" whose fields are in order, which gets none.
void Server::handle(Conn& conn, Message& message) {
  const json& h = message.head;
  auto opIt = h.find("op");
  if (opIt == h.end() || !opIt->is_string()) {
    reply(conn, h, kIllegalOperation, {{"error", "request without an operation"}});
    return;
  }
  const std::string op = opIt->get<std::string>();
  Status injected = 0;
  try {
    if (op == "hello") {
      conn.pid = int32_t(u32(h, "pid"));
      reply(conn, h, kNoError);
    } else if (op == "size") {
      uint32_t size = 0;
      Status s = propertySize(u32(h, "obj"), address(h), size);
      reply(conn, h, s, {{"size", size}});
    } else if (op == "get") {
      uint32_t object = u32(h, "obj");
      Address a = address(h);
      // The cap of 65536 bytes bounds the allocation a client can ask for. property() then lowers
      // room to what it wrote, and data is cut to that, or to nothing on an error.
      uint32_t room = std::min<uint32_t>(u32(h, "size"), 1u << 16);
      std::string data(room, '\0');
      Status s = takeFailure("getProperty", injected) ? injected
                                                      : property(object, a, room, data.data());
      data.resize(s == kNoError ? room : 0);
      reply(conn, h, s, json::object(), data);
    } else if (op == "string") {
      std::string value;
      Status s = stringProperty(u32(h, "obj"), address(h), value);
      reply(conn, h, s, {{"value", value}});
    } else if (op == "set") {
      Status s = takeFailure("setProperty", injected)
                     ? injected
                     : setProperty(u32(h, "obj"), address(h), message.data);
      reply(conn, h, s);
    } else if (op == "listen") {
      uint32_t object = u32(h, "obj");
      Address a = address(h);
      uint64_t lid = u64(h, "lid");
      // An unplugged device is still in devices_ and can be listened to, which lets a client hear
      // about it later.
      if (object != kSystemObject && !devices_.count(object)) {
        reply(conn, h, kBadObject);
      } else {
        conn.listeners.push_back({lid, object, a});
        reply(conn, h, kNoError);
      }
    } else if (op == "ioproc") {
      uint32_t dev = u32(h, "dev");
      if (takeFailure("createIOProc", injected)) {
        reply(conn, h, injected);
      } else if (!device(dev)) {
        reply(conn, h, kBadDevice);
      } else {
        IOProc p;
        p.id = nextID_++;
        p.owner = conn.id;
        p.device = dev;
        procs_[p.id] = p;
        reply(conn, h, kNoError, {{"proc", p.id}});
      }
    } else if (op == "iostart" || op == "iostop" || op == "iodestroy") {
      uint32_t dev = u32(h, "dev");
      auto it = procs_.find(u64(h, "proc"));
      // A procedure answers only to the connection that made it, and only together with its own
      // device. The status tells a device that was never known from a wrong procedure on a known
      // one.
      if (it == procs_.end() || it->second.owner != conn.id || it->second.device != dev) {
        reply(conn, h, devices_.count(dev) ? kIllegalOperation : kBadDevice);
        return;
      }
      IOProc& p = it->second;
      if (op == "iostart") {
        if (takeFailure("deviceStart", injected)) return reply(conn, h, injected);
        Device* d = device(dev);
        if (!d) return reply(conn, h, kBadDevice);
        if (!p.started) {
          // The flag must be set before updateIO(), which counts started procedures as users. If
          // the driver then refuses to start, the flag is taken back and updateIO() runs again to
          // remove the client; left set, it would cause a new attempt at each later update.
          // Starting twice is a success that changes nothing.
          p.started = true;
          updateIO();
          if (d->driver && !d->ioRunning) {
            p.started = false;
            Status s = d->lastStart ? d->lastStart : kUnspecified;
            updateIO();
            return reply(conn, h, s);
          }
        }
        reply(conn, h, kNoError);
      } else if (op == "iostop") {
        if (takeFailure("deviceStop", injected)) return reply(conn, h, injected);
        p.started = false;
        updateIO();
        reply(conn, h, kNoError);
      } else {
        procs_.erase(it);
        updateIO();
        reply(conn, h, kNoError);
      }
    } else if (op == "qnew") {
      if (takeFailure("queueNew", injected)) return reply(conn, h, injected);
      double rate = number(h, "rate");
      uint32_t format = u32(h, "fmt"), flags = u32(h, "flags"), bpf = u32(h, "bpf"),
               ch = u32(h, "ch"), bits = u32(h, "bits"), fpp = u32(h, "fpp");
      bool isFloat = flags & kFormatFlagIsFloat;
      // Accepts packed linear PCM at the server's own rate, mono or stereo, as 32-bit float or
      // signed 16-bit. The frame size must agree: stereo float gives 2 * 32 / 8 = 8, mono 16-bit
      // gives 1 * 16 / 8 = 2. It can therefore not be zero when "qenq" divides by it.
      bool ok = rate == double(kRate) && format == kFormatLinearPCM && fpp == 1 &&
                (ch == 1 || ch == 2) && (flags & kFormatFlagIsPacked) &&
                ((isFloat && bits == 32) ||
                 (!isFloat && (flags & kFormatFlagIsSignedInteger) && bits == 16)) &&
                bpf == ch * bits / 8;
      if (!ok) return reply(conn, h, kFormatUnsupported);
      auto q = std::make_unique<Queue>();
      q->id = uint32_t(nextID_++);
      q->owner = conn.id;
      q->channels = ch;
      q->isFloat = isFloat;
      q->bytesPerFrame = bpf;
      uint32_t id = q->id;
      queues_[id] = std::move(q);
      reply(conn, h, kNoError, {{"q", id}});
    } else if (op.size() > 1 && op[0] == 'q') {
      // All other operations that begin with q come through this lookup, so an unknown one is
      // reported as unknown only if it names a queue of the client's own.
      auto it = queues_.find(u32(h, "q"));
      if (it == queues_.end() || it->second->owner != conn.id) {
        if (op != "qenq") reply(conn, h, kQueueInvalidParameter);
        return;
      }
      Queue& q = *it->second;
      if (op == "qenq") {  // one-way: the client checked the buffer before sending it
        Queue::Pending p;
        p.buffer = u64(h, "buf");
        // Whole frames only: 20 bytes at 8 bytes per frame make 2 frames, and the last 4 bytes are
        // ignored. An empty buffer is queued too, and cycle() hands it back when its turn comes.
        size_t frames = message.data.size() / q.bytesPerFrame;
        p.frames.resize(frames * kBusChannels);
        const char* src = message.data.data();
        for (size_t i = 0; i < frames; ++i) {
          float s[2] = {0, 0};
          for (uint32_t c = 0; c < q.channels; ++c) {
            if (q.isFloat) {
              memcpy(&s[c], src + (i * q.channels + c) * 4, 4);
            } else {
              int16_t v;
              memcpy(&v, src + (i * q.channels + c) * 2, 2);
              // Maps the 16-bit range onto -1.0 up to just below 1.0: 16384 becomes 0.5 and -32768
              // becomes -1.0.
              s[c] = float(v) / 32768.0f;
            }
          }
          // Mono is copied to both sides, so that cycle() can treat all queues as two-channel.
          if (q.channels == 1) s[1] = s[0];
          p.frames[i * 2] = s[0];
          p.frames[i * 2 + 1] = s[1];
        }
        q.pending.push_back(std::move(p));
      } else if (op == "qdev") {
        if (takeFailure("queueSetDevice", injected)) return reply(conn, h, injected);
        std::string uid = text(h, "uid");
        // An empty UID needs no device: it sets the queue back to following the default output.
        if (!uid.empty() && !deviceByUID(uid)) return reply(conn, h, kQueueInvalidDevice);
        q.uid = uid;
        updateIO();
        reply(conn, h, kNoError);
      } else if (op == "qvol") {
        double gain = number(h, "gain");
        // Tested before the clamp, because NaN compares false with both limits and would come
        // through std::clamp unchanged.
        if (!std::isfinite(gain)) return reply(conn, h, kQueueInvalidParameter);
        q.volume = float(std::clamp(gain, 0.0, 1.0));
        reply(conn, h, kNoError);
      } else if (op == "qstart") {
        if (takeFailure("queueStart", injected)) return reply(conn, h, injected);
        // Also done when the queue is already running, so a start during a gradual stop keeps it
        // going.
        q.stopping = false;
        if (!q.started) {
          q.started = true;
          updateIO();
          // Only a driver can refuse. With simulated hardware, or no destination at all, the queue
          // counts as started. After a refusal the flag is taken back and the driver's own error
          // reported if it gave one.
          Device* d = destination(q);
          if (d && d->driver && !d->ioRunning) {
            q.started = false;
            Status s = d->lastStart ? d->lastStart : kQueueCannotStart;
            updateIO();
            return reply(conn, h, s);
          }
        }
        reply(conn, h, kNoError);
      } else if (op == "qstop") {
        if (takeFailure("queueStop", injected)) return reply(conn, h, injected);
        if (flag(h, "imm", true)) {
          // Stopping at once hands every waiting buffer back, so its owner can reuse it.
          for (auto& p : q.pending) {
            send(conn, encode({{"ev", "done"}, {"q", q.id}, {"buf", p.buffer}}));
          }
          q.pending.clear();
          q.started = false;
          q.stopping = false;
        } else if (q.started) {
          // The queue plays on until cycle() has used up its buffers; a queue that is not running
          // has nothing to wind down and keeps what is pending.
          q.stopping = true;
        }
        updateIO();
        reply(conn, h, kNoError);
      } else if (op == "qdispose") {
        // Buffers still waiting go with the queue, without "done" events. q refers into the erased
        // entry and must not be used after this.
        queues_.erase(it);
        updateIO();
        reply(conn, h, kNoError);
      } else {
        reply(conn, h, kIllegalOperation, {{"error", "unknown operation \"" + op + "\""}});
      }
    } else if (op == "plug" || op == "unplug") {
      Device* d = deviceByUID(text(h, "uid"), false);
      if (!d) return reply(conn, h, kBadDevice, {{"error", "no such device"}});
      // The empty hw.uid catches devices that a driver has dropped: they have no driver any more
      // but are not simulated either.
      if (d->driver || !d->hw.uid.size()) {
        return reply(conn, h, kIllegalOperation,
                     {{"error", "only simulated hardware can be plugged or unplugged"}});
      }
      if (op == "plug") {
        if (d->plugged) return reply(conn, h, kIllegalOperation, {{"error", "already plugged"}});
        plug(*d, flag(h, "default", false));
      } else {
        if (!d->plugged) return reply(conn, h, kIllegalOperation, {{"error", "not plugged"}});
        unplug(*d);
      }
      reply(conn, h, kNoError);
    } else if (op == "fail") {
      std::string what = text(h, "what");
      int64_t status = field(h, "status").is_number_integer() ? h["status"].get<int64_t>() : 0;
      if (!kFailableOperations.count(what)) {
        std::string known;
        for (const auto& k : kFailableOperations) known += (known.empty() ? "" : ", ") + k;
        return reply(conn, h, kIllegalOperation,
                     {{"error", "unknown operation \"" + what + "\"; known: " + known}});
      }
      // Checked in 64 bits before the narrowing cast. Zero is refused because it is the success
      // status, and it also stands for a status that was not an integer.
      if (status == 0 || status < INT32_MIN || status > INT32_MAX) {
        return reply(conn, h, kIllegalOperation,
                     {{"error", "status must be a non-zero 32-bit number"}});
      }
      failures_[what] = Status(status);
      reply(conn, h, kNoError);
    } else if (op == "record") {
      Device* d = deviceByUID(text(h, "uid"));
      if (!d) return reply(conn, h, kBadDevice, {{"error", "no such device"}});
      uint64_t id = nextID_++;
      // A recording lasts as long as its connection and keeps the clock running by itself, so the
      // client gets audio events, silent ones included, even when nothing plays.
      conn.recordings[id] = d->id;
      reply(conn, h, kNoError, {{"rec", id}, {"ch", kBusChannels}});
    } else if (op == "ping") {
      reply(conn, h, kNoError);
    } else {
      reply(conn, h, kIllegalOperation, {{"error", "unknown operation \"" + op + "\""}});
    }
  } catch (const BadRequest&) {
    reply(conn, h, kIllegalOperation, {{"error", "malformed request \"" + op + "\""}});
  } catch (const json::exception&) {
    reply(conn, h, kIllegalOperation, {{"error", "malformed request \"" + op + "\""}});
  }
}

// ---- properties

Server::Device* Server::device(uint32_t id) {
  auto it = devices_.find(id);
  return it != devices_.end() && it->second->plugged ? it->second.get() : nullptr;
}

Server::Device* Server::deviceByUID(const std::string& uid, bool pluggedOnly) {
  for (auto& [id, d] : devices_) {
    if (d->uid == uid && (d->plugged || !pluggedOnly)) return d.get();
  }
  return nullptr;
}

bool Server::hasOutput(Device& d) {
  return d.driver ? d.driver->hasOutput() : d.hw.outputChannels > 0;
}

// A device that does not say is allowed: a driver that fails the query counts as yes, and so does
// simulated hardware with no value set. Having an output is required in both cases.
bool Server::canBeDefaultOutput(Device& d) {
  if (!hasOutput(d)) return false;
  if (!d.driver) return d.hw.canBeDefault.value_or(1) != 0;
  uint32_t value = 1, size = sizeof value;
  if (d.driver->getProperty({kCanBeDefault, kScopeOutput, 0}, size, &value) != kNoError) return true;
  return value != 0;
}

Status Server::propertySize(uint32_t object, const Address& a, uint32_t& size) {
  if (object == kSystemObject) {
    if (a.selector == kDevices) {
      size = 0;
      // Four bytes for each plugged device, so three plugged devices give 12.
      for (auto& [id, d] : devices_) size += d->plugged ? 4 : 0;
      return kNoError;
    }
    if (a.selector == kDefaultOutput) {
      size = 4;
      return kNoError;
    }
    return kUnknownProperty;
  }
  Device* d = device(object);
  if (!d) return kBadObject;
  if (d->driver) return d->driver->getPropertySize(platformAddress(a), size);
  std::string s;
  // Strings are tried first because property() refuses them for simulated hardware.
  if (stringProperty(object, a, s) == kNoError) {
    size = sizeof(void*);  // a string reference
    return kNoError;
  }
  // Other sizes are found by really reading the value into spare room. The largest here take 8
  // bytes, a sample rate or two stream ids, so 256 is ample.
  std::vector<char> room(256);
  size = uint32_t(room.size());
  return property(object, a, size, room.data());
}

// size is the room in data on entry and the bytes written on success. Lists are cut to what fits,
// while a single value that does not fit is an error.
Status Server::property(uint32_t object, const Address& a, uint32_t& size, void* data) {
  if (object == kSystemObject) {
    if (a.selector == kDevices) {
      std::vector<uint32_t> ids;
      for (auto& [id, d] : devices_) {
        if (d->plugged) ids.push_back(id);
      }
      // Rounds down to whole ids: with five devices and room for 14 bytes, three ids are written
      // and size becomes 12.
      uint32_t n = std::min<uint32_t>(uint32_t(ids.size()), size / 4);
      if (n) memcpy(data, ids.data(), n * 4);
      size = n * 4;
      return kNoError;
    }
    if (a.selector == kDefaultOutput) return putValue(defaultOutput_, size, data);
    return kUnknownProperty;
  }
  Device* d = device(object);
  if (!d) return kBadObject;
  if (d->driver) return d->driver->getProperty(platformAddress(a), size, data);
  const SimulatedDevice& hw = d->hw;
  switch (a.selector) {
    case kStreams: {
      std::vector<uint32_t> ids;
      // Twice the device id leaves a pair for each device: device 3 gets base + 6 for output and
      // base + 7 for input. A scope that is neither input nor output lists both.
      if (a.scope != kScopeInput && hw.outputChannels) ids.push_back(kStreamIDBase + object * 2);
      if (a.scope != kScopeOutput && hw.inputChannels) {
        ids.push_back(kStreamIDBase + object * 2 + 1);
      }
      uint32_t n = std::min<uint32_t>(uint32_t(ids.size()), size / 4);
      if (n) memcpy(data, ids.data(), n * 4);
      size = n * 4;
      return kNoError;
    }
    case kIsAlive:
      return putValue(uint32_t(1), size, data);
    case kCanBeDefault:
      // An unset optional means that this simulated device lacks the property, so it is unknown
      // rather than zero.
      if (!hw.canBeDefault) return kUnknownProperty;
      return putValue(*hw.canBeDefault, size, data);
    case kTransportType:
      return putValue(hw.transport, size, data);
    case kNominalSampleRate:
      return putValue(double(kRate), size, data);
    case kVolumeScalar:
      if (a.scope != kScopeOutput || a.element != 0 || !hw.volume) return kUnknownProperty;
      return putValue(*hw.volume, size, data);
    case kMute:
      if (a.scope != kScopeOutput || a.element != 0 || !hw.mute) return kUnknownProperty;
      return putValue(uint32_t(*hw.mute ? 1 : 0), size, data);
    case kDeviceUID:
    case kName:
      return kUnsupportedOperation;  // strings travel through the string request
    default:
      return kUnknownProperty;
  }
}

Status Server::stringProperty(uint32_t object, const Address& a, std::string& value) {
  if (object == kSystemObject) return kUnknownProperty;
  Device* d = device(object);
  if (!d) return kBadObject;
  if (d->driver) return d->driver->getString(platformAddress(a), value);
  if (a.selector == kDeviceUID) {
    value = d->hw.uid;
    return kNoError;
  }
  if (a.selector == kName) {
    value = d->hw.name;
    return kNoError;
  }
  return kUnknownProperty;
}

Status Server::setProperty(uint32_t object, const Address& a, const std::string& data) {
  if (object == kSystemObject) {
    if (a.selector == kDefaultOutput) {
      if (data.size() != 4) return kBadPropertySize;
      uint32_t id;
      memcpy(&id, data.data(), 4);
      return setDefaultOutput(id);
    }
    if (a.selector == kDevices) return kIllegalOperation;
    return kUnknownProperty;
  }
  Device* d = device(object);
  if (!d) return kBadObject;
  if (d->driver) return d->driver->setProperty(platformAddress(a), uint32_t(data.size()), data.data());
  SimulatedDevice& hw = d->hw;
  switch (a.selector) {
    case kVolumeScalar: {
      if (a.scope != kScopeOutput || a.element != 0 || !hw.volume) return kUnknownProperty;
      if (data.size() != 4) return kBadPropertySize;
      float v;
      memcpy(&v, data.data(), 4);
      // NaN would pass the clamp and then differ from any stored value, itself included, so each
      // set would count as a change.
      if (!std::isfinite(v)) return kIllegalOperation;
      v = std::clamp(v, 0.0f, 1.0f);
      // Compared after clamping: setting 1.5 on a device already at 1.0 succeeds without a notice.
      // Listeners hear of real changes only.
      if (v != *hw.volume) {
        hw.volume = v;
        notify(object, {kVolumeScalar, kScopeOutput, 0});
      }
      return kNoError;
    }
    case kMute: {
      if (a.scope != kScopeOutput || a.element != 0 || !hw.mute) return kUnknownProperty;
      if (data.size() != 4) return kBadPropertySize;
      uint32_t v;
      memcpy(&v, data.data(), 4);
      // Any non-zero number means muted, so the comparison is between truth values; 2 on a muted
      // device changes nothing.
      if ((v != 0) != *hw.mute) {
        hw.mute = v != 0;
        notify(object, {kMute, kScopeOutput, 0});
      }
      return kNoError;
    }
    case kNominalSampleRate: {
      if (data.size() != 8) return kBadPropertySize;
      double rate;
      memcpy(&rate, data.data(), 8);
      // The rate is fixed: setting the present one succeeds and does nothing, any other is
      // refused.
      return rate == double(kRate) ? kNoError : kUnsupportedOperation;
    }
    // These exist but are read-only, hence a different status from the unknown ones below.
    case kDeviceUID:
    case kName:
    case kStreams:
    case kIsAlive:
    case kCanBeDefault:
    case kTransportType:
      return kIllegalOperation;
    default:
      return kUnknownProperty;
  }
}

Status Server::setDefaultOutput(uint32_t id) {
  Status injected;
  if (takeFailure("setDefaultOutput", injected)) return injected;
  Device* d = device(id);
  if (!d) return kBadObject;
  if (!canBeDefaultOutput(*d)) return kIllegalOperation;
  if (defaultOutput_ != id) {
    defaultOutput_ = id;
    notify(kSystemObject, {kDefaultOutput, kScopeGlobal, 0});
    // Queues without a UID follow the default, so their owners may have to leave one driver and
    // join another.
    updateIO();
  }
  return kNoError;
}

// Sends each connection at most one event, with the ids of all its matching listeners. A send may
// mark the connection dead but does not erase it, so the loop can go on.
void Server::notify(uint32_t object, const Address& a) {
  for (auto& [cid, conn] : conns_) {
    if (conn->dead) continue;
    json ids = json::array();
    for (const auto& l : conn->listeners) {
      if (l.object == object && matches(l.address.selector, a.selector, kWildcard) &&
          matches(l.address.scope, a.scope, kWildcard) &&
          matches(l.address.element, a.element, kElementWildcard)) {
        ids.push_back(l.id);
      }
    }
    if (ids.empty()) continue;
    send(*conn, encode({{"ev", "prop"},
                        {"lids", ids},
                        {"obj", object},
                        {"sel", a.selector},
                        {"scope", a.scope},
                        {"elem", a.element}}));
  }
}

void Server::plug(Device& d, bool makeDefault) {
  // Must come first, since device() and the device list leave out what is not plugged. The list
  // notice goes out before the default one, so clients can learn of the device before it is named
  // as default.
  d.plugged = true;
  notify(kSystemObject, {kDevices, kScopeGlobal, 0});
  if ((makeDefault || defaultOutput_ == 0) && canBeDefaultOutput(d) && defaultOutput_ != d.id) {
    defaultOutput_ = d.id;
    notify(kSystemObject, {kDefaultOutput, kScopeGlobal, 0});
  }
  updateIO();
}

void Server::unplug(Device& d) {
  // Sent while the device is still plugged; the server's own answers about it turn into errors
  // straight after.
  notify(d.id, {kIsAlive, kScopeGlobal, 0});
  d.plugged = false;
  for (auto& [id, p] : procs_) {
    // Procedures do not resume when the device is plugged in again; their clients must start them
    // anew. Queues keep their started flag.
    if (p.device == d.id) p.started = false;
  }
  notify(kSystemObject, {kDevices, kScopeGlobal, 0});
  if (defaultOutput_ == d.id) {
    // Like the real system: back to the first hardware output that may be the default.
    defaultOutput_ = 0;
    // The first pass looks only at devices without a driver, the second at all. If neither finds
    // one the default is 0, and listeners are told in that case as well.
    for (int pass = 0; pass < 2 && !defaultOutput_; ++pass) {
      for (auto& [id, other] : devices_) {
        if (other->plugged && (pass == 1 || !other->driver) && canBeDefaultOutput(*other)) {
          defaultOutput_ = id;
          break;
        }
      }
    }
    notify(kSystemObject, {kDefaultOutput, kScopeGlobal, 0});
  }
  updateIO();
}

// ---- IO

Server::Device* Server::destination(const Queue& q) {
  return q.uid.empty() ? device(defaultOutput_) : deviceByUID(q.uid);
}

// Derives from the started flags who uses each driver's device and calls the driver only for the
// differences, so it may be called at any time and a repeat is harmless to running IO. Clients are
// added before IO starts and removed after it stops.
void Server::updateIO() {
  for (auto& [id, d] : devices_) {
    if (!d->driver) continue;
    std::set<uint32_t> users;
    uint32_t first = 0;
    if (d->plugged) {
      for (auto& [pid, p] : procs_) {
        if (p.started && p.device == id) users.insert(p.owner);
      }
      for (auto& [qid, q] : queues_) {
        if (q->started && destination(*q) == d.get()) users.insert(q->owner);
      }
    }
    // The lowest client id stands for all users when IO is started.
    if (!users.empty()) first = *users.begin();
    for (uint32_t c : users) {
      if (d->clients.insert(c).second) {
        auto it = conns_.find(c);
        d->driver->addClient(c, it != conns_.end() ? it->second->pid : 0);
      }
    }
    if (!users.empty() && !d->ioRunning) {
      // A failed start leaves ioRunning false, so the next call tries again as long as there are
      // users.
      d->lastStart = d->driver->startIO(first);
      if (d->lastStart == kNoError) {
        d->ioRunning = true;
        d->ioClient = first;
        d->ioCycles = 0;
      }
    } else if (users.empty() && d->ioRunning) {
      d->driver->stopIO(d->ioClient);
      d->ioRunning = false;
    }
    for (auto it = d->clients.begin(); it != d->clients.end();) {
      if (!users.count(*it)) {
        d->driver->removeClient(*it);
        it = d->clients.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Decides whether run() keeps its clock going. A started queue counts even with nothing pending,
// and so does a connection that merely records.
bool Server::active() const {
  for (auto& [id, p] : procs_) {
    if (p.started) return true;
  }
  for (auto& [id, q] : queues_) {
    if (q->started) return true;
  }
  for (auto& [id, c] : conns_) {
    if (!c->recordings.empty()) return true;
  }
  return false;
}

// Handles one period: queues are mixed into their devices, then each plugged device is run and its
// audio sent to procedures and recordings. The order matters, as drivers and recordings read the
// finished mix.
void Server::cycle() {
  for (auto& [id, d] : devices_) std::fill(d->mix.begin(), d->mix.end(), 0.0f);
  bool stopped = false;
  for (auto& [qid, qp] : queues_) {
    Queue& q = *qp;
    if (!q.started) continue;
    auto connIt = conns_.find(q.owner);
    std::fill(scratch_.begin(), scratch_.end(), 0.0f);
    size_t done = 0;
    // Fills the period from as many buffers as it takes: with 512 frames and buffers of 300 and
    // 400, it uses the first whole and 212 of the second, whose position then waits at 212. If
    // buffers run out the rest stays silent.
    while (done < kCycleFrames && !q.pending.empty()) {
      Queue::Pending& p = q.pending.front();
      size_t frames = p.frames.size() / kBusChannels;
      size_t n = std::min(kCycleFrames - done, frames - p.position);
      std::copy_n(p.frames.begin() + p.position * kBusChannels, n * kBusChannels,
                  scratch_.begin() + done * kBusChannels);
      done += n;
      p.position += n;
      if (p.position == frames) {
        if (connIt != conns_.end()) {
          send(*connIt->second, encode({{"ev", "done"}, {"q", q.id}, {"buf", p.buffer}}));
        }
        q.pending.pop_front();
      }
    }
    if (q.stopping && q.pending.empty()) {
      q.started = q.stopping = false;
      // Noted here and acted on after the loop, so updateIO() runs once however many queues have
      // ended.
      stopped = true;
    }
    Device* d = destination(q);
    // The buffers have been used up by now even if there is nowhere to play them, so a client
    // without a device still gets them back at the normal pace.
    if (!d || (d->driver && !d->ioRunning)) continue;
    // Queues are simply added together; two at 0.8 give 1.6, with no limiting here.
    for (size_t i = 0; i < scratch_.size(); ++i) d->mix[i] += scratch_[i] * q.volume;
  }
  if (stopped) updateIO();

  for (auto& [id, d] : devices_) {
    if (!d->plugged) continue;
    uint32_t inChannels = 0;
    if (d->driver) {
      if (!d->ioRunning) continue;
      // Sample times count from 0 at the start of IO, anchored where the driver put it.
      CycleTime time;
      time.frames = kCycleFrames;
      // The count is raised before use, so the first period after a start carries the sample time
      // 512 and the second 1024.
      time.sampleTime = double(++d->ioCycles) * kCycleFrames;
      // Turns frames into host clock ticks from the driver's anchor: at a clock of 1 GHz, 512
      // frames are 10666666 ticks. Working from the total each time keeps rounding from adding up.
      time.hostTime = d->driver->ioAnchor() +
                      UInt64(time.sampleTime * AudioGetHostClockFrequency() / kRate);
      d->driver->cycle(d->ioClient, time, d->mix.data(), d->input.data());
      inChannels = kBusChannels;
    } else {
      // Bounds the silence sent below: 64 channels of 512 float frames are 131072 bytes per event.
      inChannels = std::min(d->hw.inputChannels, 64u);
    }
    std::string inputFrame;
    for (auto& [pid, p] : procs_) {
      if (!p.started || p.device != id) continue;
      auto it = conns_.find(p.owner);
      if (it == conns_.end()) continue;
      json head = {{"ev", "io"}, {"proc", p.id}, {"ch", inChannels}};
      if (d->driver) {
        send(*it->second, encode(head, d->input.data(), d->input.size() * sizeof(float)));
      } else {
        // Simulated hardware captures nothing, so its procedures get silence. With no input
        // channels the event is sent with no samples and still marks the period.
        std::vector<float> silence(size_t(inChannels) * kCycleFrames);
        send(*it->second, encode(head, silence.data(), silence.size() * sizeof(float)));
      }
    }
    for (auto& [cid, c] : conns_) {
      // Recordings get the device's mix. A driver's device whose IO is not running has been
      // skipped above and yields none.
      for (auto& [rid, dev] : c->recordings) {
        if (dev == id) {
          send(*c, encode({{"ev", "rec"}, {"rec", rid}}, d->mix.data(),
                          d->mix.size() * sizeof(float)));
        }
      }
    }
  }
}

void Server::run(int stopFd) {
  bool clockRunning = false;
  int64_t t0 = 0, k = 0;
  std::vector<pollfd> fds;
  std::vector<uint32_t> order;
  char buffer[65536];
  for (;;) {
    bool isActive = active();
    int64_t now = monotonicNanos();
    if (isActive && !clockRunning) {
      clockRunning = true;
      t0 = now;
      // The first cycle falls due one period after the clock starts, not at once.
      k = 1;
    } else if (!isActive) {
      clockRunning = false;
    }
    timespec timeout{};
    // A null timeout lets poll wait without end, so an idle server uses no time.
    timespec* timeoutp = nullptr;
    if (clockRunning) {
      // A cycle that is already due gives 0 rather than a negative time, so poll only looks and
      // returns.
      int64_t wait = std::max<int64_t>(0, cycleTime(t0, k) - now);
      timeout.tv_sec = wait / 1000000000;
      timeout.tv_nsec = wait % 1000000000;
      timeoutp = &timeout;
    }
    fds.clear();
    order.clear();
    // The first three places are fixed, and clients follow from place 3; the indexing after the
    // poll relies on this.
    fds.push_back({stopFd, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& [id, c] : conns_) {
      short events = POLLIN;
      // Asked for only while output is waiting, because an idle socket is nearly always writable
      // and poll would return at once each time.
      if (c->outOffset < c->out.size()) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
      // Remembers which connection each place belongs to. Clients accepted later in this pass have
      // no place yet and are read in the next.
      order.push_back(id);
    }
    int n = ppoll(fds.data(), fds.size(), timeoutp, nullptr);
    if (n < 0 && errno != EINTR) {
      perror("audiohostd: poll");
      return;
    }
    if (n > 0) {
      // A stop request goes ahead of all other work in the pass.
      if (fds[0].revents) return;
      if (fds[1].revents) takeDriverNotices();
      if (fds[2].revents & POLLIN) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 && conns_.size() >= kMaxClients) {
          close(fd);
        } else if (fd >= 0) {
          auto c = std::make_unique<Conn>();
          c->fd = fd;
          c->id = nextConnID_++;
          conns_[c->id] = std::move(c);
        }
      }
      for (size_t i = 0; i < order.size(); ++i) {
        auto it = conns_.find(order[i]);
        if (it == conns_.end()) continue;
        Conn& c = *it->second;
        short re = fds[3 + i].revents;
        if (c.dead || !re) continue;
        if (re & POLLOUT) flush(c);
        if (re & (POLLIN | POLLHUP | POLLERR)) {
          // One read per client and pass, so a busy client cannot keep the others or the clock
          // waiting for long.
          ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            drop(c, "left");
            continue;
          }
          if (got < 0) continue;
          c.decoder.feed(buffer, size_t(got));
          Message m;
          // A read may hold several messages or only part of one; the decoder keeps the remainder
          // for the next read. Once a client is dead its further messages are left unhandled.
          for (;;) {
            Decoder::Result r = c.decoder.next(m);
            if (r == Decoder::kNeedMore) break;
            if (r == Decoder::kBad) {
              drop(c, "sent a malformed message");
              break;
            }
            handle(c, m);
            if (c.dead) break;
          }
        }
      }
    }
    // Read again because waiting and handling requests took time.
    now = monotonicNanos();
    if (clockRunning && now >= cycleTime(t0, k)) {
      cycle();
      ++k;
      // After a long stall (a stopped process, a loaded machine) start the clock afresh instead
      // of running a burst of cycles to catch up.
      if (now - cycleTime(t0, k) > 8 * int64_t(32000000 / 3)) {
        // The limit is 8 * 10666666 ns, about 85 ms behind. A smaller lag is made up one cycle per
        // pass, as the wait is then 0.
        t0 = now;
        k = 1;
      }
    }
    // Runs here because no loop or reference into the maps is open any more, so dead clients can
    // be erased.
    sweep();
  }
}

}  // namespace audiohost
