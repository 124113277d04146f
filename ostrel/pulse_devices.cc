/*
 * Mirrors the server's sinks and sources as audio objects and answers property reads from that
 * mirror. An event, or start(), leads to refresh(), which sends three requests; their callbacks
 * fill refresh_.next, and partDone() completes it and hands it to adopt(), which assigns IDs,
 * replaces current_ and fires the listeners of what changed. The getters take the connection's
 * lock and go through read(), sending nothing to the server. Setting the default output is the one
 * write: it waits for the server, then adopts an edited copy of the snapshot.
 */
#include "pulse_devices.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "plugin/PropertyAddress.h"

namespace ostrel {

namespace {

constexpr AudioObjectID kFirstDeviceID = 2;  // 1 is the system object

// The order of the tests matters: a USB card driven through ALSA has the bus "usb" and the API
// "alsa", and would read as built-in if the API were looked at first.
uint32_t transportOf(const pa_proplist* p) {
  auto get = [p](const char* key) {
    const char* v = pa_proplist_gets(p, key);
    return std::string_view(v ? v : "");
  };
  const std::string_view bus = get(PA_PROP_DEVICE_BUS), api = get(PA_PROP_DEVICE_API);
  if (bus == "usb") return kAudioDeviceTransportTypeUSB;
  if (bus == "bluetooth" || api == "bluez5") return kAudioDeviceTransportTypeBluetooth;
  if (bus == "pci" || bus == "isa" || bus == "platform" || api == "alsa" ||
      get(PA_PROP_DEVICE_FORM_FACTOR) == "internal") {
    return kAudioDeviceTransportTypeBuiltIn;
  }
  // Null sinks, loopbacks and the driver host's devices carry no hardware at all.
  return kAudioDeviceTransportTypeVirtual;
}

// The loudest channel speaks for the device. With PA_VOLUME_NORM at 65536, a maximum of 32768
// reads as 0.5, and one amplified to 98304 would be 1.5 and is cut to 1.0.
float volumeOf(const pa_cvolume& v) {
  // The percentage a mixer shows, over 100, on the server's own scale.
  return std::clamp(float(pa_cvolume_max(&v)) / float(PA_VOLUME_NORM), 0.0f, 1.0f);
}

}  // namespace

PulseDevices::PulseDevices(PulseConnection& connection)
    : connection_(connection), nextID_(kFirstDeviceID) {}

void PulseDevices::serverLost() {
  // Its answers still on their way are lost with it.
  refresh_ = Refresh();
  // The reset above also puts outstanding back to 0; were it left at 2, say, the refresh() of the
  // next start() would take itself for a second one, set only the again flag and wait for answers
  // that never come.
  lost_ = true;
  fire(kAudioObjectSystemObject,
       {kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal, 0});
}

void PulseDevices::start() {
  pa_context* context = connection_.context();
  // The callback is in place before the subscription, and the subscription is asked for before the
  // first read, so a change made during that read brings another refresh.
  pa_context_set_subscribe_callback(context, onEvent, this);
  auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                     PA_SUBSCRIPTION_MASK_SERVER);
  if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) {
    pa_operation_unref(op);
  }
  // A counter tells a new snapshot from those of an earlier connection: if it stood at 3, the wait
  // ends at 4. A lost connection or the deadline ends it too, so a return does not prove that a
  // snapshot arrived.
  const uint64_t before = snapshots_;
  refresh();
  connection_.waitFor([this, before] { return snapshots_ > before || !connection_.connected(); },
                      PulseConnection::kSetUpDeadline);
}

// ---- Snapshots ----------------------------------------------------------------------------

void PulseDevices::refresh() {
  // One refresh at a time; events that come in meanwhile ask for one more afterwards.
  if (refresh_.outstanding > 0) {
    // Ten events during one refresh set this flag and so cost one more refresh, not ten. That one
    // is needed because answers already received may predate the change.
    refresh_.again = true;
    return;
  }
  refresh_.next = Snapshot();
  refresh_.outstanding = 3;
  for (pa_operation* op :
       {pa_context_get_server_info(connection_.context(), onServer, this),
        pa_context_get_sink_info_list(connection_.context(), onSink, this),
        pa_context_get_source_info_list(connection_.context(), onSource, this)}) {
    if (op) {
      pa_operation_unref(op);
    } else {
      --refresh_.outstanding;  // the context is going; its state callback empties the snapshot
    }
  }
}

void PulseDevices::partDone() {
  if (--refresh_.outstanding > 0) return;
  Snapshot next = std::move(refresh_.next);
  // Sinks came before sources in the lists; each sink is recorded from its paired source, named
  // after it with ".source" (as plughost publishes a driver's device), else from its monitor.
  auto sources = std::stable_partition(next.devices.begin(), next.devices.end(),
                                       [](const PulseDevice& d) { return d.sink; });
  // A sink named "cable" with a source "cable.source" is recorded from that source. Without such a
  // pair recordFrom keeps the monitor's name that onSink() stored.
  for (auto sink = next.devices.begin(); sink != sources; ++sink) {
    auto pair = std::find_if(sources, next.devices.end(), [&](const PulseDevice& s) {
      return s.name == sink->name + ".source";
    });
    if (pair != next.devices.end()) sink->recordFrom = pair->name;
  }
  // Cleared here and handed to adopt() as its old value, so only the first snapshot after a loss
  // matches devices by name without their index.
  const bool back = std::exchange(lost_, false);
  adopt(std::move(next), back);
  ++snapshots_;
  if (back) {
    fire(kAudioObjectSystemObject,
         {kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal, 0});
  }
  connection_.signal();
  // outstanding is 0 again by now, so this call sends new requests rather than just setting the
  // flag once more.
  if (refresh_.again) {
    refresh_.again = false;
    refresh();
  }
}

// Carries IDs over from the old snapshot, then compares the two to find which listeners to fire.
// Normally a device must match in kind, index and name, so one that returns under a new index
// counts as new. With byName the index is ignored.
void PulseDevices::adopt(Snapshot next, bool byName) {
  for (PulseDevice& d : next.devices) {
    auto same =
        std::find_if(current_.devices.begin(), current_.devices.end(), [&](const PulseDevice& o) {
          return o.sink == d.sink && (byName || o.index == d.index) && o.name == d.name;
        });
    // Numbers are not given out twice: with 2, 3 and 4 assigned and 3 gone, the next new device
    // gets 5, and a caller still holding 3 gets an error instead of another device.
    d.id = same != current_.devices.end() ? same->id : nextID_++;
  }
  Snapshot old = std::move(current_);
  current_ = std::move(next);

  auto defaultID = [](const Snapshot& s) {
    for (const PulseDevice& d : s.devices) {
      if (d.sink && d.name == s.defaultSink) return d.id;
    }
    return AudioObjectID(kAudioObjectUnknown);
  };
  auto ids = [](const Snapshot& s) {
    std::vector<AudioObjectID> v;
    for (const PulseDevice& d : s.devices) v.push_back(d.id);
    return v;
  };
  if (defaultID(old) != defaultID(current_)) {
    fire(kAudioObjectSystemObject,
         {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0});
  }
  if (ids(old) != ids(current_)) {
    fire(kAudioObjectSystemObject,
         {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0});
  }
  for (const PulseDevice& d : current_.devices) {
    auto before = std::find_if(old.devices.begin(), old.devices.end(),
                               [&](const PulseDevice& o) { return o.id == d.id; });
    if (before == old.devices.end()) continue;
    const uint32_t scope =
        d.sink ? kAudioObjectPropertyScopeOutput : kAudioObjectPropertyScopeInput;
    if (before->volume != d.volume) fire(d.id, {kAudioDevicePropertyVolumeScalar, scope, 0});
    if (before->mute != d.mute) fire(d.id, {kAudioDevicePropertyMute, scope, 0});
  }
}

void PulseDevices::fire(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  for (const Listener& l : listeners_) {
    if (l.object == object && sameAddress(l.address, address)) dispatch::async(l.queue, l.block);
  }
}

void PulseDevices::onEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
  static_cast<PulseDevices*>(self)->refresh();
}

// A failed request arrives with null info; it still counts as done, or the snapshot would never
// complete.
void PulseDevices::onServer(pa_context*, const pa_server_info* info, void* self) {
  auto* me = static_cast<PulseDevices*>(self);
  if (info && info->default_sink_name) me->refresh_.next.defaultSink = info->default_sink_name;
  me->partDone();
}

void PulseDevices::onSink(pa_context*, const pa_sink_info* info, int eol, void* self) {
  auto* me = static_cast<PulseDevices*>(self);
  // The list arrives one sink per call with eol at 0. After the last one, or on an error, a
  // closing call with another eol adds no device and reports this part as done.
  if (eol != 0 || !info) {
    me->partDone();
    return;
  }
  PulseDevice d;
  d.sink = true;
  d.index = info->index;
  d.name = info->name ? info->name : "";
  d.description = info->description ? info->description : "";
  d.recordFrom = info->monitor_source_name ? info->monitor_source_name : "";
  d.transport = transportOf(info->proplist);
  d.volume = volumeOf(info->volume);
  d.mute = info->mute != 0;
  me->refresh_.next.devices.push_back(std::move(d));
}

void PulseDevices::onSource(pa_context*, const pa_source_info* info, int eol, void* self) {
  auto* me = static_cast<PulseDevices*>(self);
  if (eol != 0 || !info) {
    me->partDone();
    return;
  }
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // reached through its sink
  PulseDevice d;
  d.index = info->index;
  d.name = info->name ? info->name : "";
  d.description = info->description ? info->description : "";
  d.recordFrom = d.name;
  d.transport = transportOf(info->proplist);
  d.volume = volumeOf(info->volume);
  d.mute = info->mute != 0;
  me->refresh_.next.devices.push_back(std::move(d));
}

// flag is the int on setPropertyData()'s stack, so it may be written only while that call is still
// waiting in complete().
void PulseDevices::onSuccess(pa_context* c, int success, void* flag) {
  *static_cast<int*>(flag) = success;
  (void)c;
}

// ---- Audio objects --------------------------------------------------------------------------

const PulseDevice* PulseDevices::device(AudioObjectID id) const {
  for (const PulseDevice& d : current_.devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

const PulseDevice* PulseDevices::sinkNamed(std::string_view name) const {
  for (const PulseDevice& d : current_.devices) {
    if (d.sink && d.name == name) return &d;
  }
  return nullptr;
}

OSStatus PulseDevices::read(AudioObjectID object, const AudioObjectPropertyAddress& a,
                            Value& value) const {
  // Checked first because current_ outlives a lost server and would otherwise still answer.
  if (!connection_.connected()) return kAudioHardwareNotRunningError;
  if (object == kAudioObjectSystemObject) {
    if (a.mSelector == kAudioHardwarePropertyDevices) {
      for (const PulseDevice& d : current_.devices) value.words.push_back(d.id);
      value.isList = true;
      return kAudioHardwareNoError;
    }
    if (a.mSelector == kAudioHardwarePropertyDefaultOutputDevice) {
      const PulseDevice* d = sinkNamed(current_.defaultSink);
      value.words = {d ? d->id : AudioObjectID(kAudioObjectUnknown)};
      return kAudioHardwareNoError;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  const PulseDevice* d = device(object);
  return d ? readDevice(*d, a, value) : kAudioHardwareBadObjectError;
}

OSStatus PulseDevices::readDevice(const PulseDevice& device, const AudioObjectPropertyAddress& a,
                                  Value& value) const {
  const PulseDevice* d = &device;
  // A sink plays and can be recorded (its monitor or its paired source); a source only records.
  const bool output = a.mScope == kAudioObjectPropertyScopeOutput;
  const bool input = a.mScope == kAudioObjectPropertyScopeInput;
  // With the global scope both flags are false, so volume, mute and the can-be-default answer need
  // the scope the device works in: output for a sink, input for a source.
  const bool ownScope = d->sink ? output : input;
  switch (a.mSelector) {
    case kAudioDevicePropertyDeviceUID:
      value.text = d->name;
      value.isText = true;
      return kAudioHardwareNoError;
    case kAudioObjectPropertyName:
      value.text = d->description;
      value.isText = true;
      return kAudioHardwareNoError;
    case kAudioDevicePropertyTransportType:
      value.words = {d->transport};
      return kAudioHardwareNoError;
    case kAudioDevicePropertyDeviceIsAlive:
      value.words = {1};
      return kAudioHardwareNoError;
    case kAudioDevicePropertyStreams: {
      const uint32_t outputs = d->sink ? 1 : 0;
      const uint32_t inputs = 1;
      // For a sink this gives 1 in the output scope, 1 in the input scope and 2 in any other; for
      // a source 0, 1 and 1.
      const uint32_t n = output ? outputs : input ? inputs : outputs + inputs;
      // Stream objects are not published; their count is what callers ask for.
      value.words.assign(n, kAudioObjectUnknown);
      value.isList = true;
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
      value.words = {ownScope ? 1u : 0u};
      return kAudioHardwareNoError;
    case kAudioDevicePropertyVolumeScalar: {
      if (!ownScope || a.mElement != kAudioObjectPropertyElementMain) {
        return kAudioHardwareUnknownPropertyError;
      }
      uint32_t bits;
      // Value holds 32-bit words, so the float travels as its bit pattern: 1.0 becomes 0x3F800000,
      // and getPropertyData() copies the bytes out unchanged. Converting it to an integer would
      // lose the fraction.
      std::memcpy(&bits, &d->volume, sizeof bits);
      value.words = {bits};
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyMute:
      if (!ownScope || a.mElement != kAudioObjectPropertyElementMain) {
        return kAudioHardwareUnknownPropertyError;
      }
      value.words = {d->mute ? 1u : 0u};
      return kAudioHardwareNoError;
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus PulseDevices::getPropertyDataSize(AudioObjectID object,
                                           const AudioObjectPropertyAddress& a, uint32_t& size) {
  PulseConnection::Lock lock(connection_);
  Value v;
  OSStatus s = read(object, a, v);
  if (s != kAudioHardwareNoError) return s;
  size = v.isText ? uint32_t(sizeof(void*)) : uint32_t(v.words.size() * sizeof(uint32_t));
  return kAudioHardwareNoError;
}

OSStatus PulseDevices::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a,
                                       uint32_t& size, void* data) {
  PulseConnection::Lock lock(connection_);
  Value v;
  OSStatus s = read(object, a, v);
  if (s != kAudioHardwareNoError) return s;
  if (v.isText) return kAudioHardwareUnsupportedOperationError;  // strings: getStringProperty
  // size is the room on entry and the bytes written on return. Three devices are 12 bytes; with
  // room for 10 the list is cut to 8, two whole IDs. A scalar with room for 2 fails instead.
  const uint32_t whole = uint32_t(v.words.size() * sizeof(uint32_t));
  // A list fills what room there is with whole items; a single value needs all of its room.
  uint32_t bytes = v.isList ? std::min(whole, size / 4 * 4) : whole;
  if (bytes > size || (bytes > 0 && !data)) return kAudioHardwareBadPropertySizeError;
  if (bytes > 0) std::memcpy(data, v.words.data(), bytes);
  size = bytes;
  return kAudioHardwareNoError;
}

OSStatus PulseDevices::getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& a,
                                         std::string& value) {
  PulseConnection::Lock lock(connection_);
  Value v;
  OSStatus s = read(object, a, v);
  if (s != kAudioHardwareNoError) return s;
  if (!v.isText) return kAudioHardwareBadPropertySizeError;
  value = std::move(v.text);
  return kAudioHardwareNoError;
}

OSStatus PulseDevices::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a,
                                       uint32_t size, const void* data) {
  PulseConnection::Lock lock(connection_);
  if (!connection_.connected()) return kAudioHardwareNotRunningError;
  if (object != kAudioObjectSystemObject) {
    return device(object) ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
  }
  if (a.mSelector != kAudioHardwarePropertyDefaultOutputDevice) {
    return kAudioHardwareUnknownPropertyError;
  }
  if (size != sizeof(AudioObjectID) || !data) return kAudioHardwareBadPropertySizeError;
  AudioObjectID id;
  std::memcpy(&id, data, sizeof id);
  const PulseDevice* d = device(id);
  if (!d || !d->sink) return kAudioHardwareIllegalOperationError;
  // A copy, because complete() releases the lock while it waits: a refresh can replace current_ in
  // that time, and d would then point into a destroyed vector.
  const std::string name = d->name;
  int success = 0;
  // complete() tells that the operation ran to its end, success that the server agreed. On the
  // loop's thread complete() refuses, so the call fails there.
  if (!connection_.complete(
          pa_context_set_default_sink(connection_.context(), name.c_str(), onSuccess, &success)) ||
      !success) {
    return kAudioHardwareUnspecifiedError;
  }
  // The server has taken the change; the snapshot shows it at once rather than after the event
  // that follows, so a read right after the write sees what was written.
  Snapshot next = current_;
  next.defaultSink = name;
  // Every device matches itself here and keeps its ID, so only the default-output listeners can
  // fire, and only if the default really changed.
  adopt(std::move(next));
  return kAudioHardwareNoError;
}

OSStatus PulseDevices::addPropertyListener(AudioObjectID object,
                                           const AudioObjectPropertyAddress& a,
                                           dispatch::QueueRef queue, std::function<void()> block) {
  if (!queue || !block) return kAudioHardwareIllegalOperationError;
  PulseConnection::Lock lock(connection_);
  if (!connection_.connected()) return kAudioHardwareNotRunningError;
  // The object is not looked up, so an ID that no device has is accepted too. Listeners stay
  // registered when the server is lost.
  listeners_.push_back({object, a, std::move(queue), std::move(block)});
  return kAudioHardwareNoError;
}

}  // namespace ostrel
