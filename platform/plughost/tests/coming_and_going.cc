// A driver bundle whose device list changes while it runs: its second device is published while
// its first device's IO runs and withdrawn when that IO stops, as a driver that follows hardware
// or a setting would add and drop devices. A host learns of both through the plug-in object's
// device-list notice.
#include <memory>

#include "aspl/Driver.hpp"
#include "test_driver.h"

namespace {

using plughost::testing::makeTestDevice;

// Publishes the second device while the first one's IO runs.
class FollowIO : public aspl::ControlRequestHandler {
 public:
  FollowIO(aspl::Plugin& plugin, std::shared_ptr<aspl::Device> second)
      : plugin_(plugin), second_(std::move(second)) {}
  OSStatus OnStartIO() override {
    plugin_.AddDevice(second_);
    return 0;
  }
  void OnStopIO() override { plugin_.RemoveDevice(second_); }

 private:
  // By reference: the plug-in owns the device that owns this handler, so it outlives it, and a
  // shared pointer back to it would keep the three alive for good.
  aspl::Plugin& plugin_;
  std::shared_ptr<aspl::Device> second_;
};

std::shared_ptr<aspl::Driver> makeDriver() {
  auto context = std::make_shared<aspl::Context>();
  auto plugin = std::make_shared<aspl::Plugin>(context);
  auto first = makeTestDevice(context, "Coming First", "co.quorvane.test.first");
  auto second = makeTestDevice(context, "Coming Second", "co.quorvane.test.second");
  first->SetControlHandler(std::make_shared<FollowIO>(*plugin, second));
  plugin->AddDevice(first);
  return std::make_shared<aspl::Driver>(context, plugin);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* ComingAndGoingEntryPoint(
    CFAllocatorRef, CFUUIDRef requestedTypeUUID) {
  return plughost::testing::testDriverReference<makeDriver>(requestedTypeUUID);
}
