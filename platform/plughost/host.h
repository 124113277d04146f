// The PipeWire side of plughost: one connection to the server, and for every device of every
// loaded driver bundle a sink and a source node on it, following the driver's device list as it
// changes. Runs on the thread that calls run().
#pragma once

#include <pipewire/pipewire.h>

#include <memory>
#include <string>
#include <vector>

#include "driverhost/driver_bundle.h"
#include "plughost/device_node.h"

namespace plughost {

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads one bundle; false with a message on error. Call before connect().
  [[nodiscard]] bool addBundle(const std::string& path, std::string& error);
  size_t bundleCount() const { return bundles_.size(); }

  // Connects to the server named by the environment (PIPEWIRE_REMOTE, XDG_RUNTIME_DIR) and
  // publishes every device. False with a message when the server cannot be reached.
  [[nodiscard]] bool connect(std::string& error);

  // Serves until stopFd (a signalfd) is readable or the server goes away. Returns 0 after a
  // signal, 1 when the server went away.
  int run(int stopFd);

 private:
  struct Device {
    driverhost::DriverDevice* device;
    std::string name;
    std::unique_ptr<DeviceNode> sink, source;
    float reportedVolume = -1;  // what the last report said, so a change is told once
    int reportedMute = -1;
  };
  struct Bundle {
    std::unique_ptr<driverhost::DriverBundle> driver;
    std::vector<std::unique_ptr<Device>> devices;
  };

  // Publishes the bundle's new devices and withdraws those its driver dropped.
  void syncDevices(Bundle& bundle);
  // Makes the device's node pair and publishes it; null when the server refused it.
  std::unique_ptr<Device> publish(driverhost::DriverDevice& device);
  void withdraw(Device& device);
  // The session changed the sink's volume or mute: hand them to the device's controls.
  void applyProps(Device& device, const NodeProps& props);
  // On the main thread when a driver has queued notices or configuration changes. Both are
  // taken here; cycles keep out only while a configuration change runs.
  void takeNotices();
  void reportControls(Device& device);

  pw_main_loop* mainLoop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook coreListener_{};
  spa_source* wake_ = nullptr;
  CycleGate gate_;  // shared by every node, and outlives them: a change may touch any device
  std::vector<Bundle> bundles_;
  uint32_t nextClient_ = 1;
  int status_ = 0;
};

}  // namespace plughost
