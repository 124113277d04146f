#include "plughost/host.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <spa/utils/result.h>

#include <algorithm>

#include "plugin/PropertyAddress.h"

namespace plughost {

namespace {

constexpr AudioObjectPropertyAddress kVolume{kAudioDevicePropertyVolumeScalar,
                                             kAudioObjectPropertyScopeOutput,
                                             kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kMute{
    kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain};

// PipeWire keeps volumes as linear gains and shows their cube root as the slider position; the
// device's volume control is a slider position.
float sliderOf(const NodeProps& p) {
  float gain = p.volume * std::max(p.channelVolumes[0], p.channelVolumes[1]);
  return std::clamp(cbrtf(std::max(gain, 0.0f)), 0.0f, 1.0f);
}

}  // namespace

Host::Host() {
  pw_init(nullptr, nullptr);
  mainLoop_ = pw_main_loop_new(nullptr);
  // The real-time client configuration: the data loop asks for real-time scheduling, which a
  // cycle that must finish inside the graph's period needs on a busy machine.
  context_ = pw_context_new(pw_main_loop_get_loop(mainLoop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  wake_ = pw_loop_add_event(
      pw_main_loop_get_loop(mainLoop_),
      [](void* data, uint64_t) { static_cast<Host*>(data)->takeNotices(); }, this);
}

Host::~Host() {
  // Nodes go before their drivers, and the drivers before the connection their nodes used.
  for (Bundle& b : bundles_) {
    for (auto& d : b.devices) withdraw(*d);
    b.devices.clear();
  }
  bundles_.clear();
  if (core_) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
  }
  if (context_) pw_context_destroy(context_);
  if (mainLoop_) pw_main_loop_destroy(mainLoop_);
  pw_deinit();
}

bool Host::addBundle(const std::string& path, std::string& error) {
  pw_loop* loop = pw_main_loop_get_loop(mainLoop_);
  spa_source* wake = wake_;
  auto driver = driverhost::loadDriverBundle(
      path, [loop, wake] { pw_loop_signal_event(loop, wake); }, error);
  if (!driver) return false;
  bundles_.push_back(Bundle{std::move(driver), {}});
  return true;
}

bool Host::connect(std::string& error) {
  core_ = pw_context_connect(context_, nullptr, 0);
  if (!core_) {
    error = std::string("cannot connect to the PipeWire server: ") + strerror(errno);
    return false;
  }
  static const pw_core_events events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = [](void* data, uint32_t id, int, int res, const char* message) {
      auto* self = static_cast<Host*>(data);
      if (id == PW_ID_CORE && res == -EPIPE) {
        fprintf(stderr, "plughost: the PipeWire server went away\n");
        self->status_ = 1;
        pw_main_loop_quit(self->mainLoop_);
        return;
      }
      fprintf(stderr, "plughost: server error on object %u: %s\n", id,
              message ? message : spa_strerror(res));
    };
    return e;
  }();
  pw_core_add_listener(core_, &coreListener_, &events, this);
  for (Bundle& b : bundles_) syncDevices(b);
  return true;
}

void Host::syncDevices(Bundle& bundle) {
  std::vector<driverhost::DriverDevice*> current = bundle.driver->devices();
  auto& devices = bundle.devices;
  for (auto it = devices.begin(); it != devices.end();) {
    if (std::find(current.begin(), current.end(), (*it)->device) != current.end()) {
      ++it;
      continue;
    }
    withdraw(**it);
    fprintf(stderr, "plughost: withdrew \"%s\" (%s)\n", (*it)->name.c_str(),
            (*it)->device->uid().c_str());
    it = devices.erase(it);
  }
  for (driverhost::DriverDevice* d : current) {
    bool known = std::any_of(devices.begin(), devices.end(),
                             [d](const std::unique_ptr<Device>& p) { return p->device == d; });
    if (known) continue;
    if (auto device = publish(*d)) devices.push_back(std::move(device));
  }
}

std::unique_ptr<Host::Device> Host::publish(driverhost::DriverDevice& d) {
  pw_loop* dataLoop = pw_data_loop_get_loop(pw_context_get_data_loop(context_));
  auto device = std::make_unique<Device>();
  device->device = &d;
  if (d.getString({kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                   kAudioObjectPropertyElementMain},
                  device->name) != 0 ||
      device->name.empty()) {
    device->name = d.uid();
  }
  Device* raw = device.get();
  device->sink =
      std::make_unique<DeviceNode>(d, DeviceNode::Side::kSink, nextClient_++, dataLoop, gate_,
                                   [this, raw](const NodeProps& p) { applyProps(*raw, p); });
  device->source = std::make_unique<DeviceNode>(d, DeviceNode::Side::kSource, nextClient_++,
                                                dataLoop, gate_, nullptr);
  device->sink->chain(*device->source);
  // The node's volume starts where the device's controls are.
  Float32 scalar = 1.0f;
  UInt32 mute = 0, size = sizeof scalar;
  NodeProps props;
  if (d.getProperty(kVolume, size, &scalar) == 0) {
    float gain = scalar * scalar * scalar;
    props.channelVolumes = {gain, gain};
  }
  size = sizeof mute;
  if (d.getProperty(kMute, size, &mute) == 0) props.mute = mute != 0;
  device->sink->setProps(props);
  if (!device->sink->publish(core_, device->name) ||
      !device->source->publish(core_, device->name)) {
    fprintf(stderr, "plughost: cannot publish %s: %s\n", d.uid().c_str(), strerror(errno));
    return nullptr;
  }
  // Before the server can start either node: it can do so only after this turn of the main loop.
  d.addClient(device->sink->clientID(), getpid());
  d.addClient(device->source->clientID(), getpid());
  fprintf(stderr, "plughost: published \"%s\" as %s\n", device->name.c_str(), d.uid().c_str());
  return device;
}

// The sink goes first: its cycle runs the source.
void Host::withdraw(Device& device) {
  uint32_t sink = device.sink->clientID(), source = device.source->clientID();
  device.sink.reset();
  device.source.reset();
  device.device->removeClient(sink);
  device.device->removeClient(source);
}

void Host::applyProps(Device& device, const NodeProps& props) {
  Float32 scalar = sliderOf(props);
  UInt32 mute = props.mute ? 1 : 0;
  // The node keeps what was asked; a driver that refuses it keeps its own, and says so here.
  if (OSStatus s = device.device->setProperty(kVolume, sizeof scalar, &scalar); s != 0)
    fprintf(stderr, "plughost: %s refused volume %.3f (%d)\n", device.device->uid().c_str(), scalar,
            int(s));
  if (OSStatus s = device.device->setProperty(kMute, sizeof mute, &mute); s != 0)
    fprintf(stderr, "plughost: %s refused mute %s (%d)\n", device.device->uid().c_str(),
            mute ? "on" : "off", int(s));
}

void Host::reportControls(Device& device) {
  Float32 scalar = 0;
  UInt32 mute = 0, size = sizeof scalar;
  bool haveVolume = device.device->getProperty(kVolume, size, &scalar) == 0;
  size = sizeof mute;
  bool haveMute = device.device->getProperty(kMute, size, &mute) == 0;
  if (!haveVolume || !haveMute) return;
  if (scalar == device.reportedVolume && int(mute != 0) == device.reportedMute) return;
  device.reportedVolume = scalar;
  device.reportedMute = mute != 0;
  fprintf(stderr, "plughost: %s volume %.3f mute %s\n", device.device->uid().c_str(), scalar,
          mute ? "on" : "off");
}

void Host::takeNotices() {
  for (Bundle& b : bundles_) {
    // A change may replace the streams a cycle reads, so cycles wait it out; it goes first, so
    // the notices it raises are taken in this same turn.
    if (b.driver->hasConfigurationChanges()) {
      gate_.shut();
      b.driver->performConfigurationChanges();
      gate_.open();
    }
    std::vector<driverhost::DriverNotice> notices = b.driver->takeNotices();
    bool listChanged = false;
    for (const driverhost::DriverNotice& n : notices) {
      listChanged |= n.device == nullptr;
      if (!sameAddress(n.address, kVolume) && !sameAddress(n.address, kMute)) continue;
      for (auto& d : b.devices) {
        if (d->device == n.device) reportControls(*d);
      }
    }
    // Before connect() there is nowhere to publish, and connect() takes the list as it is then.
    if (listChanged && core_) syncDevices(b);
  }
}

int Host::run(int stopFd) {
  pw_loop_add_io(
      pw_main_loop_get_loop(mainLoop_), stopFd, SPA_IO_IN, false,
      [](void* data, int, uint32_t) { pw_main_loop_quit(static_cast<Host*>(data)->mainLoop_); },
      this);
  pw_main_loop_run(mainLoop_);
  return status_;
}

}  // namespace plughost
