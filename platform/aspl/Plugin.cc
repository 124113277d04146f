/*
 * Keeps the devices in two structures: a vector guarded by the mutex, used for listing and UID
 * lookup, and a table of atomic pointers that lookups by ID scan without a lock. AddDevice and
 * RemoveDevice change both under the mutex and notify after releasing it. Property requests are
 * answered from this state or passed on to Object.
 */
#include "aspl/Plugin.hpp"

#include <cstring>
#include <stdexcept>

namespace aspl {

Plugin::Plugin(std::shared_ptr<Context> context, const PluginParameters& params)
    : Object(std::move(context), kAudioPlugInClassID, kAudioObjectClassID,
             kAudioObjectPlugInObject),
      params_(params) {}

void Plugin::AddDevice(std::shared_ptr<Device> device) {
  if (!device) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& d : devices_)
      if (d == device) return;
    // Checked before anything changes, so a throw leaves the list, the table and the owner as they
    // were. Slots are not reused after a removal: adding and removing one device 64 times uses up
    // the table.
    if (used_ == kMaxDevices) throw std::length_error("aspl::Plugin: too many devices");
    devices_.push_back(device);
    device->SetOwnerID(GetID());
    // Published last: the release store pairs with the acquire loads in the lookups, so a reader
    // that sees the pointer also sees the owner set above.
    table_[used_++].store(device.get(), std::memory_order_release);
  }
  GetContext()->GetTracer().Message("plugin: added device %u", device->GetID());
  // Sent after the mutex is released, because reading the device list back takes it again and
  // std::mutex is not recursive.
  NotifyPropertiesChanged({kAudioPlugInPropertyDeviceList, kAudioObjectPropertyOwnedObjects});
}

void Plugin::RemoveDevice(const std::shared_ptr<Device>& device) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    bool found = false;
    for (auto it = devices_.begin(); it != devices_.end(); ++it)
      if (*it == device) {
        devices_.erase(it);
        found = true;
        break;
      }
    if (!found) return;
    // Clears the slot but leaves used_ alone, so the other devices keep their places while a
    // reader scans the table.
    for (size_t i = 0; i < used_; ++i)
      if (table_[i].load(std::memory_order_relaxed) == device.get())
        table_[i].store(nullptr, std::memory_order_release);
    device->SetOwnerID(kAudioObjectUnknown);
    retired_.push_back(device);
  }
  NotifyPropertiesChanged({kAudioPlugInPropertyDeviceList, kAudioObjectPropertyOwnedObjects});
}

std::vector<std::shared_ptr<Device>> Plugin::GetDevices() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return devices_;
}

Device* Plugin::FindDevice(AudioObjectID objectID) const {
  // Scans the whole table, since used_ is guarded by the mutex and cannot be read here. Unused and
  // cleared slots are both null.
  for (const auto& slot : table_) {
    Device* d = slot.load(std::memory_order_acquire);
    if (d && d->GetID() == objectID) return d;
  }
  return nullptr;
}

std::shared_ptr<Object> Plugin::FindObject(AudioObjectID objectID) {
  if (objectID == GetID()) return shared_from_this();
  // Through the table rather than a copy of the device list: a lookup runs for every property
  // request and must not allocate. Devices in the table are kept alive by the plug-in.
  for (const auto& slot : table_) {
    Device* d = slot.load(std::memory_order_acquire);
    if (!d) continue;
    if (auto found = d->FindObject(objectID)) return found;
  }
  return nullptr;
}

std::vector<AudioObjectID> Plugin::GetOwnedObjectIDs(AudioObjectPropertyScope) const {
  std::vector<AudioObjectID> ids;
  for (auto& d : GetDevices()) ids.push_back(d->GetID());
  return ids;
}

OSStatus Plugin::GetProperty(const PropertyRequest& request, PropertyValue& value) const {
  switch (request.address.mSelector) {
    case kAudioObjectPropertyManufacturer:
      value.SetString(params_.Manufacturer);
      return kAudioHardwareNoError;
    case kAudioPlugInPropertyResourceBundle:
      value.SetString(params_.ResourcePath);
      return kAudioHardwareNoError;
    case kAudioPlugInPropertyDeviceList:
      value.SetArray(GetOwnedObjectIDs(kAudioObjectPropertyScopeGlobal));
      return kAudioHardwareNoError;
    case kAudioPlugInPropertyBoxList:
    case kAudioPlugInPropertyClockDeviceList:
      // An empty array is a successful answer of size 0, unlike an unknown property.
      value.SetArray(std::vector<AudioObjectID>{});
      return kAudioHardwareNoError;
    case kAudioPlugInPropertyTranslateUIDToDevice:
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioPlugInPropertyTranslateUIDToClockDevice: {
      // The qualifier holds a CFStringRef; an unknown UID (or none) gives kAudioObjectUnknown.
      AudioObjectID found = kAudioObjectUnknown;
      std::string text;
      if (request.address.mSelector == kAudioPlugInPropertyTranslateUIDToDevice &&
          request.qualifier && request.qualifierSize >= sizeof(CFStringRef)) {
        CFStringRef uid;
        std::memcpy(&uid, request.qualifier, sizeof uid);
        // A null reference fails the conversion and leaves the answer at kAudioObjectUnknown.
        if (CopyText(uid, text)) {
          std::lock_guard<std::mutex> hold(mutex_);
          for (auto& d : devices_)
            if (d->GetParameters().DeviceUID == text) found = d->GetID();
        }
      }
      value.Set<AudioObjectID>(found);
      return kAudioHardwareNoError;
    }
    default:
      return Object::GetProperty(request, value);
  }
}

}  // namespace aspl
