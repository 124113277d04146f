// The plug-in object (always object 1 of its driver): owns the devices and publishes them.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "aspl/Device.hpp"
#include "aspl/Object.hpp"

namespace aspl {

struct PluginParameters {
  std::string Manufacturer = "libASPL";
  std::string ResourcePath;
};

class Plugin : public Object {
 public:
  // Room for this many devices over the plug-in's life; AddDevice throws std::length_error
  // beyond it. The fixed table is what lets the IO cycle find a device without a lock.
  static constexpr size_t kMaxDevices = 64;

  Plugin(std::shared_ptr<Context> context, const PluginParameters& params = {});

  const PluginParameters& GetParameters() const { return params_; }

  // Publishes the device under this plug-in; the server is told if one is attached.
  void AddDevice(std::shared_ptr<Device> device);
  // Unpublishes it. The device is kept alive until the plug-in goes, since an IO cycle that
  // found it a moment earlier may still be running in it.
  void RemoveDevice(const std::shared_ptr<Device>& device);
  std::vector<std::shared_ptr<Device>> GetDevices() const;
  // Lock-free and allocation-free, for the IO cycle. Null if no published device has the ID.
  Device* FindDevice(AudioObjectID objectID) const;

  std::shared_ptr<Object> FindObject(AudioObjectID objectID) override;
  std::vector<AudioObjectID> GetOwnedObjectIDs(AudioObjectPropertyScope scope) const override;

 protected:
  [[nodiscard]] OSStatus GetProperty(const PropertyRequest& request,
                                     PropertyValue& value) const override;

 private:
  PluginParameters params_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Device>> devices_;
  std::vector<std::shared_ptr<Device>> retired_;
  size_t used_ = 0;  // table slots handed out so far
  std::array<std::atomic<Device*>, kMaxDevices> table_{};
};

}  // namespace aspl
