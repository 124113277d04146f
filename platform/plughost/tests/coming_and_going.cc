// A driver bundle whose device list changes while it runs: its second device is published while
// its first device's IO runs and withdrawn when that IO stops, as a driver that follows hardware
// or a setting would add and drop devices. A host learns of both through the plug-in object's
// device-list notice.
#include <memory>

#include "aspl/Driver.hpp"

namespace {

std::shared_ptr<aspl::Device> makeDevice(const std::shared_ptr<aspl::Context>& context,
                                         const char* name, const char* uid) {
  aspl::DeviceParameters params;
  params.Name = name;
  params.Manufacturer = "Quorvane";
  params.DeviceUID = uid;
  params.ModelUID = "co.quorvane.test.model";
  params.SampleRate = 48000;
  params.ChannelCount = 2;
  auto device = std::make_shared<aspl::Device>(context, params);
  device->AddStreamWithControlsAsync(aspl::Direction::Output);
  device->AddStreamAsync(aspl::Direction::Input);
  return device;
}

// Publishes the second device while the first one's IO runs.
class FollowIO : public aspl::ControlRequestHandler {
 public:
  FollowIO(std::shared_ptr<aspl::Plugin> plugin, std::shared_ptr<aspl::Device> second)
      : plugin_(std::move(plugin)), second_(std::move(second)) {}
  OSStatus OnStartIO() override {
    plugin_->AddDevice(second_);
    return 0;
  }
  void OnStopIO() override { plugin_->RemoveDevice(second_); }

 private:
  std::shared_ptr<aspl::Plugin> plugin_;
  std::shared_ptr<aspl::Device> second_;
};

// Null when the kit refuses; nothing is retried, since a test driver fails the same way each time.
std::shared_ptr<aspl::Driver> makeDriver() noexcept {
  try {
    auto context = std::make_shared<aspl::Context>();
    auto plugin = std::make_shared<aspl::Plugin>(context);
    auto first = makeDevice(context, "Coming First", "co.quorvane.test.first");
    auto second = makeDevice(context, "Coming Second", "co.quorvane.test.second");
    first->SetControlHandler(std::make_shared<FollowIO>(plugin, second));
    plugin->AddDevice(first);
    return std::make_shared<aspl::Driver>(context, plugin);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* ComingAndGoingEntryPoint(
    CFAllocatorRef, CFUUIDRef requestedTypeUUID) {
  if (!CFEqual(requestedTypeUUID, kAudioServerPlugInTypeUUID)) return nullptr;
  static const std::shared_ptr<aspl::Driver> driver = makeDriver();
  return driver ? driver->GetReference() : nullptr;
}
