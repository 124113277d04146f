// A driver bundle that asks its host for a configuration change while its device's IO runs, and
// publishes a second device in that change. Changes and the notices they raise are host work, for
// the thread that loaded the bundle and never for the real-time one that runs the IO cycle; the
// driver says on standard error on which thread the change ran and the host first read the new
// device list.
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "aspl/Driver.hpp"
#include "test_driver.h"

namespace {

using plughost::testing::makeTestDevice;

// The thread that called the factory: the host's own, which loads its bundles.
std::atomic<std::thread::id> hostThread;

const char* whose() {
  return std::this_thread::get_id() == hostThread.load() ? "the host's thread" : "another thread";
}

// Tells on which thread the device list is first read after the change published a device.
class WatchedPlugin : public aspl::Plugin {
 public:
  using aspl::Plugin::Plugin;
  void added() { added_.store(true); }

 protected:
  OSStatus GetProperty(const aspl::PropertyRequest& request,
                       aspl::PropertyValue& value) const override {
    if (request.address.mSelector == kAudioPlugInPropertyDeviceList && added_.exchange(false)) {
      fprintf(stderr, "test driver: device list read on %s\n", whose());
    }
    return aspl::Plugin::GetProperty(request, value);
  }

 private:
  mutable std::atomic<bool> added_{false};
};

// Once its device's IO has run some cycles, asks for the change from a thread of its own, as a
// driver following its hardware would: the change then comes while the host's cycles run. Once,
// however often IO starts again.
class ChangeWhileRunning : public aspl::ControlRequestHandler, public aspl::IORequestHandler {
 public:
  ChangeWhileRunning(aspl::Device& device, WatchedPlugin& plugin,
                     std::shared_ptr<aspl::Device> second)
      : device_(device), plugin_(plugin), second_(std::move(second)) {}

  OSStatus OnStartIO() override {
    if (asked_) return 0;
    asked_ = true;
    std::thread([this] {
      for (int i = 0; i < 10000 && cycles_.load() < kCycles; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      device_.RequestConfigurationChange([this] {
        fprintf(stderr, "test driver: configuration change on %s\n", whose());
        plugin_.added();
        plugin_.AddDevice(second_);
      });
    }).detach();
    return 0;
  }

  void OnWriteMixedOutput(const std::shared_ptr<aspl::Stream>&, Float64, Float64, const void*,
                          UInt32) override {
    cycles_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  static constexpr int kCycles = 20;
  // Both outlive this handler: the device owns it, and the plug-in owns the device.
  aspl::Device& device_;
  WatchedPlugin& plugin_;
  std::shared_ptr<aspl::Device> second_;
  bool asked_ = false;  // under the device's IO lock, as every hook
  std::atomic<int> cycles_{0};
};

std::shared_ptr<aspl::Driver> makeDriver() {
  hostThread.store(std::this_thread::get_id());
  auto context = std::make_shared<aspl::Context>();
  auto plugin = std::make_shared<WatchedPlugin>(context);
  auto first = makeTestDevice(context, "Changing First", "co.quorvane.test.changing");
  auto second = makeTestDevice(context, "Changing Second", "co.quorvane.test.changed");
  auto handler = std::make_shared<ChangeWhileRunning>(*first, *plugin, second);
  first->SetControlHandler(handler);
  first->SetIOHandler(handler);
  plugin->AddDevice(first);
  return std::make_shared<aspl::Driver>(context, plugin);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* ConfigurationChangeEntryPoint(
    CFAllocatorRef, CFUUIDRef requestedTypeUUID) {
  return plughost::testing::testDriverReference<makeDriver>(requestedTypeUUID);
}
