// What the test drivers are made of: the device they publish, shaped as the loopback driver's,
// and their factory.
#pragma once

#include <memory>

#include "aspl/Driver.hpp"

namespace plughost::testing {

// Two channels of float at 48 kHz: an output stream with volume and mute, and an input stream.
inline std::shared_ptr<aspl::Device> makeTestDevice(const std::shared_ptr<aspl::Context>& context,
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

// What a test driver's factory returns: the reference of the driver make builds, once, for the
// plug-in type, and null for any other. Null too when the kit refuses; nothing is retried, since a
// test driver fails the same way each time.
template <std::shared_ptr<aspl::Driver> (*make)()>
void* testDriverReference(CFUUIDRef requestedTypeUUID) {
  if (!CFEqual(requestedTypeUUID, kAudioServerPlugInTypeUUID)) return nullptr;
  static const std::shared_ptr<aspl::Driver> driver = []() -> std::shared_ptr<aspl::Driver> {
    try {
      return make();
    } catch (...) {
      return nullptr;
    }
  }();
  return driver ? driver->GetReference() : nullptr;
}

}  // namespace plughost::testing
