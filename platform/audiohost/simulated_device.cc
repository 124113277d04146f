/*
 * Plays the part of an audio device that exists only as a SimulatedDevice record: properties are
 * answered from hw_, and changes to volume and mute are written back into it. Strings take a
 * separate path through getString, while getPropertySize tries that path first and then performs a
 * real read to learn the size. A set that alters volume or mute stores the new value before
 * calling changed_, so a listener that reads back at once sees it. Each cycle delivers silence as
 * input and ignores the output.
 */
#include "audiohost/simulated_device.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "audiohost/property_value.h"
#include "audiohost/protocol.h"

namespace audiohost {

namespace {

// Object ids of the streams of simulated hardware; only their number is ever asked.
constexpr uint32_t kStreamIDBase = 0x40000000u;

// Volume and mute exist only at output scope, element 0; a request at global scope or for a single
// channel gets the unknown property error.
bool isMainOutput(const AudioObjectPropertyAddress& a) {
  return a.mScope == kAudioObjectPropertyScopeOutput && a.mElement == 0;
}

}  // namespace

// changed is called without a check for an empty function, which would throw
// std::bad_function_call, so it must be callable.
SimulatedHardware::SimulatedHardware(SimulatedDevice hw, AudioObjectID id,
                                     std::function<void(const AudioObjectPropertyAddress&)> changed)
    : hw_(std::move(hw)), id_(id), changed_(std::move(changed)) {}

OSStatus SimulatedHardware::getPropertySize(const AudioObjectPropertyAddress& a, UInt32& size) {
  std::string s;
  // Strings go first because getProperty refuses them.
  if (getString(a, s) == kAudioHardwareNoError) {
    size = sizeof(void*);  // a string reference
    return kAudioHardwareNoError;
  }
  // The longest value here is a list of two 4-byte stream ids, 8 bytes, so 256 is ample.
  std::vector<char> room(256);
  size = UInt32(room.size());
  return getProperty(a, size, room.data());
}

OSStatus SimulatedHardware::getProperty(const AudioObjectPropertyAddress& a, UInt32& size,
                                        void* data) {
  switch (a.mSelector) {
    case kAudioDevicePropertyStreams: {
      std::vector<AudioObjectID> ids;
      // Any scope but input lists the output stream, and any but output the input stream, so
      // global scope gives both, output first. Device 5 with both directions has streams
      // 0x4000000A and 0x4000000B; doubling the id keeps devices from sharing one.
      if (a.mScope != kAudioObjectPropertyScopeInput && hw_.outputChannels) {
        ids.push_back(kStreamIDBase + id_ * 2);
      }
      if (a.mScope != kAudioObjectPropertyScopeOutput && hw_.inputChannels) {
        ids.push_back(kStreamIDBase + id_ * 2 + 1);
      }
      return putList(ids, size, data);
    }
    case kAudioDevicePropertyDeviceIsAlive:
      return putValue(uint32_t(1), size, data);
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
      // An unset optional means that the device lacks the property, which differs from having it
      // with value 0.
      if (!hw_.canBeDefault) return kAudioHardwareUnknownPropertyError;
      return putValue(*hw_.canBeDefault, size, data);
    case kAudioDevicePropertyTransportType:
      return putValue(hw_.transport, size, data);
    case kAudioDevicePropertyNominalSampleRate:
      return putValue(double(kRate), size, data);
    case kAudioDevicePropertyVolumeScalar:
      if (!isMainOutput(a) || !hw_.volume) return kAudioHardwareUnknownPropertyError;
      return putValue(*hw_.volume, size, data);
    case kAudioDevicePropertyMute:
      if (!isMainOutput(a) || !hw_.mute) return kAudioHardwareUnknownPropertyError;
      return putValue(uint32_t(*hw_.mute ? 1 : 0), size, data);
    case kAudioDevicePropertyDeviceUID:
    case kAudioObjectPropertyName:
      return kAudioHardwareUnsupportedOperationError;  // strings travel through getString
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus SimulatedHardware::getString(const AudioObjectPropertyAddress& a, std::string& value) {
  if (a.mSelector == kAudioDevicePropertyDeviceUID) {
    value = hw_.uid;
    return kAudioHardwareNoError;
  }
  if (a.mSelector == kAudioObjectPropertyName) {
    value = hw_.name;
    return kAudioHardwareNoError;
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus SimulatedHardware::setProperty(const AudioObjectPropertyAddress& a, UInt32 size,
                                        const void* data) {
  switch (a.mSelector) {
    case kAudioDevicePropertyVolumeScalar: {
      if (!isMainOutput(a) || !hw_.volume) return kAudioHardwareUnknownPropertyError;
      if (size != 4) return kAudioHardwareBadPropertySizeError;
      float v;
      memcpy(&v, data, 4);
      // NaN would pass through the clamp and never equal the stored volume, so every later set
      // would count as a change.
      if (!std::isfinite(v)) return kAudioHardwareIllegalOperationError;
      v = std::clamp(v, 0.0f, 1.0f);
      // Compared after clamping: setting 1.5 on a device already at 1.0 succeeds without a notice.
      if (v != *hw_.volume) {
        hw_.volume = v;
        changed_({kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0});
      }
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyMute: {
      if (!isMainOutput(a) || !hw_.mute) return kAudioHardwareUnknownPropertyError;
      if (size != 4) return kAudioHardwareBadPropertySizeError;
      uint32_t v;
      memcpy(&v, data, 4);
      // Any non-zero value means muted, so 2 on a muted device changes nothing, and reads give 1.
      if ((v != 0) != *hw_.mute) {
        hw_.mute = v != 0;
        changed_({kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0});
      }
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyNominalSampleRate: {
      if (size != 8) return kAudioHardwareBadPropertySizeError;
      double rate;
      memcpy(&rate, data, 8);
      // The rate is fixed: asking for the current one succeeds with nothing stored or announced.
      return rate == double(kRate) ? kAudioHardwareNoError
                                   : kAudioHardwareUnsupportedOperationError;
    }
    case kAudioDevicePropertyDeviceUID:
    case kAudioObjectPropertyName:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyTransportType:
      // Known but read-only properties get a different error from unknown ones.
      return kAudioHardwareIllegalOperationError;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

AudioStreamBasicDescription SimulatedHardware::format(AudioObjectPropertyScope scope) {
  uint32_t channels =
      scope == kAudioObjectPropertyScopeInput ? hw_.inputChannels : hw_.outputChannels;
  // A direction without channels yields an all-zero format.
  if (channels == 0) return {};
  AudioStreamBasicDescription f{};
  // Packed native-endian 32-bit floats, interleaved: two channels make 8 bytes per frame.
  FillOutASBDForLPCM(f, kRate, channels, 32, 32, true, false);
  return f;
}

Float64 SimulatedHardware::nominalSampleRate() { return kRate; }
UInt32 SimulatedHardware::zeroTimeStampPeriod() { return kCycleFrames; }

// The input buffer must hold frames times inputChannels floats; with no input channels nothing is
// written.
void SimulatedHardware::cycle(uint32_t, const driverhost::CycleTime& time, float*, float* input) {
  std::fill(input, input + size_t(time.frames) * hw_.inputChannels, 0.0f);
}

}  // namespace audiohost
