// What the daemon needs of a loaded driver bundle and of the devices it publishes. The daemon's
// own thread is the only caller; a driver's notices may come from any thread and are queued.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audiohost/protocol.h"

namespace audiohost {

class DriverDevice {
 public:
  virtual ~DriverDevice() = default;
  virtual const std::string& uid() const = 0;
  virtual Status getPropertySize(const Address& address, uint32_t& size) = 0;
  virtual Status getProperty(const Address& address, uint32_t& size, void* data) = 0;
  virtual Status getString(const Address& address, std::string& value) = 0;
  virtual Status setProperty(const Address& address, uint32_t size, const void* data) = 0;
  virtual bool hasOutput() = 0;
  virtual uint32_t inputChannels() = 0;

  // Starts the device's IO for its first client and stops it after its last; clientID is the
  // daemon's id of that client.
  virtual Status startIO(uint32_t clientID) = 0;
  virtual void stopIO(uint32_t clientID) = 0;
  // Tells the driver a client process began or ended using the device.
  virtual void addClient(uint32_t clientID, int32_t pid) = 0;
  virtual void removeClient(uint32_t clientID) = 0;

  // One IO cycle of kCycleFrames frames while IO runs: fills input (kBusChannels interleaved)
  // from the device's input and hands mix, the sum of everything played into the device, to its
  // output. clientID names the client the cycle runs for.
  virtual void cycle(uint32_t clientID, float* mix, float* input) = 0;
};

struct DriverNotice {
  DriverDevice* device = nullptr;  // null: the driver's device list changed
  Address address;
};

class DriverBundle {
 public:
  virtual ~DriverBundle() = default;
  // The devices the driver publishes now, in its order. Valid until the next notice of a device
  // list change has been taken.
  virtual std::vector<DriverDevice*> devices() = 0;
  // Notices queued since the last call, in order, with device-level addresses ('volm' and 'mute'
  // in output scope for changes of the volume and mute controls).
  virtual std::vector<DriverNotice> takeNotices() = 0;
  // Runs configuration changes the driver asked for; between cycles, on the daemon's thread.
  virtual void performConfigurationChanges() = 0;
};

// Loads the bundle at path (a folder ending in .driver): its Info.plist names the factory for the
// audio server plug-in type; the factory's driver is initialised with a host interface. wake is
// called from any thread when notices or configuration changes wait. Null with a message on error.
std::unique_ptr<DriverBundle> loadDriverBundle(const std::string& path, std::function<void()> wake,
                                               std::string& error);

}  // namespace audiohost
