// Ours, not the platform's: the platform compares property addresses field by field wherever it
// needs to, and so would every caller here without this one routine.
#pragma once

#include "plugin/AudioHardwareBase.h"

// The same property: selector, scope and element all equal, wildcards taken literally.
inline bool sameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}
