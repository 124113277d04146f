/*
 * Answers a stream's properties from parameters fixed at construction, apart from the active flag,
 * an atomic that SetProperty can change at run time. Audio takes a separate path through
 * ApplyProcessing, which reads the attached controls and alters the buffer in place. Selectors not
 * handled here go on to Object.
 */
#include "aspl/Stream.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace aspl {

Stream::Stream(std::shared_ptr<Context> context, const StreamParameters& params)
    : Object(std::move(context), kAudioStreamClassID, kAudioObjectClassID),
      params_(params),
      active_(params.IsActive) {}

void Stream::ApplyProcessing(Float32* frames, UInt32 frameCount, UInt32 channelCount) const {
  if (!frames) return;
  // Counts samples over all channels, so 512 stereo frames are 1024. The cast comes first so that
  // the product is not computed in 32 bits.
  size_t samples = static_cast<size_t>(frameCount) * channelCount;
  // Mute comes before volume, and a missing mute control counts as not muted.
  if (mute_ && mute_->GetIsMuted()) {
    std::memset(frames, 0, samples * sizeof(Float32));
    return;
  }
  // Without a volume control the samples stay as they are, not even clamped.
  if (!volume_) return;
  // Read once, so the whole buffer gets one gain even if another thread moves the volume
  // meanwhile.
  Float32 gain = volume_->GetScalarValue();
  for (size_t i = 0; i < samples; ++i) frames[i] = std::clamp(frames[i] * gain, -1.0f, 1.0f);
}

OSStatus Stream::GetProperty(const PropertyRequest& request, PropertyValue& value) const {
  switch (request.address.mSelector) {
    case kAudioStreamPropertyIsActive:
      value.Set<UInt32>(GetIsActive() ? 1 : 0);
      return kAudioHardwareNoError;
    case kAudioStreamPropertyDirection:
      value.Set<UInt32>(static_cast<UInt32>(params_.Direction));
      return kAudioHardwareNoError;
    case kAudioStreamPropertyTerminalType:
      value.Set<UInt32>(params_.TerminalType);
      return kAudioHardwareNoError;
    case kAudioStreamPropertyStartingChannel:
      value.Set<UInt32>(params_.StartingChannel);
      return kAudioHardwareNoError;
    case kAudioStreamPropertyLatency:
      value.Set<UInt32>(params_.Latency);
      return kAudioHardwareNoError;
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      value.Set(params_.Format);
      return kAudioHardwareNoError;
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: {
      // The lowest and highest rate are both the format's own, so the range offers a single rate:
      // 44100 to 44100 by default.
      AudioStreamRangedDescription ranged{params_.Format,
                                          {params_.Format.mSampleRate, params_.Format.mSampleRate}};
      value.SetArray(std::vector<AudioStreamRangedDescription>{ranged});
      return kAudioHardwareNoError;
    }
    default:
      return Object::GetProperty(request, value);
  }
}

OSStatus Stream::IsSettable(const AudioObjectPropertyAddress& address, bool& settable) const {
  switch (address.mSelector) {
    case kAudioStreamPropertyIsActive:
    // The formats count as settable because SetProperty accepts a request that restates the
    // current one.
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      settable = true;
      return kAudioHardwareNoError;
    default:
      return Object::IsSettable(address, settable);
  }
}

OSStatus Stream::SetProperty(const PropertyRequest& request) {
  switch (request.address.mSelector) {
    case kAudioStreamPropertyIsActive: {
      UInt32 in = 0;
      if (OSStatus s = ReadValue(request, in)) return s;
      // Any nonzero value means active. The notification follows even if the flag already had this
      // value.
      active_.store(in != 0, std::memory_order_relaxed);
      NotifyPropertiesChanged({kAudioStreamPropertyIsActive});
      return kAudioHardwareNoError;
    }
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat: {
      // The stream has one format; asking for it again is fine, anything else is not offered.
      AudioStreamBasicDescription in{};
      if (OSStatus s = ReadValue(request, in)) return s;
      const auto& f = params_.Format;
      // Compared field by field, leaving out mReserved, so what a caller has there does not
      // matter. Nothing is stored on a match, hence no notification.
      bool same =
          in.mSampleRate == f.mSampleRate && in.mFormatID == f.mFormatID &&
          in.mFormatFlags == f.mFormatFlags && in.mBytesPerPacket == f.mBytesPerPacket &&
          in.mFramesPerPacket == f.mFramesPerPacket && in.mBytesPerFrame == f.mBytesPerFrame &&
          in.mChannelsPerFrame == f.mChannelsPerFrame && in.mBitsPerChannel == f.mBitsPerChannel;
      return same ? kAudioHardwareNoError : kAudioDeviceUnsupportedFormatError;
    }
    default:
      return Object::SetProperty(request);
  }
}

}  // namespace aspl
