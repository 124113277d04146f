// A mute control: a boolean control, starting unmuted.
#pragma once

#include <atomic>

#include "aspl/Object.hpp"

namespace aspl {

// The defaults place the control on the main element of the output scope.
struct MuteControlParameters {
  AudioObjectPropertyScope Scope = kAudioObjectPropertyScopeOutput;
  AudioObjectPropertyElement Element = kAudioObjectPropertyElementMain;
  bool InitialValue = false;
};

class MuteControl : public Object {
 public:
  // InitialValue only seeds the flag. GetParameters keeps returning it after later changes, so ask
  // GetIsMuted for the current state.
  MuteControl(std::shared_ptr<Context> context, const MuteControlParameters& params = {});

  const MuteControlParameters& GetParameters() const { return params_; }
  // Safe from any thread, including the IO cycle.
  bool GetIsMuted() const { return muted_.load(std::memory_order_relaxed); }
  // Besides storing the flag this calls the host and allocates, so unlike GetIsMuted it does not
  // belong in the IO cycle.
  void SetIsMuted(bool muted);

 protected:
  [[nodiscard]] OSStatus GetProperty(const PropertyRequest& request,
                                     PropertyValue& value) const override;
  [[nodiscard]] OSStatus IsSettable(const AudioObjectPropertyAddress& address,
                                    bool& settable) const override;
  [[nodiscard]] OSStatus SetProperty(const PropertyRequest& request) override;

 private:
  MuteControlParameters params_;
  // Relaxed access is enough because no other data is published through the flag.
  std::atomic<bool> muted_;
};

}  // namespace aspl
