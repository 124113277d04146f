// The bundle's entry: the factory the audio server calls, and the object graph it builds once.
#include <aspl/Driver.hpp>

#include <mutex>

#include "Loopback.h"

namespace {

// The factory's reference to the driver; the whole graph hangs from it. Released at exit.
std::shared_ptr<aspl::Driver> driver;
// Guards the first build. Not std::call_once: a build that fails must leave the way open for a
// later call to try again from the start.
std::mutex driverMutex;

constexpr UInt32 RATE = 48000;
constexpr UInt32 CH = 2;

// Two interleaved, packed, native-endian 32-bit floats per frame: what the tap takes for
// granted without asking.
aspl::StreamParameters streamParameters(aspl::Direction direction) {
  aspl::StreamParameters p;
  p.Direction = direction;
  p.StartingChannel = 1;
  FillOutASBDForLPCM(p.Format, RATE, CH, 32, 32, true, false);
  return p;
}

// Builds the graph into locals and publishes it only when complete, so a failure part-way
// leaves nothing behind.
void CreateDriver() {
  auto context = std::make_shared<aspl::Context>();

  aspl::DeviceParameters params;
  params.Name = "Quorvane Audio";
  params.Manufacturer = "Quorvane";
  params.DeviceUID = "co.quorvane.audio.device";
  params.ModelUID = "co.quorvane.audio.model";
  params.SampleRate = RATE;
  params.ChannelCount = CH;
  params.CanBeDefault = true;
  params.CanBeDefaultForSystemSounds = false;
  params.EnableMixing = true;

  auto device = std::make_shared<aspl::Device>(context, params);
  device->AddStreamWithControlsAsync(streamParameters(aspl::Direction::Output));
  device->AddStreamAsync(streamParameters(aspl::Direction::Input));

  // Streams and handler go in before the device is published, so the server never sees the
  // device without them.
  auto loopback = std::make_shared<aspl::Loopback>();
  device->SetControlHandler(std::static_pointer_cast<aspl::ControlRequestHandler>(loopback));
  device->SetIOHandler(std::static_pointer_cast<aspl::IORequestHandler>(loopback));

  auto plugin = std::make_shared<aspl::Plugin>(context);
  plugin->AddDevice(device);

  driver = std::make_shared<aspl::Driver>(context, plugin);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* QuorvaneAudioEntryPoint(
    CFAllocatorRef, CFUUIDRef requestedTypeUUID) {
  if (!CFEqual(requestedTypeUUID, kAudioServerPlugInTypeUUID)) return nullptr;
  try {
    std::lock_guard<std::mutex> hold(driverMutex);
    if (!driver) CreateDriver();
    return driver->GetReference();
  } catch (...) {
    return nullptr;
  }
}
