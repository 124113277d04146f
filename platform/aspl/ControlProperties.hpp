// What every control of a device answers alike, whatever its kind: the scope and the element it
// stands for. Kept in one place so a volume and a mute control of the same device can never
// disagree on how they report where they sit.
#pragma once

#include "aspl/Object.hpp"

namespace aspl {

// Sets value and returns true when selector is one of the common control properties; false, with
// value untouched, for any other.
inline bool GetCommonControlProperty(AudioObjectPropertySelector selector,
                                     AudioObjectPropertyScope scope,
                                     AudioObjectPropertyElement element, PropertyValue& value) {
  switch (selector) {
    case kAudioControlPropertyScope:
      value.Set<AudioObjectPropertyScope>(scope);
      return true;
    case kAudioControlPropertyElement:
      value.Set<AudioObjectPropertyElement>(element);
      return true;
    default:
      return false;
  }
}

}  // namespace aspl
