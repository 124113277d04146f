// The tap's audio hardware on a PulseAudio-compatible server (PulseAudio, or PipeWire's
// pipewire-pulse), through libpulse on a main loop thread of the tap's own (pulse_loop.h).
//
// Devices are the server's sinks (output) and its sources that are not monitors (input). The
// server's state is mirrored in a snapshot that subscription events keep fresh; property reads
// are answered from it, and every change found between two snapshots fires the listeners of the
// properties it touched. A device keeps its object ID for as long as it stays in the snapshot;
// one that goes and comes back gets a new ID.
//
// Threads: libpulse runs on the loop's thread. The loop's lock guards everything
// here; callbacks from libpulse run with it held, and every public operation takes it. Blocks the
// tap hands over always run on the dispatch queue it gave, never on the loop's thread.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "audio_backends.h"
#include "pulse_loop.h"

namespace ostrel {

namespace {

constexpr AudioObjectID kFirstDeviceID = 2;  // 1 is the system object
// Server-side buffering, in frames at 48 kHz, chosen so that player to speakers stays well
// inside 150 ms while the tap, and the whole desktop, wake as seldom as that allows. Capture
// hands over 2048 frames (43 ms) at a time. The play-through asks to keep 1024 queued in the
// server, which asks for 512 at a time; pipewire-pulse grants a target of 1536 (32 ms), a little
// more than the tap's three 10 ms buffers, each of which then goes out as soon as it is refilled,
// from the loop's own thread (a write from the tap's thread would wake it just to send it).
// Powers of two, since PipeWire rounds a stream's latency down to one for the graph's cycle: 480
// frames would run every program on the desktop at 256 frames a cycle, twice as often as needed.
constexpr uint32_t kCaptureFrames = 2048;
constexpr uint32_t kPlayAheadFrames = 1024;
constexpr uint32_t kPlayRequestFrames = 512;

struct Device {
  AudioObjectID id = kAudioObjectUnknown;
  bool sink = false;
  uint32_t index = PA_INVALID_INDEX;
  std::string name;         // 'uid '
  std::string description;  // 'lnam'
  std::string recordFrom;   // the source a capture of this device reads
  uint32_t transport = kAudioDeviceTransportTypeVirtual;
  float volume = 1.0f;
  bool mute = false;
};

struct Snapshot {
  std::vector<Device> devices;  // sinks in the server's order, then sources
  std::string defaultSink;
};

// What the properties of a device or of the system read as.
struct Value {
  std::vector<uint32_t> words;  // scalars and lists, 4 bytes each
  std::string text;
  bool isText = false;
  bool isList = false;
};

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

float volumeOf(const pa_cvolume& v) {
  // The percentage a mixer shows, over 100, on the server's own scale.
  return std::clamp(float(pa_cvolume_max(&v)) / float(PA_VOLUME_NORM), 0.0f, 1.0f);
}

pa_buffer_attr bufferAttr(const pa_sample_spec& sampleFormat, uint32_t fragment, uint32_t ahead,
                          uint32_t request) {
  auto bytes = [&sampleFormat](uint32_t frames) {
    return frames ? uint32_t(frames * pa_frame_size(&sampleFormat)) : uint32_t(-1);
  };
  pa_buffer_attr a;
  a.maxlength = uint32_t(-1);
  a.fragsize = bytes(fragment);
  a.tlength = bytes(ahead);
  // A playing stream never waits to be filled again, not at the start and not after running
  // short. The tap can keep only its three 10 ms buffers queued, and a buffer comes back only
  // once wholly played: when the server's cycle is longer than that allows (a 1024-frame
  // quantum), a stream that waits for a cycle's worth would wait for ever, and the
  // play-through would fall silent for good. Not waiting, it plays what is there and goes on.
  a.prebuf = 0;
  a.minreq = bytes(request);
  return a;
}

// Delivery of a capture's input to the tap. Shared with the blocks on their way to its queue,
// which check `running` so that nothing arrives after the procedure has stopped.
struct Delivery {
  IOBlock block;
  std::atomic<bool> running{false};

  // Sample storage goes back and forth between the loop's thread and the tap's queue, so a
  // running capture stops allocating once a few fragments are in use.
  std::vector<float> take() {
    std::lock_guard hold(spareLock);
    if (spare.empty()) return {};
    std::vector<float> v = std::move(spare.back());
    spare.pop_back();
    return v;
  }
  void giveBack(std::vector<float> v) {
    std::lock_guard hold(spareLock);
    spare.push_back(std::move(v));
  }
  std::mutex spareLock;
  std::vector<std::vector<float>> spare;
};

struct IOProc {
  AudioObjectID device = kAudioObjectUnknown;
  dispatch::QueueRef queue;
  std::shared_ptr<Delivery> delivery;
  pa_stream* stream = nullptr;
};

class PulseAudioHardware;

// An output queue. The tap holds it as an AudioQueueRef, an opaque handle looked up in `queues_`
// and never dereferenced as anything else.
struct PulseQueue : std::enable_shared_from_this<PulseQueue> {
  struct Buffer {
    AudioQueueBuffer view{};
    std::vector<float> storage;
  };
  PulseAudioHardware* owner = nullptr;
  pa_sample_spec sampleFormat{};
  dispatch::QueueRef queue;
  OutputBlock block;
  std::string device;  // sink name; empty for the default sink
  std::vector<std::unique_ptr<Buffer>> buffers;
  std::deque<AudioQueueBuffer*> pending;  // enqueued, not yet taken by the server
  std::deque<std::pair<AudioQueueBuffer*, size_t>> inServer;  // taken, not yet played; with sizes
  size_t inServerBytes = 0;
  // Buffers that were ready when the server last asked all went out in one write, applying the
  // gain here, never in the tap's buffers. Sized for every buffer at once.
  std::vector<float> scratch;
  // The server had room for more than was ready: the next buffer enqueued goes out at once
  // instead of at the server's next request.
  bool starved = true;
  // What the server has asked for and not yet been sent, as libpulse counts it: kept here, since
  // every libpulse call that reads it makes a system call of its own (a check for a fork).
  size_t room = 0;
  pa_stream* stream = nullptr;
  std::atomic<float> gain{1.0f};
  std::atomic<bool> live{true};  // cleared at dispose: buffers on their way back are dropped

  AudioQueueRef ref() { return reinterpret_cast<AudioQueueRef>(this); }
  bool owns(const AudioQueueBuffer* b) const {
    return std::any_of(buffers.begin(), buffers.end(),
                       [b](const auto& mine) { return &mine->view == b; });
  }
};

class PulseAudioHardware final : public AudioHardware {
 public:
  PulseAudioHardware();
  ~PulseAudioHardware() override;

  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               uint32_t& size) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           uint32_t& size, void* data) override;
  OSStatus getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::string& value) override;
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           uint32_t size, const void* data) override;
  OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               dispatch::QueueRef queue, std::function<void()> block) override;

  OSStatus createIOProcID(AudioObjectID device, dispatch::QueueRef queue, IOBlock block,
                          IOProcID& id) override;
  OSStatus deviceStart(AudioObjectID device, IOProcID id) override;
  OSStatus deviceStop(AudioObjectID device, IOProcID id) override;
  OSStatus destroyIOProcID(AudioObjectID device, IOProcID id) override;

  OSStatus queueNewOutput(const AudioStreamBasicDescription& format, dispatch::QueueRef queue,
                          OutputBlock block, AudioQueueRef& out) override;
  OSStatus queueSetCurrentDevice(AudioQueueRef queue, const std::string& deviceUID) override;
  OSStatus queueAllocateBuffer(AudioQueueRef queue, uint32_t capacity,
                               AudioQueueBuffer*& buffer) override;
  OSStatus queueEnqueueBuffer(AudioQueueRef queue, AudioQueueBuffer* buffer) override;
  OSStatus queueSetVolume(AudioQueueRef queue, float gain) override;
  OSStatus queueStart(AudioQueueRef queue) override;
  OSStatus queueStop(AudioQueueRef queue, bool immediate) override;
  OSStatus queueDispose(AudioQueueRef queue, bool immediate) override;

  // Hands the server as many enqueued buffers as it has room for, and the tap the buffers it
  // has played. Lock held.
  void feed(PulseQueue& q);

 private:
  class Lock {
   public:
    // On the loop's thread the lock is held already: a capture or played-buffer block runs
    // there, inside a callback, and may enqueue.
    explicit Lock(const std::unique_ptr<PulseLoop>& loop)
        : loop_(loop && !loop->inThread() ? loop.get() : nullptr) {
      if (loop_) loop_->lock();
    }
    ~Lock() {
      if (loop_) loop_->unlock();
    }

   private:
    PulseLoop* loop_;
  };
  struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    dispatch::QueueRef queue;
    std::function<void()> block;
  };
  struct Refresh {
    Snapshot next;
    int outstanding = 0;
    bool again = false;
  };

  bool connected() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }
  pa_context* connect(const char* name);  // waits until ready; null when it cannot be
  void disconnect(pa_context*& context);
  pa_context* captureContext();
  bool complete(pa_operation* op);  // waits for op; true when it ran to its end
  bool waitReady(pa_stream* stream);
  const Device* device(AudioObjectID id) const;
  const Device* sinkNamed(std::string_view name) const;
  OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address,
                Value& value) const;
  IOProc* findProc(AudioObjectID device, IOProcID id);
  void stopProc(IOProc& proc);
  std::shared_ptr<PulseQueue> findQueue(AudioQueueRef ref) const;
  void stopStream(pa_stream*& stream);

  // Snapshots, on the loop's thread.
  void refresh();
  void partDone();
  void adopt(Snapshot next);
  void fire(AudioObjectID object, const AudioObjectPropertyAddress& address);
  void signal() { loop_->signal(); }

  static void onContextState(pa_context* c, void* self);
  static void onEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self);
  static void onServer(pa_context* c, const pa_server_info* info, void* self);
  static void onSink(pa_context* c, const pa_sink_info* info, int eol, void* self);
  static void onSource(pa_context* c, const pa_source_info* info, int eol, void* self);
  static void onSuccess(pa_context* c, int success, void* flag);
  static void onStreamState(pa_stream* s, void* self);
  static void onRead(pa_stream* s, size_t bytes, void* proc);
  static void onWrite(pa_stream* s, size_t bytes, void* queue);

  std::unique_ptr<PulseLoop> loop_;
  pa_context* context_ = nullptr;  // devices, their changes and the play-through
  // Captures have a connection of their own. pipewire-pulse sends a client's record data only
  // in a cycle in which nothing else waits to go out to that client, and a play-through asked
  // to refill in every cycle (a quantum of 512 frames or more) would then hold the capture
  // back for as long as that lasts: the call would reach the parent late, in bursts, or not at
  // all once the server's buffer overflowed.
  pa_context* captureContext_ = nullptr;
  Snapshot current_;
  Refresh refresh_;
  uint64_t snapshots_ = 0;
  AudioObjectID nextID_ = kFirstDeviceID;
  std::vector<Listener> listeners_;
  IOProcID nextProc_ = 1;
  std::map<IOProcID, IOProc> procs_;
  std::map<AudioQueueRef, std::shared_ptr<PulseQueue>> queues_;
};

PulseAudioHardware::PulseAudioHardware() {
  loop_ = std::make_unique<PulseLoop>();
  if (!loop_->start()) {
    loop_.reset();
    return;
  }
  Lock lock(loop_);
  context_ = connect("ostrel");
  if (!context_) return;
  pa_context_set_subscribe_callback(context_, onEvent, this);
  auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                     PA_SUBSCRIPTION_MASK_SERVER);
  if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) {
    pa_operation_unref(op);
  }
  refresh();
  while (snapshots_ == 0 && connected()) loop_->wait();
}

PulseAudioHardware::~PulseAudioHardware() {
  if (!loop_) return;
  {
    Lock lock(loop_);
    for (auto& [id, proc] : procs_) stopProc(proc);
    for (auto& [ref, q] : queues_) {
      q->live = false;
      stopStream(q->stream);
    }
    disconnect(captureContext_);
    if (context_) pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    disconnect(context_);
  }
  loop_.reset();
}

// ---- Snapshots ----------------------------------------------------------------------------

void PulseAudioHardware::refresh() {
  // One refresh at a time; events that come in meanwhile ask for one more afterwards.
  if (refresh_.outstanding > 0) {
    refresh_.again = true;
    return;
  }
  refresh_.next = Snapshot();
  refresh_.outstanding = 3;
  for (pa_operation* op : {pa_context_get_server_info(context_, onServer, this),
                           pa_context_get_sink_info_list(context_, onSink, this),
                           pa_context_get_source_info_list(context_, onSource, this)}) {
    if (op) {
      pa_operation_unref(op);
    } else {
      --refresh_.outstanding;  // the context is going; its state callback empties the snapshot
    }
  }
}

void PulseAudioHardware::partDone() {
  if (--refresh_.outstanding > 0) return;
  Snapshot next = std::move(refresh_.next);
  // Sinks came before sources in the lists; each sink is recorded from its paired source, named
  // after it with ".source" (as plughost publishes a driver's device), else from its monitor.
  auto sources = std::stable_partition(next.devices.begin(), next.devices.end(),
                                       [](const Device& d) { return d.sink; });
  for (auto sink = next.devices.begin(); sink != sources; ++sink) {
    auto pair = std::find_if(sources, next.devices.end(),
                             [&](const Device& s) { return s.name == sink->name + ".source"; });
    if (pair != next.devices.end()) sink->recordFrom = pair->name;
  }
  adopt(std::move(next));
  ++snapshots_;
  signal();
  if (refresh_.again) {
    refresh_.again = false;
    refresh();
  }
}

void PulseAudioHardware::adopt(Snapshot next) {
  for (Device& d : next.devices) {
    auto same =
        std::find_if(current_.devices.begin(), current_.devices.end(), [&](const Device& o) {
          return o.sink == d.sink && o.index == d.index && o.name == d.name;
        });
    d.id = same != current_.devices.end() ? same->id : nextID_++;
  }
  Snapshot old = std::move(current_);
  current_ = std::move(next);

  auto defaultID = [](const Snapshot& s) {
    for (const Device& d : s.devices) {
      if (d.sink && d.name == s.defaultSink) return d.id;
    }
    return AudioObjectID(kAudioObjectUnknown);
  };
  auto ids = [](const Snapshot& s) {
    std::vector<AudioObjectID> v;
    for (const Device& d : s.devices) v.push_back(d.id);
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
  for (const Device& d : current_.devices) {
    auto before = std::find_if(old.devices.begin(), old.devices.end(),
                               [&](const Device& o) { return o.id == d.id; });
    if (before == old.devices.end()) continue;
    const uint32_t scope =
        d.sink ? kAudioObjectPropertyScopeOutput : kAudioObjectPropertyScopeInput;
    if (before->volume != d.volume) fire(d.id, {kAudioDevicePropertyVolumeScalar, scope, 0});
    if (before->mute != d.mute) fire(d.id, {kAudioDevicePropertyMute, scope, 0});
  }
}

static bool sameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

void PulseAudioHardware::fire(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  for (const Listener& l : listeners_) {
    if (l.object == object && sameAddress(l.address, address)) dispatch::async(l.queue, l.block);
  }
}

pa_context* PulseAudioHardware::connect(const char* name) {
  pa_context* c = pa_context_new(loop_->api(), name);
  if (!c) return nullptr;
  pa_context_set_state_callback(c, onContextState, this);
  // The tap starts nothing: no server is spawned when none runs.
  if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    for (;;) {
      pa_context_state_t s = pa_context_get_state(c);
      if (s == PA_CONTEXT_READY) return c;
      if (!PA_CONTEXT_IS_GOOD(s)) break;
      loop_->wait();
    }
  }
  disconnect(c);
  return nullptr;
}

void PulseAudioHardware::disconnect(pa_context*& c) {
  if (!c) return;
  pa_context_set_state_callback(c, nullptr, nullptr);
  pa_context_disconnect(c);
  pa_context_unref(c);
  c = nullptr;
}

pa_context* PulseAudioHardware::captureContext() {
  if (captureContext_ && pa_context_get_state(captureContext_) != PA_CONTEXT_READY) {
    disconnect(captureContext_);  // lost with the server: a new server gets a new one
  }
  if (!captureContext_ && !loop_->inThread()) captureContext_ = connect("ostrel capture");
  return captureContext_;
}

void PulseAudioHardware::onContextState(pa_context* c, void* self) {
  auto* me = static_cast<PulseAudioHardware*>(self);
  if (c == me->context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
    // The server went away: so did every device.
    me->refresh_ = Refresh();
    me->adopt(Snapshot());
  }
  me->signal();
}

void PulseAudioHardware::onEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
  static_cast<PulseAudioHardware*>(self)->refresh();
}

void PulseAudioHardware::onServer(pa_context*, const pa_server_info* info, void* self) {
  auto* me = static_cast<PulseAudioHardware*>(self);
  if (info && info->default_sink_name) me->refresh_.next.defaultSink = info->default_sink_name;
  me->partDone();
}

void PulseAudioHardware::onSink(pa_context*, const pa_sink_info* info, int eol, void* self) {
  auto* me = static_cast<PulseAudioHardware*>(self);
  if (eol != 0 || !info) {
    me->partDone();
    return;
  }
  Device d;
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

void PulseAudioHardware::onSource(pa_context*, const pa_source_info* info, int eol, void* self) {
  auto* me = static_cast<PulseAudioHardware*>(self);
  if (eol != 0 || !info) {
    me->partDone();
    return;
  }
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // reached through its sink
  Device d;
  d.index = info->index;
  d.name = info->name ? info->name : "";
  d.description = info->description ? info->description : "";
  d.recordFrom = d.name;
  d.transport = transportOf(info->proplist);
  d.volume = volumeOf(info->volume);
  d.mute = info->mute != 0;
  me->refresh_.next.devices.push_back(std::move(d));
}

// ---- Waiting on the server ------------------------------------------------------------------

void PulseAudioHardware::onSuccess(pa_context* c, int success, void* flag) {
  *static_cast<int*>(flag) = success;
  (void)c;
}

bool PulseAudioHardware::complete(pa_operation* op) {
  if (!op) return false;
  // An audio block running on the loop's thread cannot wait for the loop: it is refused, as an
  // operation that did not complete.
  if (loop_->inThread()) {
    pa_operation_cancel(op);
    pa_operation_unref(op);
    return false;
  }
  // The context's state callback wakes this wait too, so a server that goes away ends it.
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && connected()) {
    loop_->wait();
  }
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

void PulseAudioHardware::onStreamState(pa_stream*, void* self) {
  static_cast<PulseAudioHardware*>(self)->signal();
}

bool PulseAudioHardware::waitReady(pa_stream* stream) {
  if (loop_->inThread()) return false;  // as in complete()
  for (;;) {
    pa_stream_state_t s = pa_stream_get_state(stream);
    if (s == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(s)) return false;
    loop_->wait();
  }
}

void PulseAudioHardware::stopStream(pa_stream*& stream) {
  if (!stream) return;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

// ---- Audio objects --------------------------------------------------------------------------

const Device* PulseAudioHardware::device(AudioObjectID id) const {
  for (const Device& d : current_.devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

const Device* PulseAudioHardware::sinkNamed(std::string_view name) const {
  for (const Device& d : current_.devices) {
    if (d.sink && d.name == name) return &d;
  }
  return nullptr;
}

OSStatus PulseAudioHardware::read(AudioObjectID object, const AudioObjectPropertyAddress& a,
                                  Value& value) const {
  if (!connected()) return kAudioHardwareNotRunningError;
  if (object == kAudioObjectSystemObject) {
    if (a.mSelector == kAudioHardwarePropertyDevices) {
      for (const Device& d : current_.devices) value.words.push_back(d.id);
      value.isList = true;
      return kAudioHardwareNoError;
    }
    if (a.mSelector == kAudioHardwarePropertyDefaultOutputDevice) {
      const Device* d = sinkNamed(current_.defaultSink);
      value.words = {d ? d->id : AudioObjectID(kAudioObjectUnknown)};
      return kAudioHardwareNoError;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  const Device* d = device(object);
  if (!d) return kAudioHardwareBadObjectError;
  // A sink plays and can be recorded (its monitor or its paired source); a source only records.
  const bool output = a.mScope == kAudioObjectPropertyScopeOutput;
  const bool input = a.mScope == kAudioObjectPropertyScopeInput;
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

OSStatus PulseAudioHardware::getPropertyDataSize(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& a,
                                                 uint32_t& size) {
  Lock lock(loop_);
  Value v;
  OSStatus s = read(object, a, v);
  if (s != kAudioHardwareNoError) return s;
  size = v.isText ? uint32_t(sizeof(void*)) : uint32_t(v.words.size() * sizeof(uint32_t));
  return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getPropertyData(AudioObjectID object,
                                             const AudioObjectPropertyAddress& a, uint32_t& size,
                                             void* data) {
  Lock lock(loop_);
  Value v;
  OSStatus s = read(object, a, v);
  if (s != kAudioHardwareNoError) return s;
  if (v.isText) return kAudioHardwareUnsupportedOperationError;  // strings: getStringProperty
  const uint32_t whole = uint32_t(v.words.size() * sizeof(uint32_t));
  // A list fills what room there is with whole items; a single value needs all of its room.
  uint32_t bytes = v.isList ? std::min(whole, size / 4 * 4) : whole;
  if (bytes > size || (bytes > 0 && !data)) return kAudioHardwareBadPropertySizeError;
  if (bytes > 0) std::memcpy(data, v.words.data(), bytes);
  size = bytes;
  return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getStringProperty(AudioObjectID object,
                                               const AudioObjectPropertyAddress& a,
                                               std::string& value) {
  Lock lock(loop_);
  Value v;
  OSStatus s = read(object, a, v);
  if (s != kAudioHardwareNoError) return s;
  if (!v.isText) return kAudioHardwareBadPropertySizeError;
  value = std::move(v.text);
  return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::setPropertyData(AudioObjectID object,
                                             const AudioObjectPropertyAddress& a, uint32_t size,
                                             const void* data) {
  Lock lock(loop_);
  if (!connected()) return kAudioHardwareNotRunningError;
  if (object != kAudioObjectSystemObject) {
    return device(object) ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
  }
  if (a.mSelector != kAudioHardwarePropertyDefaultOutputDevice) {
    return kAudioHardwareUnknownPropertyError;
  }
  if (size != sizeof(AudioObjectID) || !data) return kAudioHardwareBadPropertySizeError;
  AudioObjectID id;
  std::memcpy(&id, data, sizeof id);
  const Device* d = device(id);
  if (!d || !d->sink) return kAudioHardwareIllegalOperationError;
  const std::string name = d->name;
  int success = 0;
  if (!complete(pa_context_set_default_sink(context_, name.c_str(), onSuccess, &success)) ||
      !success) {
    return kAudioHardwareUnspecifiedError;
  }
  // The server has taken the change; the snapshot shows it at once rather than after the event
  // that follows, so a read right after the write sees what was written.
  Snapshot next = current_;
  next.defaultSink = name;
  adopt(std::move(next));
  return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::addPropertyListener(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& a,
                                                 dispatch::QueueRef queue,
                                                 std::function<void()> block) {
  if (!queue || !block) return kAudioHardwareIllegalOperationError;
  Lock lock(loop_);
  if (!connected()) return kAudioHardwareNotRunningError;
  listeners_.push_back({object, a, std::move(queue), std::move(block)});
  return kAudioHardwareNoError;
}

// ---- Device IO procedures -------------------------------------------------------------------

OSStatus PulseAudioHardware::createIOProcID(AudioObjectID deviceID, dispatch::QueueRef queue,
                                            IOBlock block, IOProcID& id) {
  if (!queue || !block) return kAudioHardwareIllegalOperationError;
  Lock lock(loop_);
  if (!connected()) return kAudioHardwareNotRunningError;
  if (!device(deviceID)) return kAudioHardwareBadDeviceError;
  IOProc proc;
  proc.device = deviceID;
  proc.queue = std::move(queue);
  proc.delivery = std::make_shared<Delivery>();
  proc.delivery->block = std::move(block);
  id = nextProc_++;
  procs_[id] = std::move(proc);
  return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::deviceStart(AudioObjectID deviceID, IOProcID id) {
  Lock lock(loop_);
  if (!connected()) return kAudioHardwareNotRunningError;
  // First, as connecting waits on the loop, whose snapshots meanwhile replace the devices.
  pa_context* captureWith = captureContext();
  IOProc* found = findProc(deviceID, id);
  if (!found) return kAudioHardwareBadObjectError;
  IOProc& proc = *found;
  if (proc.stream) return kAudioHardwareNoError;
  const Device* d = device(deviceID);
  if (!d || d->recordFrom.empty()) return kAudioHardwareBadDeviceError;
  if (!captureWith) return kAudioHardwareUnspecifiedError;
  // The device's own format, which the tap takes for granted: 48 kHz, two channels of float.
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, 48000, 2};
  proc.stream = pa_stream_new(captureWith, "ostrel capture", &sampleFormat, nullptr);
  if (!proc.stream) return kAudioHardwareUnspecifiedError;
  pa_stream_set_state_callback(proc.stream, onStreamState, this);
  pa_stream_set_read_callback(proc.stream, onRead, &proc);
  const pa_buffer_attr attr = bufferAttr(sampleFormat, kCaptureFrames, 0, 0);
  // Never moved elsewhere: a capture that silently followed another device would tap the wrong
  // audio.
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  proc.delivery->running = true;
  if (pa_stream_connect_record(proc.stream, d->recordFrom.c_str(), &attr, flags) < 0 ||
      !waitReady(proc.stream)) {
    proc.delivery->running = false;
    stopStream(proc.stream);
    return kAudioHardwareUnspecifiedError;
  }
  return kAudioHardwareNoError;
}

void PulseAudioHardware::onRead(pa_stream* s, size_t readable, void* p) {
  auto* proc = static_cast<IOProc*>(p);
  const void* data = nullptr;
  size_t bytes = 0;
  // Up to what the call says is there, without a last peek to find nothing: each peek costs a
  // system call (libpulse's check for a fork). Whatever comes meanwhile calls again.
  while (readable > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
    readable -= std::min(readable, bytes);
    if (data) {  // no data with a size is a hole in the stream: nothing to hand over
      std::vector<float> samples = proc->delivery->take();
      const float* from = static_cast<const float*>(data);
      samples.assign(from, from + bytes / sizeof(float));
      // Run here, on the loop's thread, when the capture queue is idle: the block only copies
      // and converts, and handing it to another thread would cost a wake-up per piece.
      dispatch::runHereOrAsync(
          proc->queue, [delivery = proc->delivery, samples = std::move(samples)]() mutable {
            if (delivery->running) {
              AudioBufferList list;
              list.mNumberBuffers = 1;
              list.mBuffers[0].mNumberChannels = 2;
              list.mBuffers[0].mDataByteSize = uint32_t(samples.size() * sizeof(float));
              list.mBuffers[0].mData = samples.data();
              delivery->block(list);
            }
            delivery->giveBack(std::move(samples));
          });
    }
    pa_stream_drop(s);
  }
}

OSStatus PulseAudioHardware::deviceStop(AudioObjectID deviceID, IOProcID id) {
  Lock lock(loop_);
  IOProc* proc = findProc(deviceID, id);
  if (!proc) return kAudioHardwareBadObjectError;
  stopProc(*proc);
  return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::destroyIOProcID(AudioObjectID deviceID, IOProcID id) {
  Lock lock(loop_);
  IOProc* proc = findProc(deviceID, id);
  if (!proc) return kAudioHardwareBadObjectError;
  stopProc(*proc);
  procs_.erase(id);
  return kAudioHardwareNoError;
}

IOProc* PulseAudioHardware::findProc(AudioObjectID deviceID, IOProcID id) {
  auto it = procs_.find(id);
  return it == procs_.end() || it->second.device != deviceID ? nullptr : &it->second;
}

void PulseAudioHardware::stopProc(IOProc& proc) {
  proc.delivery->running = false;  // blocks already on their way to the queue are dropped
  stopStream(proc.stream);
}

// ---- Audio output queues --------------------------------------------------------------------

std::shared_ptr<PulseQueue> PulseAudioHardware::findQueue(AudioQueueRef ref) const {
  auto it = queues_.find(ref);
  return it == queues_.end() ? nullptr : it->second;
}

OSStatus PulseAudioHardware::queueNewOutput(const AudioStreamBasicDescription& f,
                                            dispatch::QueueRef queue, OutputBlock block,
                                            AudioQueueRef& out) {
  if (!queue || !block) return kAudioQueueErr_InvalidParameter;
  // Interleaved packed 32-bit float is the one layout the server takes as it is.
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, uint32_t(f.mSampleRate),
                                    uint8_t(std::min<uint32_t>(f.mChannelsPerFrame, 255))};
  if (f.mFormatID != kAudioFormatLinearPCM ||
      f.mFormatFlags != (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked) ||
      f.mBitsPerChannel != 32 || f.mFramesPerPacket != 1 || f.mChannelsPerFrame == 0 ||
      f.mBytesPerFrame != 4 * f.mChannelsPerFrame || f.mBytesPerPacket != f.mBytesPerFrame ||
      f.mSampleRate != double(sampleFormat.rate) || !pa_sample_spec_valid(&sampleFormat)) {
    return kAudioFormatUnsupportedDataFormatError;
  }
  Lock lock(loop_);
  if (!connected()) return kAudioHardwareNotRunningError;
  auto q = std::make_shared<PulseQueue>();
  q->owner = this;
  q->sampleFormat = sampleFormat;
  q->queue = std::move(queue);
  q->block = std::move(block);
  queues_[q->ref()] = q;
  out = q->ref();
  return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::queueSetCurrentDevice(AudioQueueRef ref, const std::string& uid) {
  Lock lock(loop_);
  auto q = findQueue(ref);
  if (!q) return kAudioQueueErr_InvalidParameter;
  if (!sinkNamed(uid)) return kAudioQueueErr_InvalidDevice;
  q->device = uid;  // taken at start
  return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::queueAllocateBuffer(AudioQueueRef ref, uint32_t capacity,
                                                 AudioQueueBuffer*& buffer) {
  Lock lock(loop_);
  auto q = findQueue(ref);
  if (!q || capacity == 0) return kAudioQueueErr_InvalidParameter;
  auto b = std::make_unique<PulseQueue::Buffer>();
  b->storage.assign((capacity + 3) / 4, 0.0f);
  b->view.mAudioDataBytesCapacity = capacity;
  b->view.mAudioData = b->storage.data();
  q->scratch.resize(q->scratch.size() + b->storage.size());
  buffer = &b->view;
  q->buffers.push_back(std::move(b));
  return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::queueEnqueueBuffer(AudioQueueRef ref, AudioQueueBuffer* buffer) {
  Lock lock(loop_);
  auto q = findQueue(ref);
  if (!q) return kAudioQueueErr_InvalidParameter;
  if (!q->owns(buffer) || buffer->mAudioDataByteSize > buffer->mAudioDataBytesCapacity) {
    return kAudioQueueErr_InvalidBuffer;
  }
  if (buffer->mAudioDataByteSize == 0) return kAudioQueueErr_BufferEmpty;
  q->pending.push_back(buffer);
  // Writing from here would wake the loop's thread to send it; a buffer that is not needed yet
  // waits for the server's next request, which the loop's thread answers anyway.
  if (q->starved) feed(*q);
  return kAudioHardwareNoError;
}

void PulseAudioHardware::feed(PulseQueue& q) {
  if (!q.stream || pa_stream_get_state(q.stream) != PA_STREAM_READY) return;
  const size_t room = q.room;
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(q.stream);
  if (!attr) return;
  // The server keeps its target length queued and asks for what it has played: the newest
  // (target - room) bytes written are still waiting, everything older has been consumed, and
  // those buffers go back to the tap, oldest first.
  const size_t waiting = attr->tlength > room ? attr->tlength - room : 0;
  std::vector<AudioQueueBuffer*> played;
  while (!q.inServer.empty() && q.inServerBytes - q.inServer.front().second >= waiting) {
    played.push_back(q.inServer.front().first);
    q.inServerBytes -= q.inServer.front().second;
    q.inServer.pop_front();
  }
  const size_t frame = pa_frame_size(&q.sampleFormat);
  const float gain = q.gain;
  size_t free = room, total = 0;
  while (free > 0 && !q.pending.empty()) {
    AudioQueueBuffer* b = q.pending.front();
    const size_t bytes = b->mAudioDataByteSize / frame * frame;
    // A buffer enqueued twice over would overrun the room for all of them; it waits its turn.
    if (total + bytes > q.scratch.size() * sizeof(float)) break;
    q.pending.pop_front();
    const float* samples = static_cast<const float*>(b->mAudioData);
    float* to = q.scratch.data() + total / sizeof(float);
    // The gain is a plain factor on every sample, exact to the float, rather than the server's
    // volume, whose steps would round it.
    for (size_t i = 0; i < bytes / sizeof(float); ++i) to[i] = samples[i] * gain;
    total += bytes;
    free = free > bytes ? free - bytes : 0;
    q.inServer.emplace_back(b, bytes);
    q.inServerBytes += bytes;
  }
  if (total > 0 &&
      pa_stream_write(q.stream, q.scratch.data(), total, nullptr, 0, PA_SEEK_RELATIVE) == 0) {
    q.room = room > total ? room - total : 0;
  }
  q.starved = free > 0;
  // The played buffers go back once the request is answered. On the loop's thread they are
  // refilled right here when the play queue is idle: a refill is a copy out of the ring, and
  // waking another thread for it would cost more than the copy. (Enqueued from the play queue,
  // a starved buffer's feed hands them to that queue, to run after it.)
  for (AudioQueueBuffer* b : played) {
    dispatch::runHereOrAsync(q.queue, [self = q.shared_from_this(), b] {
      if (self->live) self->block(self->ref(), b);
    });
  }
}

void PulseAudioHardware::onWrite(pa_stream*, size_t room, void* queue) {
  auto* q = static_cast<PulseQueue*>(queue);
  q->room = room;
  q->owner->feed(*q);
}

OSStatus PulseAudioHardware::queueSetVolume(AudioQueueRef ref, float gain) {
  Lock lock(loop_);
  auto q = findQueue(ref);
  if (!q) return kAudioQueueErr_InvalidParameter;
  if (!(gain >= 0.0f)) gain = 0.0f;  // NaN too
  q->gain = std::min(gain, 1.0f);
  return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::queueStart(AudioQueueRef ref) {
  Lock lock(loop_);
  auto q = findQueue(ref);
  if (!q) return kAudioQueueErr_InvalidParameter;
  if (!connected()) return kAudioHardwareNotRunningError;
  if (q->stream) return kAudioHardwareNoError;
  if (!q->device.empty() && !sinkNamed(q->device)) return kAudioQueueErr_InvalidDevice;
  q->stream = pa_stream_new(context_, "ostrel play-through", &q->sampleFormat, nullptr);
  if (!q->stream) return kAudioQueueErr_CannotStart;
  pa_stream_set_state_callback(q->stream, onStreamState, this);
  pa_stream_set_write_callback(q->stream, onWrite, q.get());
  const pa_buffer_attr attr = bufferAttr(q->sampleFormat, 0, kPlayAheadFrames, kPlayRequestFrames);
  // Never moved: were its device to go, the server would move the stream to the default output,
  // the loopback device, and the tap would hear its own play-through.
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_playback(q->stream, q->device.empty() ? nullptr : q->device.c_str(), &attr,
                                 flags, nullptr, nullptr) < 0 ||
      !waitReady(q->stream)) {
    stopStream(q->stream);
    return kAudioQueueErr_CannotStart;
  }
  const size_t asked = pa_stream_writable_size(q->stream);  // as it was made
  q->room = asked == size_t(-1) ? 0 : asked;
  feed(*q);
  return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::queueStop(AudioQueueRef ref, bool) {
  Lock lock(loop_);
  auto q = findQueue(ref);
  if (!q) return kAudioQueueErr_InvalidParameter;
  stopStream(q->stream);
  q->room = 0;
  // Whatever the server held is gone with its stream; those buffers are the tap's again.
  for (auto& [b, bytes] : q->inServer) q->pending.push_back(b);
  q->inServer.clear();
  q->inServerBytes = 0;
  return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::queueDispose(AudioQueueRef ref, bool) {
  Lock lock(loop_);
  auto q = findQueue(ref);
  if (!q) return kAudioQueueErr_InvalidParameter;
  q->live = false;
  stopStream(q->stream);
  // Blocks already on their way hold the queue, and with it the buffers, until they return.
  queues_.erase(ref);
  return kAudioHardwareNoError;
}

}  // namespace

std::unique_ptr<AudioHardware> pulseAudioHardware() {
  return std::make_unique<PulseAudioHardware>();
}

}  // namespace ostrel
