// One stream of a device: its direction, its one format (physical and virtual alike) and the
// controls that process its audio.
#pragma once

#include <atomic>
#include <memory>

#include "aspl/MuteControl.hpp"
#include "aspl/Object.hpp"
#include "aspl/VolumeControl.hpp"

namespace aspl {

enum class Direction : UInt32 { Output = 0, Input = 1 };

struct StreamParameters {
  aspl::Direction Direction = aspl::Direction::Output;
  UInt32 StartingChannel = 1;
  // Interleaved, packed, native-endian 32-bit float stereo at 44100 Hz.
  AudioStreamBasicDescription Format = [] {
    AudioStreamBasicDescription f{};
    FillOutASBDForLPCM(f, 44100.0, 2, 32, 32, true, false);
    return f;
  }();
  UInt32 Latency = 0;
  bool IsActive = true;
  UInt32 TerminalType = kAudioStreamTerminalTypeLine;
};

class Stream : public Object {
 public:
  Stream(std::shared_ptr<Context> context, const StreamParameters& params);

  const StreamParameters& GetParameters() const { return params_; }
  Direction GetDirection() const { return params_.Direction; }
  AudioObjectPropertyScope GetScope() const {
    return params_.Direction == Direction::Input ? kAudioObjectPropertyScopeInput
                                                 : kAudioObjectPropertyScopeOutput;
  }
  const AudioStreamBasicDescription& GetFormat() const { return params_.Format; }
  bool GetIsActive() const { return active_.load(std::memory_order_relaxed); }

  // Attach before the stream takes part in IO, or under its device's IO lock: the IO cycle reads
  // these without a lock of its own.
  void AttachVolumeControl(std::shared_ptr<VolumeControl> control) { volume_ = std::move(control); }
  void AttachMuteControl(std::shared_ptr<MuteControl> control) { mute_ = std::move(control); }
  const std::shared_ptr<VolumeControl>& GetVolumeControl() const { return volume_; }
  const std::shared_ptr<MuteControl>& GetMuteControl() const { return mute_; }

  // What the controls would do to the audio: muted gives silence; otherwise each sample is
  // multiplied by the volume's scalar and clamped to -1..1. Real-time safe.
  void ApplyProcessing(Float32* frames, UInt32 frameCount, UInt32 channelCount) const;

 protected:
  [[nodiscard]] OSStatus GetProperty(const PropertyRequest& request,
                                     PropertyValue& value) const override;
  [[nodiscard]] OSStatus IsSettable(const AudioObjectPropertyAddress& address,
                                    bool& settable) const override;
  [[nodiscard]] OSStatus SetProperty(const PropertyRequest& request) override;

 private:
  StreamParameters params_;
  std::atomic<bool> active_;
  std::shared_ptr<VolumeControl> volume_;
  std::shared_ptr<MuteControl> mute_;
};

}  // namespace aspl
