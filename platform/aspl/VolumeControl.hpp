// A volume control: a level control with a scalar value (0 to 1) and its decibel equivalent.
// The curve is linear in decibels: scalar 0 is the bottom of the decibel range, 1 the top, and
// the raw value runs over the raw range in step with the scalar.
#pragma once

#include <atomic>

#include "aspl/Object.hpp"

namespace aspl {

struct VolumeControlParameters {
  AudioObjectPropertyScope Scope = kAudioObjectPropertyScopeOutput;
  AudioObjectPropertyElement Element = kAudioObjectPropertyElementMain;
  SInt32 MinRawValue = 0;
  SInt32 MaxRawValue = 96;
  Float32 MinDecibelValue = -96.0f;
  Float32 MaxDecibelValue = 0.0f;
  SInt32 InitialRawValue = 96;
};

class VolumeControl : public Object {
 public:
  VolumeControl(std::shared_ptr<Context> context, const VolumeControlParameters& params = {});

  const VolumeControlParameters& GetParameters() const { return params_; }
  // Safe from any thread, including the IO cycle.
  Float32 GetScalarValue() const { return scalar_.load(std::memory_order_relaxed); }
  Float32 GetDecibelValue() const { return ScalarToDecibels(GetScalarValue()); }
  SInt32 GetRawValue() const;
  // Out-of-range values are clamped; non-finite values are refused.
  [[nodiscard]] OSStatus SetScalarValue(Float32 scalar);
  [[nodiscard]] OSStatus SetDecibelValue(Float32 decibels);

  Float32 ScalarToDecibels(Float32 scalar) const;
  Float32 DecibelsToScalar(Float32 decibels) const;

 protected:
  [[nodiscard]] OSStatus GetProperty(const PropertyRequest& request,
                                     PropertyValue& value) const override;
  [[nodiscard]] OSStatus IsSettable(const AudioObjectPropertyAddress& address,
                                    bool& settable) const override;
  [[nodiscard]] OSStatus SetProperty(const PropertyRequest& request) override;

 private:
  VolumeControlParameters params_;
  std::atomic<Float32> scalar_;
};

}  // namespace aspl
