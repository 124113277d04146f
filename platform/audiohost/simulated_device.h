// Simulated hardware (speakers, headphones, a USB headset, a microphone) as the daemon serves it:
// the same device interface a driver's devices offer, so the daemon holds one kind of device.
// Its clock runs while it is plugged, whether or not anyone plays: its IO never fails to start,
// it plays nothing anywhere and hears silence.
//
// Threads: the daemon's thread only.
#pragma once

#include <functional>

#include "audiohost/device_file.h"
#include "driverhost/driver_bundle.h"

namespace audiohost {

class SimulatedHardware final : public driverhost::DriverDevice {
 public:
  // changed is told of every change a property set makes (volume, mute). id is the device's
  // object id, which numbers its streams.
  SimulatedHardware(SimulatedDevice hw, AudioObjectID id,
                    std::function<void(const AudioObjectPropertyAddress&)> changed);

  const std::string& uid() const override { return hw_.uid; }
  [[nodiscard]] OSStatus getPropertySize(const AudioObjectPropertyAddress& address,
                                         UInt32& size) override;
  [[nodiscard]] OSStatus getProperty(const AudioObjectPropertyAddress& address, UInt32& size,
                                     void* data) override;
  [[nodiscard]] OSStatus getString(const AudioObjectPropertyAddress& address,
                                   std::string& value) override;
  [[nodiscard]] OSStatus setProperty(const AudioObjectPropertyAddress& address, UInt32 size,
                                     const void* data) override;

  bool hasOutput() override { return hw_.outputChannels > 0; }
  uint32_t inputChannels() override { return hw_.inputChannels; }
  AudioStreamBasicDescription format(AudioObjectPropertyScope scope) override;
  Float64 nominalSampleRate() override;
  UInt32 zeroTimeStampPeriod() override;

  [[nodiscard]] OSStatus startIO(uint32_t) override { return kAudioHardwareNoError; }
  void stopIO(uint32_t) override {}
  UInt64 ioAnchor() const override { return 0; }
  void addClient(uint32_t, int32_t) override {}
  void removeClient(uint32_t) override {}
  void cycle(uint32_t clientID, const driverhost::CycleTime& time, float* mix,
             float* input) override;

 private:
  SimulatedDevice hw_;
  AudioObjectID id_;
  std::function<void(const AudioObjectPropertyAddress&)> changed_;
};

}  // namespace audiohost
