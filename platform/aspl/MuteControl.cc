/*
 * Publishes a mute flag as a boolean control. A write from the server goes through SetProperty to
 * SetIsMuted, the same path that the driver's own code uses, so both store the flag and notify the
 * host.
 */
#include "aspl/MuteControl.hpp"

#include "aspl/ControlProperties.hpp"

namespace aspl {

MuteControl::MuteControl(std::shared_ptr<Context> context, const MuteControlParameters& params)
    : Object(std::move(context), kAudioMuteControlClassID, kAudioBooleanControlClassID),
      params_(params),
      muted_(params.InitialValue) {}

void MuteControl::SetIsMuted(bool muted) {
  muted_.store(muted, std::memory_order_relaxed);
  // Sent after the store, so a listener that reads back at once gets the new value. It is sent
  // even when the value did not change.
  NotifyPropertiesChanged({kAudioBooleanControlPropertyValue});
}

OSStatus MuteControl::GetProperty(const PropertyRequest& request, PropertyValue& value) const {
  if (GetCommonControlProperty(request.address.mSelector, params_.Scope, params_.Element, value)) {
    return kAudioHardwareNoError;
  }
  switch (request.address.mSelector) {
    case kAudioBooleanControlPropertyValue:
      // The value travels as a UInt32, not as a C++ bool.
      value.Set<UInt32>(GetIsMuted() ? 1 : 0);
      return kAudioHardwareNoError;
    default:
      return Object::GetProperty(request, value);
  }
}

OSStatus MuteControl::IsSettable(const AudioObjectPropertyAddress& address, bool& settable) const {
  if (address.mSelector == kAudioBooleanControlPropertyValue) {
    settable = true;
    return kAudioHardwareNoError;
  }
  return Object::IsSettable(address, settable);
}

OSStatus MuteControl::SetProperty(const PropertyRequest& request) {
  if (request.address.mSelector != kAudioBooleanControlPropertyValue)
    return Object::SetProperty(request);
  UInt32 in = 0;
  if (OSStatus s = ReadValue(request, in)) return s;
  // Any nonzero number mutes: writing 2 reads back as 1.
  SetIsMuted(in != 0);
  return kAudioHardwareNoError;
}

}  // namespace aspl
