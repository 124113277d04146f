// One side of a driver device on the PipeWire graph: the sink that takes what programs play into
// the device, or the source that gives back what the device's input carries. Each is our own
// node object, exported into the server with pw_core_export, so that the session manager treats
// it as a device: it advertises its format and its volume and mute at node level and makes its
// mono DSP ports when the session manager sends the port configuration.
//
// One wake-up per cycle. The graph wakes a client once for every node it runs, and a wake-up
// costs far more than the cycle's work; so the sink runs its device's source itself, at the start
// of its own cycle, and hands the source's cycle back to the graph as done. The graph never
// schedules that source on its own (it is a trigger node). What the source gives is what the sink
// took one quantum earlier, so the delay stays one quantum; the price is that one node both
// playing into the sink and recording the source closes a loop the graph cannot run, as it
// cannot for any looper that passes its sink to its source within the cycle.
//
// Threads. Everything but process() runs on the main loop's thread; process() runs on the
// context's data loop, once per graph cycle. What the two share (port buffers and IO areas, the
// device's IO state) is changed on the data loop through a blocking invoke, so a cycle never sees
// it half changed. The device's configuration, which the main thread changes when its driver
// asks, is kept from cycles by the host's CycleGate. process() allocates nothing and takes no
// lock of ours.
#pragma once

#include <spa/node/io.h>
#include <spa/node/node.h>
#include <spa/param/param.h>
#include <spa/pod/builder.h>
#include <spa/utils/hook.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driverhost/driver_bundle.h"
#include "plughost/cycle_gate.h"

struct pw_core;
struct pw_loop;
struct pw_proxy;

namespace plughost {

// The format every node and port of ours runs at; the driver publishes nothing else.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
// The longest graph cycle we size our buffers for (PipeWire's largest quantum).
constexpr uint32_t kMaxFrames = 8192;

// The volume and mute a node publishes as its Props. Volumes are linear gains, as PipeWire keeps
// them; the device's controls take the cube root (the slider position) of the loudest channel.
struct NodeProps {
  float volume = 1.0f;
  bool mute = false;
  std::array<float, kChannels> channelVolumes{1.0f, 1.0f};
};

// Runs f on loop's thread and waits for it; at once when that loop is not running or this is its
// thread. What a cycle reads is changed this way, between cycles.
void runOn(pw_loop* loop, const std::function<void()>& f);

class DeviceNode {
 public:
  enum class Side { kSink, kSource };
  // Called on the main thread when the session changes the node's volume or mute.
  using PropsChanged = std::function<void(const NodeProps&)>;

  // clientID is the id under which this node starts and stops the device's IO; a cycle reaches
  // the device only through gate, which must outlive the node.
  DeviceNode(driverhost::DriverDevice& device, Side side, uint32_t clientID, pw_loop* dataLoop,
             CycleGate& gate, PropsChanged onProps);
  ~DeviceNode();
  DeviceNode(const DeviceNode&) = delete;
  DeviceNode& operator=(const DeviceNode&) = delete;

  // Exports the node into the server with the device's name; false if the core refused.
  [[nodiscard]] bool publish(pw_core* core, const std::string& name);
  // Publishes new volume and mute without calling onProps.
  void setProps(const NodeProps& props);
  const NodeProps& props() const { return props_; }
  uint32_t clientID() const { return clientID_; }
  // Makes this sink run source (its device's source) in its own cycle, and the graph leave that
  // source to it. Call before publishing either; source must outlive this node.
  void chain(DeviceNode& source);

 private:
  struct Port {
    spa_io_buffers* io = nullptr;
    std::array<spa_buffer*, 32> buffers{};
    uint32_t nBuffers = 0;
    bool hasFormat = false;
    // Output ports: buffers the graph gave back, a ring of ids.
    std::array<uint32_t, 32> free{};
    uint32_t freeHead = 0, freeCount = 0;
  };

  // spa_node methods.
  static int addListener(void* object, spa_hook* listener, const spa_node_events* events,
                         void* data);
  static int setCallbacks(void* object, const spa_node_callbacks* callbacks, void* data);
  static int sync(void* object, int seq);
  static int enumParams(void* object, int seq, uint32_t id, uint32_t start, uint32_t max,
                        const spa_pod* filter);
  static int setParam(void* object, uint32_t id, uint32_t flags, const spa_pod* param);
  static int setIO(void* object, uint32_t id, void* data, size_t size);
  static int sendCommand(void* object, const spa_command* command);
  static int addPort(void* object, spa_direction direction, uint32_t portID, const spa_dict* props);
  static int removePort(void* object, spa_direction direction, uint32_t portID);
  static int portEnumParams(void* object, int seq, spa_direction direction, uint32_t portID,
                            uint32_t id, uint32_t start, uint32_t max, const spa_pod* filter);
  static int portSetParam(void* object, spa_direction direction, uint32_t portID, uint32_t id,
                          uint32_t flags, const spa_pod* param);
  static int portUseBuffers(void* object, spa_direction direction, uint32_t portID, uint32_t flags,
                            spa_buffer** buffers, uint32_t nBuffers);
  static int portSetIO(void* object, spa_direction direction, uint32_t portID, uint32_t id,
                       void* data, size_t size);
  static int portReuseBuffer(void* object, uint32_t portID, uint32_t bufferID);
  static int process(void* object);

  static const spa_node_methods kMethods;

  spa_direction direction() const;
  Port* port(spa_direction direction, uint32_t portID);
  // The node-level param with index, built into builder; null past the last.
  const spa_pod* nodeParam(spa_pod_builder& builder, uint32_t id, uint32_t index) const;
  void emitNodeInfo(uint64_t changeMask);
  void emitPortInfo(uint32_t portID, bool full);
  void makePorts();
  void onDataLoop(const std::function<void()>& f) { runOn(dataLoop_, f); }

  // admitted: the gate lets this cycle reach the device.
  int processSink(bool admitted);
  int processSource(bool admitted);
  // The chained source's cycle, reported to the graph as finished.
  void runChained(bool admitted);
  driverhost::CycleTime cycleTime() const;

  driverhost::DriverDevice& device_;
  const Side side_;
  const uint32_t clientID_;
  pw_loop* dataLoop_;
  CycleGate& gate_;
  PropsChanged onProps_;
  DeviceNode* chained_ = nullptr;  // a sink's source, run in the sink's cycle
  bool triggered_ = false;         // a chained source: the graph does not schedule it

  spa_node node_{};
  spa_hook_list hooks_{};
  pw_proxy* proxy_ = nullptr;
  spa_hook proxyListener_{};
  bool listening_ = false;  // the server has attached its listener: announcements reach it

  NodeProps props_;
  std::array<spa_param_info, 6> params_{};
  bool portsMade_ = false;
  std::array<spa_param_info, 5> portParams_[kChannels]{};
  std::array<Port, kChannels> ports_{};

  // Data loop only, apart from set-up and tear-down under onDataLoop.
  spa_io_position* position_ = nullptr;
  spa_callbacks callbacks_{};  // the graph's; ready() ends a chained source's cycle
  bool running_ = false;
  std::vector<float> interleaved_;  // kMaxFrames frames, made once; a chained source has none
  // Where a cycle interleaves its frames: a chained source borrows its sink's buffer, so one
  // wake-up goes through one buffer, not two.
  float* scratch_ = nullptr;
};

}  // namespace plughost
