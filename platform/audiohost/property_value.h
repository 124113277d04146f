// Writing a property's value into the caller's room, as every property read of the daemon does:
// the room's size in, the bytes written out, and kAudioHardwareBadPropertySizeError when a single
// value does not fit. A list is cut to the whole entries that fit.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "plugin/AudioHardwareBase.h"

namespace audiohost {

template <typename T>
[[nodiscard]] OSStatus putValue(const T& value, UInt32& size, void* data) {
  if (size < sizeof(T)) return kAudioHardwareBadPropertySizeError;
  memcpy(data, &value, sizeof(T));
  size = sizeof(T);
  return kAudioHardwareNoError;
}

[[nodiscard]] inline OSStatus putList(const std::vector<AudioObjectID>& ids, UInt32& size,
                                      void* data) {
  size_t n = std::min(ids.size(), size_t(size / sizeof(AudioObjectID)));
  if (n) memcpy(data, ids.data(), n * sizeof(AudioObjectID));
  size = UInt32(n * sizeof(AudioObjectID));
  return kAudioHardwareNoError;
}

}  // namespace audiohost
