/*
 * Presents one side of a driver device to PipeWire as a node with one mono float port per channel.
 * The server's calls come in through a table of static functions, which find the node from object.
 * What a cycle reads, such as the position, the ports' IO areas and their buffer lists, is
 * replaced through onDataLoop, so process() takes no lock. In a cycle a sink interleaves its ports
 * into scratch_ and gives that to the device, and a source goes the other way. A sink may also run
 * a chained source within its own cycle, over the same scratch_.
 */
#include "plughost/device_node.h"

#include <errno.h>
#include <math.h>

#include <pipewire/pipewire.h>
#include <spa/node/utils.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/port-config.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/filter.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <algorithm>
#include <atomic>

#include "plughost/interleave.h"
#include "plughost/node_params.h"

namespace plughost {

namespace {

// Indexed by port number; the order has to agree with audio.position in publish().
constexpr const char* kChannelNames[kChannels] = {"FL", "FR"};

// Index of each node-level param in the node's param list.
enum { kEnumFormat, kFormat, kPropInfo, kProps, kEnumPortConfig, kPortConfig };

}  // namespace

// Runs f on the loop's thread and returns after it has finished, so f may capture the caller's
// locals by reference.
void runOn(pw_loop* loop, const std::function<void()>& f) {
  // The loop hands the call over, and back, through atomics of its own that ThreadSanitizer
  // cannot see; passing both ways through these atomics as well orders what the call reads
  // and writes for it too. Nothing changes for the loop.
  struct Call {
    std::atomic<const std::function<void()>*> body;
    std::atomic<bool> done{false};
  } c;
  c.body.store(&f, std::memory_order_release);
  auto call = [](spa_loop*, bool, uint32_t, const void*, size_t, void* user) -> int {
    auto* c = static_cast<Call*>(user);
    (*c->body.load(std::memory_order_acquire))();
    c->done.store(true, std::memory_order_release);
    return 0;
  };
  // The true asks the loop to wait for the call. Without it this function could return while call
  // still used c, which lives on this stack.
  pw_loop_invoke(loop, call, SPA_ID_INVALID, nullptr, 0, true, &c);
  (void)c.done.load(std::memory_order_acquire);
}

// Filled by position, so the entries have to stay in the order of the fields of spa_node_methods.
const spa_node_methods DeviceNode::kMethods = {
    SPA_VERSION_NODE_METHODS,    &DeviceNode::addListener,    &DeviceNode::setCallbacks,
    &DeviceNode::sync,           &DeviceNode::enumParams,     &DeviceNode::setParam,
    &DeviceNode::setIO,          &DeviceNode::sendCommand,    &DeviceNode::addPort,
    &DeviceNode::removePort,     &DeviceNode::portEnumParams, &DeviceNode::portSetParam,
    &DeviceNode::portUseBuffers, &DeviceNode::portSetIO,      &DeviceNode::portReuseBuffer,
    &DeviceNode::process,
};

// The buffer is sized once for the largest cycle, which cycleTime() enforces, so a cycle need not
// allocate. scratch_ is taken from interleaved_, which therefore has to be declared before it in
// the class.
DeviceNode::DeviceNode(driverhost::DriverDevice& device, Side side, uint32_t clientID,
                       pw_loop* dataLoop, CycleGate& gate, PropsChanged onProps)
    : device_(device),
      side_(side),
      clientID_(clientID),
      dataLoop_(dataLoop),
      gate_(gate),
      onProps_(std::move(onProps)),
      interleaved_(size_t(kMaxFrames) * kChannels, 0.0f),
      scratch_(interleaved_.data()) {
  node_.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Node, SPA_VERSION_NODE, &kMethods, this);
  spa_hook_list_init(&hooks_);
  params_[kEnumFormat] = SPA_PARAM_INFO(SPA_PARAM_EnumFormat, SPA_PARAM_INFO_READ);
  params_[kFormat] = SPA_PARAM_INFO(SPA_PARAM_Format, SPA_PARAM_INFO_READ);
  params_[kPropInfo] = SPA_PARAM_INFO(SPA_PARAM_PropInfo, SPA_PARAM_INFO_READ);
  params_[kProps] = SPA_PARAM_INFO(SPA_PARAM_Props, SPA_PARAM_INFO_READWRITE);
  params_[kEnumPortConfig] = SPA_PARAM_INFO(SPA_PARAM_EnumPortConfig, SPA_PARAM_INFO_READ);
  params_[kPortConfig] = SPA_PARAM_INFO(SPA_PARAM_PortConfig, SPA_PARAM_INFO_READWRITE);
  // portSetParam() rewrites entries 3 and 4 by index, so this order is fixed. Buffers starts with
  // no access: it becomes readable once the port has a format.
  for (auto& p : portParams_) {
    p[0] = SPA_PARAM_INFO(SPA_PARAM_EnumFormat, SPA_PARAM_INFO_READ);
    p[1] = SPA_PARAM_INFO(SPA_PARAM_Meta, SPA_PARAM_INFO_READ);
    p[2] = SPA_PARAM_INFO(SPA_PARAM_IO, SPA_PARAM_INFO_READ);
    p[3] = SPA_PARAM_INFO(SPA_PARAM_Format, SPA_PARAM_INFO_WRITE);
    p[4] = SPA_PARAM_INFO(SPA_PARAM_Buffers, 0);
  }
}

DeviceNode::~DeviceNode() {
  // Done on the data loop, so that no cycle is halfway through the source when the link goes.
  if (chained_) onDataLoop([this] { chained_ = nullptr; });
  // The node leaves the graph first, so no cycle runs while its device's IO stops.
  if (proxy_) {
    // The listener goes first; otherwise destroying the proxy would call its destroy handler,
    // which removes the same hook again.
    spa_hook_remove(&proxyListener_);
    pw_proxy_destroy(proxy_);
  }
  if (running_) {
    onDataLoop([this] {
      running_ = false;
      device_.stopIO(clientID_);
    });
  }
}

// Exports the node to the server and returns false when no proxy comes back. Call chain() before
// this if the source is to be chained, because the trigger property is read from triggered_ here,
// once.
bool DeviceNode::publish(pw_core* core, const std::string& name) {
  const std::string& uid = device_.uid();
  bool sink = side_ == Side::kSink;
  // The two sides share a device uid, so the source adds .source to keep the node names apart. The
  // temporary string lasts until the call ends, and the properties keep copies.
  pw_properties* props = pw_properties_new(
      PW_KEY_NODE_NAME, sink ? uid.c_str() : (uid + ".source").c_str(),  //
      PW_KEY_NODE_DESCRIPTION, name.c_str(),                             //
      PW_KEY_MEDIA_CLASS, sink ? "Audio/Sink" : "Audio/Source",          //
      PW_KEY_MEDIA_TYPE, "Audio",                                        //
      // One group: the graph runs both sides on one driver, so they share one clock.
      PW_KEY_NODE_GROUP, uid.c_str(),                          //
      PW_KEY_AUDIO_RATE, "48000", PW_KEY_AUDIO_CHANNELS, "2",  //
      PW_KEY_AUDIO_FORMAT, "F32", "audio.position", "FL,FR",   //
      // Below a real card, so loading the driver never takes the user's default device.
      PW_KEY_PRIORITY_SESSION, "100", PW_KEY_PRIORITY_DRIVER, "0",  //
      "device.uid", uid.c_str(), nullptr);
  if (triggered_) pw_properties_set(props, PW_KEY_NODE_TRIGGER, "true");
  proxy_ = static_cast<pw_proxy*>(
      pw_core_export(core, SPA_TYPE_INTERFACE_Node, &props->dict, &node_, 0));
  pw_properties_free(props);
  if (!proxy_) return false;
  // Static because the listener keeps a pointer to the table for as long as it is attached.
  static const pw_proxy_events events = [] {
    pw_proxy_events e{};
    e.version = PW_VERSION_PROXY_EVENTS;
    // When the proxy is destroyed from elsewhere, forgetting it here keeps the destructor from
    // destroying it a second time.
    e.destroy = [](void* data) {
      auto* self = static_cast<DeviceNode*>(data);
      spa_hook_remove(&self->proxyListener_);
      self->proxy_ = nullptr;
    };
    return e;
  }();
  pw_proxy_add_listener(proxy_, &proxyListener_, &events, this);
  return true;
}

// Stores the values and announces them, without calling onProps_. That is left to setParam(), so a
// caller that sets values here does not get them reported back.
void DeviceNode::setProps(const NodeProps& props) {
  props_ = props;
  // A flipped serial makes the server read Props again, so mixers see the new values.
  params_[kProps].flags ^= SPA_PARAM_INFO_SERIAL;
  emitNodeInfo(SPA_NODE_CHANGE_MASK_PARAMS);
}

// As the graph sees it: a sink takes audio in, so its ports are inputs.
spa_direction DeviceNode::direction() const {
  return side_ == Side::kSink ? SPA_DIRECTION_INPUT : SPA_DIRECTION_OUTPUT;
}

// Null for the other direction, for a port number out of range, and for any port before
// makePorts() has run; the port methods turn that into -EINVAL.
DeviceNode::Port* DeviceNode::port(spa_direction direction, uint32_t portID) {
  if (direction != this->direction() || !portsMade_ || portID >= kChannels) return nullptr;
  return &ports_[portID];
}

void DeviceNode::emitNodeInfo(uint64_t changeMask) {
  // The server reads the node's properties with every announcement; before it has attached its
  // listener there is nobody to tell, and telling early crashes some servers.
  if (!listening_) return;
  spa_node_info info = SPA_NODE_INFO_INIT();
  bool sink = side_ == Side::kSink;
  info.max_input_ports = sink ? kChannels : 0;
  info.max_output_ports = sink ? 0 : kChannels;
  info.change_mask = changeMask;
  info.flags =
      SPA_NODE_FLAG_RT | (sink ? SPA_NODE_FLAG_IN_PORT_CONFIG : SPA_NODE_FLAG_OUT_PORT_CONFIG);
  // Points at the live array, so flags changed just before the call are the ones announced.
  info.params = params_.data();
  info.n_params = uint32_t(params_.size());
  spa_node_emit_info(&hooks_, &info);
}

// Announces one port, such as playback_FL for port 0 of a sink. With full, flags and properties go
// out too; without it just the params, which is enough after a format change. The name and the
// dictionary are locals, valid during the emit alone.
void DeviceNode::emitPortInfo(uint32_t portID, bool full) {
  spa_port_info info = SPA_PORT_INFO_INIT();
  std::string name =
      std::string(side_ == Side::kSink ? "playback_" : "capture_") + kChannelNames[portID];
  spa_dict_item items[] = {
      {PW_KEY_FORMAT_DSP, "32 bit float mono audio"},
      {PW_KEY_AUDIO_CHANNEL, kChannelNames[portID]},
      {PW_KEY_PORT_NAME, name.c_str()},
  };
  spa_dict dict = SPA_DICT_INIT_ARRAY(items);
  info.change_mask = SPA_PORT_CHANGE_MASK_PARAMS;
  if (full) {
    info.change_mask |= SPA_PORT_CHANGE_MASK_FLAGS | SPA_PORT_CHANGE_MASK_PROPS;
    info.flags = SPA_PORT_FLAG_PHYSICAL | SPA_PORT_FLAG_TERMINAL;
    info.props = &dict;
  }
  info.params = portParams_[portID].data();
  info.n_params = uint32_t(portParams_[portID].size());
  spa_node_emit_port_info(&hooks_, direction(), portID, &info);
}

void DeviceNode::makePorts() {
  if (portsMade_) return;
  // Set before the announcements, since port() refuses every port until then and a listener may
  // ask about a port as soon as it hears of it.
  portsMade_ = true;
  for (uint32_t c = 0; c < kChannels; ++c) emitPortInfo(c, true);
}

int DeviceNode::addListener(void* object, spa_hook* listener, const spa_node_events* events,
                            void* data) {
  auto* self = static_cast<DeviceNode*>(object);
  spa_hook_list save;
  // Sets the existing listeners aside, so the replay of node and ports reaches the new one alone;
  // the join below brings them back.
  spa_hook_list_isolate(&self->hooks_, &save, listener, events, data);
  self->listening_ = true;
  self->emitNodeInfo(SPA_NODE_CHANGE_MASK_FLAGS | SPA_NODE_CHANGE_MASK_PARAMS);
  if (self->portsMade_) {
    for (uint32_t c = 0; c < kChannels; ++c) self->emitPortInfo(c, true);
  }
  spa_hook_list_join(&self->hooks_, &save);
  return 0;
}

int DeviceNode::setCallbacks(void* object, const spa_node_callbacks* callbacks, void* data) {
  // Swapped on the data loop because runChained() calls through callbacks_ there.
  auto* self = static_cast<DeviceNode*>(object);
  self->onDataLoop(
      [self, callbacks, data] { self->callbacks_ = SPA_CALLBACKS_INIT(callbacks, data); });
  return 0;
}

// Makes this sink run source inside its own cycle. The source gives up its own buffer and borrows
// the sink's, which works because it has emptied scratch_ into its ports before the sink writes
// its mix there. The fields are set directly, not on the data loop, so call this before either
// node has cycles. The pointer is not owned: source has to stay alive as long as the sink may run
// it.
void DeviceNode::chain(DeviceNode& source) {
  chained_ = &source;
  source.triggered_ = true;
  source.interleaved_ = {};
  source.scratch_ = scratch_;
}

int DeviceNode::sync(void* object, int seq) {
  auto* self = static_cast<DeviceNode*>(object);
  // The answer can go out at once, as the other methods finish their work before they return.
  spa_node_emit_result(&self->hooks_, seq, 0, 0, nullptr);
  return 0;
}

const spa_pod* DeviceNode::nodeParam(spa_pod_builder& b, uint32_t id, uint32_t index) const {
  // Every param but PropInfo has a single value, at index 0; null says there is nothing at that
  // index.
  if (index != 0 && id != SPA_PARAM_PropInfo) return nullptr;
  switch (id) {
    case SPA_PARAM_EnumFormat:
    case SPA_PARAM_Format:
      return buildFormat(b, id);
    case SPA_PARAM_PropInfo:
      return buildPropInfo(b, index);
    case SPA_PARAM_Props:
      return buildProps(b, id, props_);
    case SPA_PARAM_EnumPortConfig:
    case SPA_PARAM_PortConfig:
      return buildPortConfig(b, id, direction());
    default:
      return nullptr;
  }
}

int DeviceNode::enumParams(void* object, int seq, uint32_t id, uint32_t start, uint32_t max,
                           const spa_pod* filter) {
  auto* self = static_cast<DeviceNode*>(object);
  // An unknown id is an error here, whereas nodeParam() would give null, which looks like a known
  // param with no values.
  switch (id) {
    case SPA_PARAM_EnumFormat:
    case SPA_PARAM_Format:
    case SPA_PARAM_PropInfo:
    case SPA_PARAM_Props:
    case SPA_PARAM_EnumPortConfig:
    case SPA_PARAM_PortConfig:
      break;
    default:
      return -ENOENT;
  }
  return emitParams(
      &self->hooks_, seq, id, start, max, filter,
      [&](spa_pod_builder& b, uint32_t index) { return self->nodeParam(b, id, index); });
}

int DeviceNode::setParam(void* object, uint32_t id, uint32_t, const spa_pod* param) {
  auto* self = static_cast<DeviceNode*>(object);
  switch (id) {
    case SPA_PARAM_Props:
      // Reads into props_ in place, so the setProps() call below assigns the struct to itself and
      // serves to announce it. When reading fails, nothing is announced or reported.
      if (!readProps(param, self->props_)) return -EINVAL;
      self->setProps(self->props_);
      if (self->onProps_) self->onProps_(self->props_);
      return 0;
    case SPA_PARAM_Format:
      // The session manager fixes the node's format to the one it advertises, the only one.
      return 0;
    case SPA_PARAM_PortConfig:
      // Whatever the mode asked for, our ports are the device's channels as mono float.
      self->makePorts();
      // On a repeated request makePorts() does nothing, yet the param is still announced as
      // changed.
      self->params_[kPortConfig].flags ^= SPA_PARAM_INFO_SERIAL;
      self->emitNodeInfo(SPA_NODE_CHANGE_MASK_PARAMS);
      return 0;
    default:
      return -ENOENT;
  }
}

int DeviceNode::setIO(void* object, uint32_t id, void* data, size_t size) {
  auto* self = static_cast<DeviceNode*>(object);
  // The separate clock area is accepted and not used: cycleTime() takes the clock inside the
  // position.
  if (id != SPA_IO_Position) return id == SPA_IO_Clock ? 0 : -ENOENT;
  // A null or undersized area becomes null, and process() then does nothing until a usable one is
  // set.
  auto* position = size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(data) : nullptr;
  self->onDataLoop([self, position] { self->position_ = position; });
  return 0;
}

int DeviceNode::sendCommand(void* object, const spa_command* command) {
  auto* self = static_cast<DeviceNode*>(object);
  switch (SPA_NODE_COMMAND_ID(command)) {
    case SPA_NODE_COMMAND_Start: {
      int result = 0;
      // running_ is tested and set on the data loop, so a second Start does not start the device's
      // IO twice. Writing result by reference relies on onDataLoop waiting for the call.
      self->onDataLoop([self, &result] {
        if (self->running_) return;
        OSStatus s = self->device_.startIO(self->clientID_);
        // running_ stays false after a failure, so a later Start tries again.
        if (s != 0) {
          result = -EIO;
          return;
        }
        self->running_ = true;
      });
      return result;
    }
    case SPA_NODE_COMMAND_Pause:
    case SPA_NODE_COMMAND_Suspend:
      // Pause and Suspend do the same: IO stops, while ports, formats and buffers stay as they
      // are. Either one after the other finds running_ false and does nothing.
      self->onDataLoop([self] {
        if (!self->running_) return;
        self->running_ = false;
        self->device_.stopIO(self->clientID_);
      });
      return 0;
    default:
      return 0;
  }
}

// Ports come from makePorts(), when the server sets PortConfig; it cannot add or remove single
// ones.
int DeviceNode::addPort(void*, spa_direction, uint32_t, const spa_dict*) { return -ENOTSUP; }
int DeviceNode::removePort(void*, spa_direction, uint32_t) { return -ENOTSUP; }

int DeviceNode::portEnumParams(void* object, int seq, spa_direction direction, uint32_t portID,
                               uint32_t id, uint32_t start, uint32_t max, const spa_pod* filter) {
  auto* self = static_cast<DeviceNode*>(object);
  Port* port = self->port(direction, portID);
  if (!port) return -EINVAL;
  return emitParams(&self->hooks_, seq, id, start, max, filter,
                    [&](spa_pod_builder& b, uint32_t index) {
                      return buildPortParam(b, id, index, port->hasFormat);
                    });
}

// Sets the port's format, or clears it when param is null. One format passes, 32-bit float DSP
// audio; anything else gives -EINVAL and leaves the port as it was.
int DeviceNode::portSetParam(void* object, spa_direction direction, uint32_t portID, uint32_t id,
                             uint32_t, const spa_pod* param) {
  auto* self = static_cast<DeviceNode*>(object);
  Port* port = self->port(direction, portID);
  if (!port) return -EINVAL;
  if (id != SPA_PARAM_Format) return -ENOENT;
  if (param) {
    spa_audio_info info{};
    if (spa_format_parse(param, &info.media_type, &info.media_subtype) < 0 ||
        info.media_type != SPA_MEDIA_TYPE_audio || info.media_subtype != SPA_MEDIA_SUBTYPE_dsp ||
        spa_format_audio_dsp_parse(param, &info.info.dsp) < 0 ||
        info.info.dsp.format != SPA_AUDIO_FORMAT_DSP_F32) {
      return -EINVAL;
    }
  }
  bool has = param != nullptr;
  // Without a format the buffers mean nothing, so they go first. With nBuffers at 0 a sink's
  // buffer_id test fails and a source finds no free buffer, so cycles pass the port over.
  if (!has) portUseBuffers(object, direction, portID, 0, nullptr, 0);
  port->hasFormat = has;
  auto& p = self->portParams_[portID];
  // A format that is set can be read back, and the Buffers param with it; clearing it takes both
  // away again.
  p[3] = SPA_PARAM_INFO(SPA_PARAM_Format,
                        uint32_t(has ? SPA_PARAM_INFO_READWRITE : SPA_PARAM_INFO_WRITE));
  p[4] = SPA_PARAM_INFO(SPA_PARAM_Buffers, uint32_t(has ? SPA_PARAM_INFO_READ : 0));
  self->emitPortInfo(portID, false);
  return 0;
}

int DeviceNode::portUseBuffers(void* object, spa_direction direction, uint32_t portID, uint32_t,
                               spa_buffer** buffers, uint32_t nBuffers) {
  auto* self = static_cast<DeviceNode*>(object);
  Port* port = self->port(direction, portID);
  if (!port) return -EINVAL;
  if (nBuffers > port->buffers.size()) return -ENOSPC;
  // All buffers are checked before any is stored, so a bad list leaves the earlier one in use.
  for (uint32_t i = 0; i < nBuffers; ++i) {
    if (!buffers[i] || buffers[i]->n_datas < 1 || !buffers[i]->datas[0].data) return -EINVAL;
  }
  // List and free ring change together, between cycles. Every buffer starts out free: three give
  // free = 0, 1, 2 with head 0 and count 3. A sink uses the list alone; the ring serves a source.
  self->onDataLoop([port, buffers, nBuffers] {
    port->nBuffers = nBuffers;
    port->freeHead = 0;
    port->freeCount = nBuffers;
    for (uint32_t i = 0; i < nBuffers; ++i) {
      port->buffers[i] = buffers[i];
      port->free[i] = i;
    }
  });
  return 0;
}

int DeviceNode::portSetIO(void* object, spa_direction direction, uint32_t portID, uint32_t id,
                          void* data, size_t size) {
  auto* self = static_cast<DeviceNode*>(object);
  Port* port = self->port(direction, portID);
  if (!port) return -EINVAL;
  if (id != SPA_IO_Buffers) return -ENOENT;
  // A null or undersized area detaches the port, and cycles then skip it.
  auto* io = size >= sizeof(spa_io_buffers) ? static_cast<spa_io_buffers*>(data) : nullptr;
  self->onDataLoop([port, io] { port->io = io; });
  return 0;
}

int DeviceNode::portReuseBuffer(void* object, uint32_t portID, uint32_t bufferID) {
  auto* self = static_cast<DeviceNode*>(object);
  Port* port = self->port(SPA_DIRECTION_OUTPUT, portID);
  // When all buffers are already free, one more return must be a repeat, and would put an id in
  // the ring twice.
  if (!port || bufferID >= port->nBuffers || port->freeCount >= port->nBuffers) return -EINVAL;
  // Added behind the last free entry: with head 1 and count 1 the id goes to slot 2, wrapping at
  // the ring's capacity, not at nBuffers.
  port->free[(port->freeHead + port->freeCount++) % port->free.size()] = bufferID;
  return 0;
}

// The graph's present, where the sink's mix is written: the graph hands the sink what is played
// in this very cycle. Input is read a cycle behind it, where the sink wrote it a cycle ago: a
// fixed delay of one quantum.
driverhost::CycleTime DeviceNode::cycleTime() const {
  driverhost::CycleTime t;
  t.outputLead = 0;
  // Needs position_ set; process() and runChained() check it before they get here.
  const spa_io_clock& clock = position_->clock;
  // Capped because scratch_ holds kMaxFrames frames, and compared in 64 bits so that a huge
  // duration is not cut short before the cap.
  t.frames = uint32_t(std::min<uint64_t>(clock.duration, kMaxFrames));
  t.sampleTime = double(clock.position);
  t.hostTime = clock.nsec;
  // A clock that gives no rate difference counts as running at nominal speed.
  t.rateScalar = clock.rate_diff > 0 ? clock.rate_diff : 1.0;
  return t;
}

// The mix of everything linked to our ports: PipeWire's port mixer hands its buffer in each
// cycle (a different one from cycle to cycle), so it is looked up here, never kept.
int DeviceNode::processSink(bool admitted) {
  // The source gives what the sink took a cycle ago, so it goes first: whatever records it can
  // run while this cycle's mix is still being written.
  if (chained_) chained_->runChained(admitted);
  driverhost::CycleTime t = cycleTime();
  // Each channel's played frames; past them, and for a channel nothing plays into, silence.
  const float* in[kChannels]{};
  uint32_t n[kChannels]{};
  for (uint32_t c = 0; c < kChannels; ++c) {
    Port& p = ports_[c];
    if (!p.io) continue;
    // The range test also turns away SPA_ID_INVALID, which is larger than any buffer count.
    if (p.io->status == SPA_STATUS_HAVE_DATA && p.io->buffer_id < p.nBuffers) {
      const spa_data& d = p.buffers[p.io->buffer_id]->datas[0];
      // Clamped so that maxsize - offset cannot wrap below zero. With 512 frames, a chunk of 1024
      // bytes and maxsize 4096 at offset 0, the least of 512, 256 and 1024 gives 256 frames, and
      // the rest of the cycle is silence.
      uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      n[c] = std::min({t.frames, d.chunk->size / 4, (d.maxsize - offset) / 4});
      in[c] = SPA_PTROFF(d.data, offset, const float);
    }
    // Set even when nothing usable was there, so that whatever feeds the port fills it for the
    // next cycle.
    p.io->status = SPA_STATUS_NEED_DATA;
  }
  interleave(in, n, t.frames, scratch_);
  // With the gate shut the mix is dropped here, after the ports have been consumed as usual, so
  // the graph does not stall.
  if (running_ && admitted) device_.cycle(clientID_, t, scratch_, nullptr);
  return SPA_STATUS_NEED_DATA;
}

// Until the graph has started the source it has no part in the cycle, and nothing to report.
void DeviceNode::runChained(bool admitted) {
  if (!position_ || !running_) return;
  int status = processSource(admitted);
  // The sink ran this cycle, not the graph, so the ready callback passes on that the source has
  // output.
  spa_callbacks_call(&callbacks_, spa_node_callbacks, ready, 0, status);
}

int DeviceNode::processSource(bool admitted) {
  driverhost::CycleTime t = cycleTime();
  float* input = scratch_;
  // With the gate shut or IO stopped the ports still get a full cycle, of silence, so what records
  // from them keeps its timing.
  if (running_ && admitted) {
    device_.cycle(clientID_, t, nullptr, input);
  } else {
    std::fill(input, input + size_t(t.frames) * kChannels, 0.0f);
  }
  float* out[kChannels]{};
  uint32_t n[kChannels]{};
  for (uint32_t c = 0; c < kChannels; ++c) {
    Port& p = ports_[c];
    // A buffer the reader has not taken yet is left in place; this channel's part of the cycle is
    // then lost.
    if (!p.io || p.io->status == SPA_STATUS_HAVE_DATA) continue;
    // The id left in the IO area is a buffer the reader has finished with. It joins the end of the
    // ring, and the area is marked invalid so that the same buffer cannot be returned again next
    // cycle.
    if (p.io->buffer_id < p.nBuffers && p.freeCount < p.nBuffers) {
      p.free[(p.freeHead + p.freeCount++) % p.free.size()] = p.io->buffer_id;
      p.io->buffer_id = SPA_ID_INVALID;
    }
    // With every buffer still out, out[c] stays null and n[c] 0, and the channel gives nothing
    // this time.
    if (p.freeCount == 0) continue;
    uint32_t id = p.free[p.freeHead];
    p.freeHead = (p.freeHead + 1) % p.free.size();
    --p.freeCount;
    spa_data& d = p.buffers[id]->datas[0];
    // Four bytes to a float: a buffer of 4096 bytes takes at most 1024 frames, and the chunk's
    // size says how much was really filled.
    n[c] = std::min(t.frames, d.maxsize / 4);
    out[c] = static_cast<float*>(d.data);
    d.chunk->offset = 0;
    d.chunk->size = n[c] * 4;
    d.chunk->stride = 4;
    p.io->buffer_id = id;
    p.io->status = SPA_STATUS_HAVE_DATA;
  }
  deinterleave(input, out, n);
  return SPA_STATUS_HAVE_DATA;
}

int DeviceNode::process(void* object) {
  auto* self = static_cast<DeviceNode*>(object);
  if (!self->position_) return SPA_STATUS_OK;
  // Held until the function returns, so it covers a chained source as well: that one is told of
  // the result through admitted, and shut() waits for both.
  CycleGate::Pass pass(self->gate_);
  return self->side_ == Side::kSink ? self->processSink(bool(pass))
                                    : self->processSource(bool(pass));
}

}  // namespace plughost
