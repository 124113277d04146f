// Requests on output queues: made in one of the formats the daemon plays, pointed at a device,
// fed one-way, started, stopped and disposed. Only the queue's owner may touch it.

#include <algorithm>
#include <cmath>

#include "audiohost/request_fields.h"
#include "audiohost/server.h"

namespace audiohost {

using nlohmann::json;
using namespace request;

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
  reply(r, startUser(
               q->started, [this, q] { return destination(*q); }, kAudioQueueErr_CannotStart));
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

}  // namespace audiohost
