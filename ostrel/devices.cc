// The device directory: thin synchronous reads and writes of audio object properties, and the
// choice of a real output other than the loopback device.
#include "tap.h"

namespace ostrel {

AudioObjectPropertyAddress addr(uint32_t selector, uint32_t scope, uint32_t element) {
  return {selector, scope, element};
}

std::optional<uint32_t> u32(AudioObjectID object, uint32_t selector, uint32_t scope) {
  uint32_t value = 0;
  uint32_t size = sizeof value;
  if (hw->getPropertyData(object, addr(selector, scope), size, &value) != 0) return std::nullopt;
  return value;
}

std::string str(AudioObjectID object, uint32_t selector) {
  std::string value;
  if (hw->getStringProperty(object, addr(selector), value) != 0) return {};
  return value;
}

std::string uid(AudioObjectID device) { return str(device, kAudioDevicePropertyDeviceUID); }
std::string name(AudioObjectID device) { return str(device, kAudioObjectPropertyName); }

std::vector<AudioObjectID> allDevices() {
  const AudioObjectPropertyAddress devices = addr(kAudioHardwarePropertyDevices);
  uint32_t size = 0;
  if (hw->getPropertyDataSize(sys, devices, size) != 0) return {};
  size_t count = size / sizeof(AudioObjectID);
  if (count == 0) return {};
  std::vector<AudioObjectID> ids(count, 0);
  uint32_t room = static_cast<uint32_t>(count * sizeof(AudioObjectID));
  if (hw->getPropertyData(sys, devices, room, ids.data()) != 0) return {};
  return ids;
}

bool audioSystemAnswers() {
  uint32_t size = 0;
  return hw->getPropertyDataSize(sys, addr(kAudioHardwarePropertyDevices), size) == 0;
}

std::optional<AudioObjectID> byUID(std::string_view deviceUID) {
  for (AudioObjectID device : allDevices()) {
    if (uid(device) == deviceUID) return device;
  }
  return std::nullopt;
}

bool isLoopback(AudioObjectID device) { return uid(device) == OUR_UID; }

bool hasOutput(AudioObjectID device) {
  uint32_t size = 0;
  return hw->getPropertyDataSize(device,
                                 addr(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput),
                                 size) == 0 &&
         size != 0;
}

bool alive(AudioObjectID device) {
  auto live = u32(device, kAudioDevicePropertyDeviceIsAlive);
  if (!live || *live == 0) return false;
  for (AudioObjectID d : allDevices()) {
    if (d == device) return true;
  }
  return false;
}

AudioObjectID defaultOutput() {
  return u32(sys, kAudioHardwarePropertyDefaultOutputDevice).value_or(kAudioObjectUnknown);
}

bool setDefaultOutput(AudioObjectID device) {
  return hw->setPropertyData(sys, addr(kAudioHardwarePropertyDefaultOutputDevice), sizeof device,
                             &device) == 0;
}

bool canBeDefaultOutput(AudioObjectID device) {
  if (!hasOutput(device)) return false;
  // A device that does not answer is given the benefit of the doubt.
  auto canBeDefault =
      u32(device, kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioObjectPropertyScopeOutput);
  return !canBeDefault || *canBeDefault != 0;
}

std::optional<AudioObjectID> fallbackOutput(std::optional<AudioObjectID> excluded) {
  // The device the user had, as the state file remembers it, wins over the scan below: it is
  // what the user chose. But only if it can play: one the default output cannot be moved to
  // would leave the user on the loopback device at the end. A device of our UID is passed over
  // whatever its ID: the loopback device that its host published again is still the loopback.
  if (auto remembered = readStateFile(); remembered && *remembered != OUR_UID) {
    if (auto device = byUID(*remembered);
        device && device != excluded && alive(*device) && canBeDefaultOutput(*device)) {
      return device;
    }
  }
  std::vector<AudioObjectID> candidates;
  for (AudioObjectID device : allDevices()) {
    if (device != excluded && !isLoopback(device) && canBeDefaultOutput(device)) {
      candidates.push_back(device);
    }
  }
  if (candidates.empty()) return std::nullopt;
  for (AudioObjectID device : candidates) {
    if (u32(device, kAudioDevicePropertyTransportType) == kAudioDeviceTransportTypeBuiltIn) {
      return device;
    }
  }
  return candidates.front();
}

}  // namespace ostrel
