// Loads the built driver bundle the way the audio server does, and wraps the interface table in
// a few helpers so tests read as property and IO calls.
#pragma once

#include <string>
#include <vector>

#include "plugin/AudioServerPlugIn.h"

// The factory named in the bundle's Info.plist for the plug-in type, from the bundle's
// executable; fails the calling test (and returns null) if any step does not work.
CFPlugInFactoryFunction bundleFactory();
// The Info.plist's factory name for the plug-in type, or "" if it names none.
std::string factoryNameFromPlist();
// The loaded bundle's handle.
void* bundleHandle();

// A driver as the server holds it: the reference and the objects found through properties.
struct Server {
  AudioServerPlugInDriverRef ref = nullptr;
  AudioServerPlugInDriverInterface* t = nullptr;
  AudioObjectID device = 0, output = 0, input = 0, volume = 0, mute = 0;

  // Factory, Initialize with a host that counts notifications, and discovery of the objects.
  bool open();

  UInt32 u32(AudioObjectID object, AudioObjectPropertySelector selector,
             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;
  Float32 f32(AudioObjectID object, AudioObjectPropertySelector selector) const;
  Float64 f64(AudioObjectID object, AudioObjectPropertySelector selector) const;
  std::string text(AudioObjectID object, AudioObjectPropertySelector selector) const;
  std::vector<AudioObjectID> ids(
      AudioObjectID object, AudioObjectPropertySelector selector,
      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;
  template <typename T>
  OSStatus get(AudioObjectID object, AudioObjectPropertySelector selector, T& out,
               AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const {
    AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    return t->GetPropertyData(ref, object, 0, &a, 0, nullptr, sizeof(T), &size, &out);
  }
  template <typename T>
  OSStatus set(AudioObjectID object, AudioObjectPropertySelector selector, const T& value) const {
    AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal,
                                 kAudioObjectPropertyElementMain};
    return t->SetPropertyData(ref, object, 0, &a, 0, nullptr, sizeof(T), &value);
  }

  // One IO operation on a stream, at the given device sample time (the input time for input
  // operations, the output time for output ones).
  OSStatus io(UInt32 operation, AudioObjectID stream, Float64 sampleTime, void* frames,
              UInt32 frameCount, UInt32 client = 1) const;
};

// Notifications the test host received, by selector.
int notificationsFor(AudioObjectPropertySelector selector);
