/*
 * Turns property, IO procedure and control calls into JSON requests, sends them through
 * State::status and waits for the daemon's reply. What the daemon sends later on its own finds its
 * block through the maps in State, which this code touches only under state_->mutex. That mutex
 * must be released before each request: State::call locks it itself, and the reader thread needs
 * it to file the reply.
 */
#include "audiohost/client.h"

#include <unistd.h>

#include <cstring>

#include "audiohost/client_state.h"

namespace audiohost {

using nlohmann::json;

static json addressJson(uint32_t object, const AudioObjectPropertyAddress& a) {
  return {{"obj", object}, {"sel", a.mSelector}, {"scope", a.mScope}, {"elem", a.mElement}};
}

Client::Client(std::string socketPath) : state_(std::make_shared<State>()) {
  state_->path = socketPath.empty() ? defaultSocketPath() : std::move(socketPath);
}

// Disconnecting here joins the reader while state_ is still held. The reader takes a strong
// reference for each message, so otherwise the last one could be dropped on its own thread, and
// ~State would have that thread join itself.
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
  // The caller's room bounds the copy, whatever the daemon sent: with size 4 and an 8-byte reply,
  // nothing is written and size stays 4.
  if (reply.data.size() > size) return kAudioHardwareBadPropertySizeError;
  // With size 0 data may be null, which memcpy must not be given even for no bytes.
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
    // The client picks the number, so the listener can be stored before the daemon hears of it. A
    // change reported right behind the reply then finds its block; receiveProperty drops numbers
    // it does not know.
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
  // Here the daemon picks the id, so the Proc is stored only after the reply. No input is missed,
  // as started is false until deviceStart.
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
  // Puts back the earlier flag, not false: a failed second start leaves a running procedure
  // running.
  if (s != kAudioHardwareNoError && p) p->started = was;
  return s;
}

OSStatus Client::deviceStop(uint32_t device, uint64_t id) {
  {
    // Cleared before asking, and left so if the request fails. Blocks already queued test started
    // again before they run, so they deliver nothing.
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
      // Queued blocks hold their own reference to the Proc and outlive its map entry; the flag is
      // what silences them.
      it->second->started = false;
      state_->procs.erase(it);
    }
  }
  return s;
}

OSStatus Client::control(const json& request, json* out) {
  // State::call adds "seq" to the request, and nlohmann::json throws on a string key into an
  // array, string or number.
  if (!request.is_object()) return kAudioHardwareIllegalOperationError;
  Message reply;
  OSStatus s = state_->status(request, reply);
  // A null head means no reply came, so the status is made up here; a daemon that itself answers
  // with this error keeps its full reply.
  if (out)
    *out = s == kAudioHardwareNotRunningError && reply.head.is_null() ? json{{"status", s}}
                                                                      : reply.head;
  return s;
}

}  // namespace audiohost
