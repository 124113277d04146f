/*
 * Holds the volume as one atomic scalar from 0 to 1 and computes the decibel and raw values from
 * it on demand, so the three cannot drift apart. Setting by decibels converts and then goes
 * through SetScalarValue, which clamps, stores and notifies. The property calls sit on top of
 * these methods and add two conversions that leave the stored volume alone.
 */
#include "aspl/VolumeControl.hpp"

#include <algorithm>
#include <cmath>

#include "aspl/ControlProperties.hpp"

namespace aspl {

VolumeControl::VolumeControl(std::shared_ptr<Context> context,
                             const VolumeControlParameters& params)
    : Object(std::move(context), kAudioVolumeControlClassID, kAudioLevelControlClassID),
      params_(params) {
  Float32 span = static_cast<Float32>(params_.MaxRawValue - params_.MinRawValue);
  // With the default raw range of 0 to 96, an initial 72 gives 72 / 96 = 0.75. An empty or
  // reversed range skips the division and starts at full volume.
  Float32 start = span > 0 ? (params_.InitialRawValue - params_.MinRawValue) / span : 1.0f;
  scalar_.store(std::clamp(start, 0.0f, 1.0f));
}

SInt32 VolumeControl::GetRawValue() const {
  Float32 span = static_cast<Float32>(params_.MaxRawValue - params_.MinRawValue);
  // Rounds to the nearest step: over 0 to 96, scalar 0.26 is 24.96 and gives 25, where a plain
  // cast would give 24.
  return params_.MinRawValue + static_cast<SInt32>(std::lround(GetScalarValue() * span));
}

Float32 VolumeControl::ScalarToDecibels(Float32 scalar) const {
  scalar = std::clamp(scalar, 0.0f, 1.0f);
  // With the default range, 0.5 gives -96 + 0.5 * 96 = -48 dB.
  return params_.MinDecibelValue + scalar * (params_.MaxDecibelValue - params_.MinDecibelValue);
}

Float32 VolumeControl::DecibelsToScalar(Float32 decibels) const {
  Float32 span = params_.MaxDecibelValue - params_.MinDecibelValue;
  // Must come before the clamp, which needs its lower bound not above the upper one, and before
  // the division by span.
  if (span <= 0) return 1.0f;
  decibels = std::clamp(decibels, params_.MinDecibelValue, params_.MaxDecibelValue);
  return (decibels - params_.MinDecibelValue) / span;
}

OSStatus VolumeControl::SetScalarValue(Float32 scalar) {
  if (!std::isfinite(scalar)) return kAudioHardwareIllegalOperationError;
  scalar_.store(std::clamp(scalar, 0.0f, 1.0f), std::memory_order_relaxed);
  // Both are announced because the decibel value is derived from the scalar.
  NotifyPropertiesChanged(
      {kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue});
  return kAudioHardwareNoError;
}

OSStatus VolumeControl::SetDecibelValue(Float32 decibels) {
  // Checked here too, since DecibelsToScalar would clamp an infinity into the range and hide it
  // from the check in SetScalarValue.
  if (!std::isfinite(decibels)) return kAudioHardwareIllegalOperationError;
  return SetScalarValue(DecibelsToScalar(decibels));
}

OSStatus VolumeControl::GetProperty(const PropertyRequest& request, PropertyValue& value) const {
  if (GetCommonControlProperty(request.address.mSelector, params_.Scope, params_.Element, value)) {
    return kAudioHardwareNoError;
  }
  Float32 in = 0;
  switch (request.address.mSelector) {
    case kAudioLevelControlPropertyScalarValue:
      value.Set<Float32>(GetScalarValue());
      return kAudioHardwareNoError;
    case kAudioLevelControlPropertyDecibelValue:
      value.Set<Float32>(GetDecibelValue());
      return kAudioHardwareNoError;
    case kAudioLevelControlPropertyDecibelRange:
      value.Set(AudioValueRange{params_.MinDecibelValue, params_.MaxDecibelValue});
      return kAudioHardwareNoError;
    // The conversions read their input from the caller's buffer and answer in place.
    case kAudioLevelControlPropertyConvertScalarToDecibels:
      // A size request has no data, so the conversion runs on 0 and just the size of its result
      // matters. With data present, ReadValue can fail only because the buffer is too short.
      if (request.data && ReadValue(request, in)) return kAudioHardwareBadPropertySizeError;
      value.Set<Float32>(ScalarToDecibels(in));
      return kAudioHardwareNoError;
    case kAudioLevelControlPropertyConvertDecibelsToScalar:
      if (request.data && ReadValue(request, in)) return kAudioHardwareBadPropertySizeError;
      value.Set<Float32>(DecibelsToScalar(in));
      return kAudioHardwareNoError;
    default:
      return Object::GetProperty(request, value);
  }
}

OSStatus VolumeControl::IsSettable(const AudioObjectPropertyAddress& address,
                                   bool& settable) const {
  if (address.mSelector == kAudioLevelControlPropertyScalarValue ||
      address.mSelector == kAudioLevelControlPropertyDecibelValue) {
    settable = true;
    return kAudioHardwareNoError;
  }
  return Object::IsSettable(address, settable);
}

OSStatus VolumeControl::SetProperty(const PropertyRequest& request) {
  Float32 in = 0;
  switch (request.address.mSelector) {
    case kAudioLevelControlPropertyScalarValue:
      if (OSStatus s = ReadValue(request, in)) return s;
      return SetScalarValue(in);
    case kAudioLevelControlPropertyDecibelValue:
      if (OSStatus s = ReadValue(request, in)) return s;
      return SetDecibelValue(in);
    default:
      return Object::SetProperty(request);
  }
}

}  // namespace aspl
