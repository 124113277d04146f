/*
 * Stands in for the audio server: finds the factory through the bundle's Info.plist, loads the
 * executable and asks the factory for the driver. Server::open() then initializes the driver with
 * a small host table and looks up the device, stream and control IDs that the other Server methods
 * are called with, so it has to succeed first. Property changes come back through the host table
 * into counters shared by the whole process.
 */
#include "bundle.h"

#include <dlfcn.h>
#include <plist/plist.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

namespace {

const std::string kBundle = QUORVANE_AUDIO_BUNDLE;
// Used as a dictionary key, so the plist has to spell it in exactly this form, capitals included.
const char* kTypeUUID = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

// Guards the counts, so a notification may arrive on another thread while a test reads them.
std::mutex notifiedMutex;
std::map<AudioObjectPropertySelector, int> notified;

// Counts by selector alone; the same property changing on two objects adds to one total.
OSStatus propertiesChanged(AudioServerPlugInHostRef, AudioObjectID, UInt32 count,
                           const AudioObjectPropertyAddress* addresses) {
  std::lock_guard<std::mutex> hold(notifiedMutex);
  for (UInt32 i = 0; i < count; ++i) ++notified[addresses[i].mSelector];
  return 0;
}

// Reports every key as absent, so no state saved by an earlier run can reach the driver.
OSStatus noStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef*) {
  return kAudioHardwareUnknownPropertyError;
}

// Static because the driver goes on notifying through it after Initialize returns. Only
// notification and reading from storage are provided; the null entries must not be called.
const AudioServerPlugInHostInterface host = {propertiesChanged, noStorage, nullptr, nullptr,
                                             nullptr};

// Gives an empty string for a missing node or one of another type. The library allocates the text,
// so it is copied and freed here; free accepts the null left when there was none.
std::string plistString(plist_t node) {
  char* s = nullptr;
  if (node && plist_get_node_type(node) == PLIST_STRING) plist_get_string_val(node, &s);
  std::string out = s ? s : "";
  free(s);
  return out;
}

// Returns null if the file is missing, empty or does not parse. Otherwise the caller owns the tree
// and must call plist_free.
plist_t readPlist() {
  std::ifstream in(kBundle + "/Contents/Info.plist", std::ios::binary);
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  if (!xml.empty()) plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  return root;
}

}  // namespace

int notificationsFor(AudioObjectPropertySelector selector) {
  std::lock_guard<std::mutex> hold(notifiedMutex);
  // A selector never seen before is inserted with a count of 0.
  return notified[selector];
}

std::string factoryNameFromPlist() {
  plist_t root = readPlist();
  if (!root) return "";
  std::string name;
  // The nodes looked up here belong to root, so name has to be copied out before the tree is
  // freed. The path goes from the type UUID to the first factory UUID listed for it, and from
  // there to the function name.
  plist_t types = plist_dict_get_item(root, "CFPlugInTypes");
  plist_t factories = plist_dict_get_item(root, "CFPlugInFactories");
  plist_t ids = types ? plist_dict_get_item(types, kTypeUUID) : nullptr;
  if (ids && factories && plist_array_get_size(ids) > 0)
    name = plistString(
        plist_dict_get_item(factories, plistString(plist_array_get_item(ids, 0)).c_str()));
  plist_free(root);
  return name;
}

void* bundleHandle() {
  // Loads once and keeps the result, a failed load included. The handle is never closed, so the
  // driver's code and statics stay in place for every test.
  static void* handle = [] {
    plist_t root = readPlist();
    std::string exe = root ? plistString(plist_dict_get_item(root, "CFBundleExecutable")) : "";
    if (root) plist_free(root);
    // RTLD_NOW makes an unresolved symbol fail the load here instead of at some later call;
    // RTLD_LOCAL keeps the bundle's symbols out of the global scope.
    return dlopen((kBundle + "/Contents/MacOS/" + exe).c_str(), RTLD_NOW | RTLD_LOCAL);
  }();
  return handle;
}

CFPlugInFactoryFunction bundleFactory() {
  void* handle = bundleHandle();
  // EXPECT, not ASSERT, because gtest's fatal checks work only in functions returning void; the
  // explicit return below does the stopping.
  EXPECT_NE(handle, nullptr) << dlerror();
  std::string name = factoryNameFromPlist();
  EXPECT_FALSE(name.empty());
  if (!handle || name.empty()) return nullptr;
  auto factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(handle, name.c_str()));
  EXPECT_NE(factory, nullptr);
  return factory;
}

bool Server::open() {
  CFPlugInFactoryFunction factory = bundleFactory();
  if (!factory) return false;
  ref = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, kAudioServerPlugInTypeUUID));
  if (!ref) return false;
  t = *ref;
  if (t->Initialize(ref, &host) != 0) return false;
  auto devices = ids(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList);
  // Exactly one device, and below it one stream per direction, so each stored ID is unambiguous.
  if (devices.size() != 1) return false;
  device = devices[0];
  auto outs = ids(device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
  auto ins = ids(device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
  if (outs.size() != 1 || ins.size() != 1) return false;
  output = outs[0];
  input = ins[0];
  for (AudioObjectID c : ids(device, kAudioObjectPropertyControlList)) {
    UInt32 cls = u32(c, kAudioObjectPropertyClass);
    if (cls == kAudioVolumeControlClassID) volume = c;
    if (cls == kAudioMuteControlClassID) mute = c;
  }
  // Object ID 0 stands for no object, so both controls must have been found.
  return volume && mute;
}

UInt32 Server::u32(AudioObjectID object, AudioObjectPropertySelector selector,
                   AudioObjectPropertyScope scope) const {
  // An unlikely starting value, so a failed read is not mistaken for a plausible answer such as 0
  // or 1.
  UInt32 v = 0xDEADBEEF;
  EXPECT_EQ(get(object, selector, v, scope), 0) << std::hex << selector;
  return v;
}

Float32 Server::f32(AudioObjectID object, AudioObjectPropertySelector selector) const {
  Float32 v = -1234;
  EXPECT_EQ(get(object, selector, v), 0) << std::hex << selector;
  return v;
}

Float64 Server::f64(AudioObjectID object, AudioObjectPropertySelector selector) const {
  Float64 v = -1234;
  EXPECT_EQ(get(object, selector, v), 0) << std::hex << selector;
  return v;
}

std::string Server::text(AudioObjectID object, AudioObjectPropertySelector selector) const {
  CFStringRef s = nullptr;
  EXPECT_EQ(get(object, selector, s), 0) << std::hex << selector;
  // CF may have no direct UTF-8 pointer to give, and the marker makes that visible. The pointer
  // refers to the string's own storage, so the text is copied before the release.
  const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
  std::string out = p ? p : "<null>";
  CFRelease(s);
  return out;
}

std::vector<AudioObjectID> Server::ids(AudioObjectID object, AudioObjectPropertySelector selector,
                                       AudioObjectPropertyScope scope) const {
  AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  // Asks for the size first, then the data, and trims to what was actually returned. An error
  // gives an empty list, which open() treats as a failure.
  if (t->GetPropertyDataSize(ref, object, 0, &a, 0, nullptr, &size) != 0) return {};
  std::vector<AudioObjectID> out(size / sizeof(AudioObjectID));
  UInt32 got = 0;
  if (t->GetPropertyData(ref, object, 0, &a, 0, nullptr, size, &got, out.data()) != 0) return {};
  out.resize(got / sizeof(AudioObjectID));
  return out;
}

OSStatus Server::io(UInt32 operation, AudioObjectID stream, Float64 sampleTime, void* frames,
                    UInt32 frameCount, UInt32 client) const {
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mNominalIOBufferFrameSize = frameCount;
  // Input and output carry the same time, so one helper serves both directions: a write and a read
  // at equal times meet in the same slots.
  cycle.mInputTime.mSampleTime = sampleTime;
  cycle.mOutputTime.mSampleTime = sampleTime;
  // The first nonzero status is returned at once, and the remaining steps of the operation are
  // skipped.
  if (OSStatus s = t->BeginIOOperation(ref, device, client, operation, frameCount, &cycle))
    return s;
  if (OSStatus s = t->DoIOOperation(ref, device, stream, client, operation, frameCount, &cycle,
                                    frames, nullptr))
    return s;
  return t->EndIOOperation(ref, device, client, operation, frameCount, &cycle);
}
