// The properties a device publishes, answered by kind: what the device is, what state it is in,
// its clock, the objects it owns and its channels. Each kind answers only its own selectors, so
// a selector no kind knows falls through to the object's own properties.

#include <cstring>

#include "aspl/Device.hpp"

namespace aspl {

// The groups are tried from left to right and the first to return true ends the search, so a
// selector listed in two groups would be answered by the earlier one. The groups see just the
// selector, plus the scope for object lists; the element and the qualifier matter only once the
// request reaches the base class.
OSStatus Device::GetProperty(const PropertyRequest& request, PropertyValue& value) const {
  const AudioObjectPropertySelector selector = request.address.mSelector;
  if (GetIdentityProperty(selector, value) || GetStateProperty(selector, value) ||
      GetClockProperty(selector, value) ||
      GetObjectListProperty(selector, request.address.mScope, value) ||
      GetChannelProperty(selector, value)) {
    return kAudioHardwareNoError;
  }
  // The base class returns kAudioHardwareUnknownPropertyError for a selector it does not know
  // either, and HasProperty relies on that exact status to report the property as absent.
  return Object::GetProperty(request, value);
}

// As in the other groups, true means that value has been filled, and false means that it was left
// untouched for the next group to try.
bool Device::GetIdentityProperty(AudioObjectPropertySelector selector, PropertyValue& value) const {
  switch (selector) {
    case kAudioObjectPropertyName:
      value.SetString(params_.Name);
      return true;
    case kAudioObjectPropertyManufacturer:
      value.SetString(params_.Manufacturer);
      return true;
    case kAudioObjectPropertySerialNumber:
      value.SetString(params_.SerialNumber);
      return true;
    case kAudioObjectPropertyFirmwareVersion:
      value.SetString(params_.FirmwareVersion);
      return true;
    case kAudioDevicePropertyDeviceUID:
      value.SetString(params_.DeviceUID);
      return true;
    case kAudioDevicePropertyModelUID:
      value.SetString(params_.ModelUID);
      return true;
    case kAudioDevicePropertyConfigurationApplication:
      value.SetString(params_.ConfigurationApplicationBundleID);
      return true;
    case kAudioDevicePropertyIcon:
      // The selector is still answered, so the property exists and has the size of a reference,
      // but the URL in it is null.
      value.Set<CFURLRef>(nullptr);
      return true;
    case kAudioDevicePropertyTransportType:
      value.Set<UInt32>(kAudioDeviceTransportTypeVirtual);
      return true;
    case kAudioDevicePropertyRelatedDevices:
      // The list holds one entry, the device's own ID.
      value.SetArray(std::vector<AudioObjectID>{GetID()});
      return true;
    default:
      return false;
  }
}

bool Device::GetStateProperty(AudioObjectPropertySelector selector, PropertyValue& value) const {
  switch (selector) {
    case kAudioDevicePropertyDeviceIsAlive:
      // Alive and visible are constants here, not tracked state.
      value.Set<UInt32>(1);
      return true;
    case kAudioDevicePropertyIsHidden:
      value.Set<UInt32>(0);
      return true;
    case kAudioDevicePropertyDeviceIsRunning:
    case kAudioDevicePropertyDeviceIsRunningSomewhere:
      // One running state answers both selectors, so the two cannot disagree.
      value.Set<UInt32>(IsRunning() ? 1 : 0);
      return true;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
      value.Set<UInt32>(params_.CanBeDefault ? 1 : 0);
      return true;
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      value.Set<UInt32>(params_.CanBeDefaultForSystemSounds ? 1 : 0);
      return true;
    default:
      return false;
  }
}

bool Device::GetClockProperty(AudioObjectPropertySelector selector, PropertyValue& value) const {
  switch (selector) {
    case kAudioDevicePropertyClockDomain:
      value.Set<UInt32>(params_.ClockDomain);
      return true;
    case kAudioDevicePropertyLatency:
      value.Set<UInt32>(params_.Latency);
      return true;
    case kAudioDevicePropertySafetyOffset:
      value.Set<UInt32>(params_.SafetyOffset);
      return true;
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyActualSampleRate:
      // No rate is measured: the actual rate is reported as the nominal one.
      value.Set<Float64>(GetNominalSampleRate());
      return true;
    case kAudioDevicePropertyAvailableNominalSampleRates:
      // A single range whose minimum and maximum are both the current rate: at 48000 the answer is
      // {48000, 48000}.
      value.SetArray(
          std::vector<AudioValueRange>{{GetNominalSampleRate(), GetNominalSampleRate()}});
      return true;
    case kAudioDevicePropertyZeroTimeStampPeriod:
      value.Set<UInt32>(GetZeroTimeStampPeriod());
      return true;
    case kAudioDevicePropertyClockIsStable:
      value.Set<UInt32>(params_.ClockIsStable ? 1 : 0);
      return true;
    case kAudioDevicePropertyClockAlgorithm:
      value.Set<UInt32>(params_.ClockAlgorithm);
      return true;
    default:
      return false;
  }
}

bool Device::GetObjectListProperty(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope, PropertyValue& value) const {
  switch (selector) {
    case kAudioDevicePropertyStreams:
      // Streams are filtered by the requested scope, unlike the control list below, which ignores
      // it.
      value.SetArray(GetStreamIDs(scope));
      return true;
    case kAudioObjectPropertyControlList: {
      std::vector<AudioObjectID> ids;
      {
        // controls_ is read under objectsMutex_. The inner block releases the lock once the IDs
        // are copied, so the value is built without holding it.
        std::lock_guard<std::mutex> hold(objectsMutex_);
        for (auto& c : controls_) ids.push_back(c->GetID());
      }
      value.SetArray(ids);
      return true;
    }
    default:
      return false;
  }
}

bool Device::GetChannelProperty(AudioObjectPropertySelector selector, PropertyValue& value) const {
  switch (selector) {
    case kAudioDevicePropertyPreferredChannelsForStereo: {
      // Channel numbers start at 1. Two or more channels give {1, 2}; a mono device gives {1, 1},
      // which sends both sides to its only channel.
      UInt32 pair[2] = {1, params_.ChannelCount >= 2 ? 2u : 1u};
      value.SetBytes(pair, sizeof pair);
      return true;
    }
    case kAudioDevicePropertyPreferredChannelLayout: {
      const UInt32 n = params_.ChannelCount;
      // AudioChannelLayout ends in an array declared with one element, so sizeof would already
      // include a description. Counting from the array's offset gives the exact size: 12 bytes of
      // header and 20 for each description, or 52 for two channels.
      std::vector<unsigned char> bytes(offsetof(AudioChannelLayout, mChannelDescriptions) +
                                       n * sizeof(AudioChannelDescription));
      auto* layout = reinterpret_cast<AudioChannelLayout*>(bytes.data());
      // This tag tells the reader to take the layout from the descriptions; the bitmap is
      // therefore left at zero.
      layout->mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
      layout->mChannelBitmap = 0;
      layout->mNumberChannelDescriptions = n;
      for (UInt32 i = 0; i < n; ++i) {
        // Value-initialised so that the flags and coordinates are zero. The copy goes to a
        // computed byte offset, 12 + 20 = 32 for the second channel, instead of indexing past the
        // declared one-element array.
        AudioChannelDescription d{};
        d.mChannelLabel = i + 1;  // left, right, then the numbered labels
        std::memcpy(bytes.data() + offsetof(AudioChannelLayout, mChannelDescriptions) +
                        i * sizeof(AudioChannelDescription),
                    &d, sizeof d);
      }
      value.SetBytes(bytes.data(), bytes.size());
      return true;
    }
    default:
      return false;
  }
}

// Must name the same selectors that SetProperty handles, or the server would be told that a write
// is possible when it is not, or the reverse.
OSStatus Device::IsSettable(const AudioObjectPropertyAddress& address, bool& settable) const {
  if (address.mSelector == kAudioDevicePropertyNominalSampleRate) {
    settable = true;
    return kAudioHardwareNoError;
  }
  return Object::IsSettable(address, settable);
}

OSStatus Device::SetProperty(const PropertyRequest& request) {
  if (request.address.mSelector != kAudioDevicePropertyNominalSampleRate)
    return Object::SetProperty(request);
  Float64 rate = 0;
  // A nonzero status ends the write here, before the device's rate is touched.
  if (OSStatus s = ReadValue(request, rate)) return s;
  return SetNominalSampleRate(rate);
}

}  // namespace aspl
