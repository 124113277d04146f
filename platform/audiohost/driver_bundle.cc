// Hosting a driver bundle through the plug-in interface, the way the audio server does: find the
// factory its Info.plist names for the plug-in type, load the executable, ask the factory for a
// driver, initialise it with our host interface, then publish and drive its devices.

#include "audiohost/driver_bundle.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include <plist/plist.h>

#include "foundation/files.h"
#include "plugin/AudioServerPlugIn.h"
#include "plugin/HostTime.h"

namespace audiohost {

namespace {

// Loads a driver bundle into the daemon's process and presents the devices it publishes.
// loadDriverBundle checks the folder, readInfo finds the executable and the factory name, and
// Bundle::load turns these into an initialised driver, with one PlugInDevice for each published
// object id. PlugInDevice turns the daemon's property, client and IO calls into calls on the
// driver's interface table. In the other direction the driver calls functions in Host; notices and
// change requests are queued there under a mutex and wake_ is called, and takeNotices and
// performConfigurationChanges drain them later. startIO has to come before cycle, because it sets
// the tick rate that cycle uses.
const char* kPlugInTypeUUID = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

// Owns the parsed tree, so every early return in readInfo frees it. Nodes looked up in the tree
// are borrowed from it and must not be used after this goes out of scope.
struct Plist {
  plist_t root = nullptr;
  ~Plist() {
    if (root) plist_free(root);
  }
};

// Gives an empty string for a null node or one of another type, so lookups can be chained without
// checking each step. plist_get_string_val hands out an allocated copy, which is freed here.
std::string stringValue(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string out = value ? value : "";
  free(value);
  return out;
}

// The dictionary entry whose key equals key without regard to case (UUIDs are written both ways).
plist_t dictItemNoCase(plist_t dict, const std::string& key) {
  // Accepting null or a non-dictionary lets readInfo pass one lookup's result straight into the
  // next.
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  plist_t found = nullptr;
  for (;;) {
    char* k = nullptr;
    plist_t v = nullptr;
    plist_dict_next_item(dict, it, &k, &v);
    // libplist marks the end of the iteration with a null value. The value belongs to the
    // dictionary, while each key is a copy that must be freed on every path.
    if (!v) {
      free(k);
      break;
    }
    bool same = k && strcasecmp(k, key.c_str()) == 0;
    free(k);
    if (same) {
      found = v;
      break;
    }
  }
  free(it);
  return found;
}

// The factory function and executable an Info.plist names for the plug-in type.
bool readInfo(const std::string& bundle, std::string& executable, std::string& factory,
              std::string& error) {
  std::string path = bundle + "/Contents/Info.plist";
  foundation::FileContents file = foundation::readRegularFile(path, 16u << 20);
  if (file.status == foundation::ReadStatus::cannotOpen || file.status == foundation::ReadStatus::notRegular) {
    error = "cannot read " + path;
    return false;
  }
  // An empty file gets the same message as one for which the read did not succeed for a reason
  // other than those above.
  const std::string& data = file.text;
  if (!file || data.empty()) {
    error = path + " is empty or too large";
    return false;
  }
  Plist info;
  // The cast cannot cut the length short, since the read above was limited to 16 MiB.
  plist_from_memory(data.data(), uint32_t(data.size()), &info.root);
  if (!info.root || plist_get_node_type(info.root) != PLIST_DICT) {
    error = path + " is not a property list dictionary";
    return false;
  }
  plist_t types = dictItemNoCase(info.root, "CFPlugInTypes");
  plist_t factories = dictItemNoCase(info.root, "CFPlugInFactories");
  // This takes two steps: CFPlugInTypes maps the type to an array of factory ids, and
  // CFPlugInFactories maps such an id to a function name.
  plist_t list = dictItemNoCase(types, kPlugInTypeUUID);
  if (list && plist_get_node_type(list) == PLIST_ARRAY) {
    // The first id that leads to a function name wins. The loop stops as soon as factory is
    // filled, so the caller must pass it in empty.
    for (uint32_t i = 0; i < plist_array_get_size(list) && factory.empty(); ++i) {
      factory = stringValue(dictItemNoCase(factories, stringValue(plist_array_get_item(list, i))));
    }
  }
  if (factory.empty()) {
    error = path + " names no factory for the audio server plug-in type " + kPlugInTypeUUID;
    return false;
  }
  std::string name = stringValue(plist_dict_get_item(info.root, "CFBundleExecutable"));
  // Refusing a slash keeps the path directly inside the bundle's Contents/MacOS folder; a name
  // such as "../x" is rejected.
  if (name.empty() || name.find('/') != std::string::npos) {
    error = path + " names no executable (CFBundleExecutable)";
    return false;
  }
  executable = bundle + "/Contents/MacOS/" + name;
  return true;
}

struct Host;

// One device of the driver. It caches the first stream of each direction and the volume and mute
// controls, because the driver keeps those as separate objects with their own ids while the daemon
// addresses everything through the device.
class PlugInDevice final : public DriverDevice {
 public:
  // The uid is read once here and refresh leaves it alone, so the reference uid() returns keeps
  // its value for the object's life.
  PlugInDevice(AudioServerPlugInDriverRef driver, AudioObjectID id) : driver_(driver), id_(id) {
    getString({kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0}, uid_);
    refresh();
  }

  AudioObjectID objectID() const { return id_; }
  const std::string& uid() const override { return uid_; }

  // Streams and controls, read again whenever the driver says they changed.
  void refresh() {
    // Only the first stream in each direction is used. An id of 0 means the device has none, and
    // hasOutput and cycle test for that.
    input_ = firstStream(kAudioObjectPropertyScopeInput);
    output_ = firstStream(kAudioObjectPropertyScopeOutput);
    // Must follow the assignment of input_, which format reads. Without an input stream the format
    // is all zeros, so the count becomes 0.
    inputChannels_ = format(kAudioObjectPropertyScopeInput).mChannelsPerFrame;
    controls_.clear();
    std::vector<AudioObjectID> ids = objectList(id_, kAudioObjectPropertyControlList);
    // When the control list is missing or empty, the list of all owned objects is searched
    // instead. It can hold streams too, which the class checks below leave out.
    if (ids.empty()) ids = objectList(id_, kAudioObjectPropertyOwnedObjects);
    for (AudioObjectID c : ids) {
      uint32_t cls = 0, scope = 0, element = 0;
      // An object that cannot answer all three is skipped, so one odd object does not hide the
      // remaining controls.
      if (!read(c, kAudioObjectPropertyClass, cls) || !read(c, kAudioControlPropertyScope, scope) ||
          !read(c, kAudioControlPropertyElement, element)) {
        continue;
      }
      if (cls == kAudioVolumeControlClassID) {
        controls_.push_back({c, kAudioDevicePropertyVolumeScalar, scope, element});
      }
      if (cls == kAudioMuteControlClassID) {
        controls_.push_back({c, kAudioDevicePropertyMute, scope, element});
      }
    }
  }

  // A driver notice on one of our objects, as the device-level address clients listen to.
  bool translate(AudioObjectID object, const AudioObjectPropertyAddress& a,
                 AudioObjectPropertyAddress& out) {
    // A notice on the device itself passes with its address unchanged. If it says the streams or
    // controls changed, the cache is renewed first, so whoever handles the notice already sees the
    // new controls.
    if (object == id_) {
      if (a.mSelector == kAudioObjectPropertyOwnedObjects ||
          a.mSelector == kAudioObjectPropertyControlList ||
          a.mSelector == kAudioDevicePropertyStreams) {
        refresh();
      }
      out = {a.mSelector, a.mScope, a.mElement};
      return true;
    }
    for (const Control& c : controls_) {
      if (c.id != object) continue;
      // Scalar and decibel changes both become the volume scalar address. For example, a decibel
      // notice on an output volume control with element 0 comes out as the volume scalar selector,
      // output scope, element 0.
      bool level = a.mSelector == kAudioLevelControlPropertyScalarValue ||
                   a.mSelector == kAudioLevelControlPropertyDecibelValue;
      bool toggle = a.mSelector == kAudioBooleanControlPropertyValue;
      if ((c.selector == kAudioDevicePropertyVolumeScalar && level) ||
          (c.selector == kAudioDevicePropertyMute && toggle)) {
        out = {c.selector, c.scope, c.element};
        return true;
      }
    }
    // The object is not one of this device's known controls, or the property is not one passed on;
    // takeNotices then tries the next device.
    return false;
  }

  OSStatus getPropertySize(const AudioObjectPropertyAddress& a, UInt32& size) override {
    // Answered without asking the driver; the value itself is fetched with getString.
    if (isString(a.mSelector)) {
      size = sizeof(CFStringRef);
      return kAudioHardwareNoError;
    }
    if (a.mSelector == kAudioDevicePropertyVolumeScalar ||
        a.mSelector == kAudioDevicePropertyMute) {
      // Volume and mute exist only where a control matches the selector, scope and element; the
      // device object is not asked for them.
      if (!control(a)) return kAudioHardwareUnknownPropertyError;
      size = 4;
      return kAudioHardwareNoError;
    }
    // A selector outside the list is refused here even if the driver knows it.
    if (!passesThrough(a.mSelector)) return kAudioHardwareUnknownPropertyError;
    AudioObjectPropertyAddress pa{a.mSelector, a.mScope, a.mElement};
    UInt32 out = 0;
    OSStatus s = (*driver_)->GetPropertyDataSize(driver_, id_, 0, &pa, 0, nullptr, &out);
    if (s == kAudioHardwareNoError) size = out;
    return s;
  }

  OSStatus getProperty(const AudioObjectPropertyAddress& a, UInt32& size, void* data) override {
    // Strings go through getString.
    if (isString(a.mSelector)) return kAudioHardwareUnsupportedOperationError;
    AudioObjectID object = id_;
    AudioObjectPropertyAddress pa{a.mSelector, a.mScope, a.mElement};
    if (a.mSelector == kAudioDevicePropertyVolumeScalar ||
        a.mSelector == kAudioDevicePropertyMute) {
      const Control* c = control(a);
      if (!c) return kAudioHardwareUnknownPropertyError;
      // The request is redirected from the device to the control object. The control's own value
      // sits in global scope, element 0, whatever scope the caller gave; that scope has already
      // served to pick the control.
      object = c->id;
      pa = {a.mSelector == kAudioDevicePropertyVolumeScalar
                ? uint32_t(kAudioLevelControlPropertyScalarValue)
                : uint32_t(kAudioBooleanControlPropertyValue),
            kAudioObjectPropertyScopeGlobal, 0};
    } else if (!passesThrough(a.mSelector)) {
      return kAudioHardwareUnknownPropertyError;
    }
    UInt32 out = 0;
    OSStatus s = (*driver_)->GetPropertyData(driver_, object, 0, &pa, 0, nullptr, size, &out, data);
    // On entry size is the room in data, on success the bytes filled. The minimum keeps it within
    // the caller's buffer: with room for 4 and a driver reporting 8, size stays 4. On failure size
    // is left as it was.
    if (s == kAudioHardwareNoError) size = std::min<uint32_t>(out, size);
    return s;
  }

  OSStatus getString(const AudioObjectPropertyAddress& a, std::string& value) override {
    if (!isString(a.mSelector)) return kAudioHardwareUnknownPropertyError;
    AudioObjectPropertyAddress pa{a.mSelector, a.mScope, a.mElement};
    CFStringRef ref = nullptr;
    UInt32 out = 0;
    OSStatus s =
        (*driver_)->GetPropertyData(driver_, id_, 0, &pa, 0, nullptr, sizeof ref, &out, &ref);
    if (s != kAudioHardwareNoError) return s;
    // A success status alone is not enough: the driver must also have filled in a whole, non-null
    // reference before it is used.
    if (out != sizeof ref || !ref) return kAudioHardwareUnspecifiedError;
    // The text belongs to the string object, so it is copied into value before the release. The
    // reference came to us with the property and is ours to release.
    const char* text = CFStringGetCStringPtr(ref, kCFStringEncodingUTF8);
    value = text ? text : "";
    CFRelease(ref);
    return kAudioHardwareNoError;
  }

  OSStatus setProperty(const AudioObjectPropertyAddress& a, UInt32 size,
                       const void* data) override {
    AudioObjectID object = id_;
    AudioObjectPropertyAddress pa{a.mSelector, a.mScope, a.mElement};
    if (a.mSelector == kAudioDevicePropertyVolumeScalar ||
        a.mSelector == kAudioDevicePropertyMute) {
      const Control* c = control(a);
      if (!c) return kAudioHardwareUnknownPropertyError;
      // The volume is a 32-bit float and the mute value a 32-bit integer, so both take exactly 4
      // bytes.
      if (size != 4) return kAudioHardwareBadPropertySizeError;
      object = c->id;
      pa = {a.mSelector == kAudioDevicePropertyVolumeScalar
                ? uint32_t(kAudioLevelControlPropertyScalarValue)
                : uint32_t(kAudioBooleanControlPropertyValue),
            kAudioObjectPropertyScopeGlobal, 0};
    } else if (!passesThrough(a.mSelector)) {
      return kAudioHardwareUnknownPropertyError;
    }
    return (*driver_)->SetPropertyData(driver_, object, 0, &pa, 0, nullptr, size, data);
  }

  bool hasOutput() override { return output_ != 0; }
  uint32_t inputChannels() override { return inputChannels_; }

  AudioStreamBasicDescription format(AudioObjectPropertyScope scope) override {
    AudioStreamBasicDescription out{};
    // A scope other than input is treated as output. Without a stream in that direction the zeroed
    // description is returned.
    AudioObjectID stream = scope == kAudioObjectPropertyScopeInput ? input_ : output_;
    if (stream) read(stream, kAudioStreamPropertyVirtualFormat, out);
    return out;
  }

  Float64 nominalSampleRate() override {
    Float64 rate = 0;
    // 0 stands for a rate that could not be read; startIO then counts with 48000.
    return read(id_, kAudioDevicePropertyNominalSampleRate, rate) ? rate : 0;
  }

  UInt32 zeroTimeStampPeriod() override {
    UInt32 period = 0;
    return read(id_, kAudioDevicePropertyZeroTimeStampPeriod, period) ? period : 0;
  }

  OSStatus startIO(uint32_t clientID) override {
    // The device has to be running before it is asked for its zero time stamp, and a failed start
    // leaves the previous timing values untouched.
    OSStatus s = (*driver_)->StartIO(driver_, id_, clientID);
    if (s != kAudioHardwareNoError) return s;
    cycles_ = 0;
    Float64 rate = nominalSampleRate();
    // Host clock ticks in one frame at the nominal rate: a clock of 1,000,000,000 ticks per second
    // at 48000 Hz gives about 20833.33. It is worked out only here, so it stays fixed until the
    // next startIO.
    ticksPerFrame_ = AudioGetHostClockFrequency() / (rate > 0 ? rate : 48000.0);
    Float64 sample = 0;
    UInt64 host = 0, seed = 0;
    // If the driver gives no time stamp, or a host time of 0, the current time serves as the
    // anchor.
    if ((*driver_)->GetZeroTimeStamp(driver_, id_, clientID, &sample, &host, &seed) !=
            kAudioHardwareNoError ||
        host == 0) {
      host = AudioGetCurrentHostTime();
    }
    anchor_ = host;
    return kAudioHardwareNoError;
  }

  UInt64 ioAnchor() const override { return anchor_; }

  void stopIO(uint32_t clientID) override { (*driver_)->StopIO(driver_, id_, clientID); }

  void addClient(uint32_t clientID, int32_t pid) override {
    // Kept because removeClient receives only the client id, while the driver is told the process
    // id as well.
    pids_[clientID] = pid;
    // The 1 marks the client as having native byte order; no bundle id is passed.
    AudioServerPlugInClientInfo info{clientID, pid_t(pid), 1, nullptr};
    (*driver_)->AddDeviceClient(driver_, id_, &info);
  }

  void removeClient(uint32_t clientID) override {
    // The process id must be looked up before the entry is erased. An unknown client yields 0, and
    // the entry that lookup creates goes with the erase.
    AudioServerPlugInClientInfo info{clientID, pid_t(pids_[clientID]), 1, nullptr};
    pids_.erase(clientID);
    (*driver_)->RemoveDeviceClient(driver_, id_, &info);
  }

  void cycle(uint32_t clientID, const CycleTime& time, float* mix, float* input) override {
    Float64 zeroSample = 0;
    UInt64 zeroHost = 0, seed = 0;
    (*driver_)->GetZeroTimeStamp(driver_, id_, clientID, &zeroSample, &zeroHost, &seed);
    const double ticksPerFrame = ticksPerFrame_ / time.rateScalar;
    AudioServerPlugInIOCycleInfo info{};
    // The counter is copied before it is raised, so the first cycle after startIO is number 0.
    info.mIOCycleCounter = cycles_;
    info.mNominalIOBufferFrameSize = time.frames;
    auto stamp = [&](AudioTimeStamp& t, double offset) {
      t.mSampleTime = time.sampleTime + offset;
      // A negative offset becomes a huge unsigned number, but unsigned addition wraps round, so
      // the sum is still the earlier time. With offset -512 and 20833.33 ticks per frame, the
      // result is hostTime - 10666667.
      t.mHostTime = time.hostTime + UInt64(std::llround(offset * ticksPerFrame));
      t.mRateScalar = time.rateScalar;
      t.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
    };
    // Input is stamped one buffer before the current time and output one buffer after it. At
    // sample time 4800 with 512 frames, input is 4288 and output 5312.
    stamp(info.mCurrentTime, 0);
    stamp(info.mInputTime, -double(time.frames));
    stamp(info.mOutputTime, double(time.frames));
    info.mMainHostTicksPerFrame = ticksPerFrame_;
    info.mDeviceHostTicksPerFrame = ticksPerFrame;
    ++cycles_;

    if (input_ && input) {
      // run returns without touching the buffer when the driver declines an operation, so clearing
      // it first leaves silence instead of old samples. The caller's buffer must hold frames times
      // inputChannels_ floats, for example 1024 for 512 stereo frames.
      std::fill(input, input + size_t(time.frames) * inputChannels_, 0.0f);
      run(clientID, kAudioServerPlugInIOOperationReadInput, input_, info, input);
      run(clientID, kAudioServerPlugInIOOperationProcessInput, input_, info, input);
    }
    if (output_ && mix) {
      // Processing comes before writing and works on the same buffer, so the written mix includes
      // the driver's changes. The caller's mix may therefore differ after the call.
      run(clientID, kAudioServerPlugInIOOperationProcessMix, output_, info, mix);
      run(clientID, kAudioServerPlugInIOOperationWriteMix, output_, info, mix);
    }
  }

 private:
  // Links a control object to the device-level address it answers for; used both to redirect
  // requests and to translate notices.
  struct Control {
    AudioObjectID id;
    uint32_t selector;  // kAudioDevicePropertyVolumeScalar or kAudioDevicePropertyMute
    uint32_t scope;
    uint32_t element;
  };

  // These properties yield a CFStringRef, a pointer with meaning only in this process, so
  // getProperty refuses them and getString accepts nothing else.
  static bool isString(uint32_t selector) {
    return selector == kAudioDevicePropertyDeviceUID || selector == kAudioObjectPropertyName ||
           selector == kAudioObjectPropertyManufacturer || selector == kAudioDevicePropertyModelUID;
  }
  // Plain values only: a property that carries a reference could not cross to another process.
  static bool passesThrough(uint32_t selector) {
    // getPropertySize, getProperty and setProperty share this list, so a selector added here
    // becomes readable and is also passed on for writing.
    switch (selector) {
      case kAudioDevicePropertyStreams:
      case kAudioDevicePropertyDeviceIsAlive:
      case kAudioDevicePropertyDeviceIsRunning:
      case kAudioDevicePropertyDeviceCanBeDefaultDevice:
      case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      case kAudioDevicePropertyTransportType:
      case kAudioDevicePropertyNominalSampleRate:
      case kAudioDevicePropertyAvailableNominalSampleRates:
      case kAudioDevicePropertyLatency:
      case kAudioDevicePropertySafetyOffset:
      case kAudioDevicePropertyZeroTimeStampPeriod:
      case kAudioDevicePropertyClockIsStable:
      case kAudioDevicePropertyClockAlgorithm:
      case kAudioDevicePropertyClockDomain:
      case kAudioDevicePropertyIsHidden:
      case kAudioDevicePropertyPreferredChannelsForStereo:
      case kAudioObjectPropertyClass:
      case kAudioObjectPropertyBaseClass:
        return true;
      default:
        return false;
    }
  }

  // Scope and element must match exactly; there is no fallback to another element. The pointer
  // leads into controls_ and is good only until the next refresh.
  const Control* control(const AudioObjectPropertyAddress& a) const {
    for (const Control& c : controls_) {
      if (c.selector == a.mSelector && c.scope == a.mScope && c.element == a.mElement) return &c;
    }
    return nullptr;
  }

  template <typename T>
  bool read(AudioObjectID object, uint32_t selector, T& value) {
    AudioObjectPropertyAddress pa{selector, kAudioObjectPropertyScopeGlobal, 0};
    UInt32 out = 0;
    // An answer of another size counts as a failure, since value would not be a complete T.
    return (*driver_)->GetPropertyData(driver_, object, 0, &pa, 0, nullptr, sizeof value, &out,
                                       &value) == kAudioHardwareNoError &&
           out == sizeof value;
  }

  std::vector<AudioObjectID> objectList(AudioObjectID object, uint32_t selector,
                                        uint32_t scope = kAudioObjectPropertyScopeGlobal) {
    AudioObjectPropertyAddress pa{selector, scope, 0};
    UInt32 size = 0;
    // An empty list reports size 0 and ends here like a failure. The upper bound keeps a wrong
    // size from causing a large allocation; 4096 bytes are 1024 ids.
    if ((*driver_)->GetPropertyDataSize(driver_, object, 0, &pa, 0, nullptr, &size) !=
            kAudioHardwareNoError ||
        size < 4 || size > 4096) {
      return {};
    }
    std::vector<AudioObjectID> ids(size / 4);
    UInt32 out = 0;
    if ((*driver_)->GetPropertyData(driver_, object, 0, &pa, 0, nullptr, size, &out, ids.data()) !=
        kAudioHardwareNoError) {
      return {};
    }
    // The list may have shrunk between the two calls. If 12 bytes were announced and 8 delivered,
    // three ids are cut to two, so no zero filler is taken for an object.
    ids.resize(std::min<size_t>(ids.size(), out / 4));
    return ids;
  }

  AudioObjectID firstStream(uint32_t scope) {
    std::vector<AudioObjectID> ids = objectList(id_, kAudioDevicePropertyStreams, scope);
    return ids.empty() ? 0 : ids.front();
  }

  // Takes one operation through the driver's sequence: ask whether it does it, begin, do, end. An
  // operation that is declined or fails to begin is dropped silently, and its end is not called.
  void run(uint32_t clientID, uint32_t op, AudioObjectID stream,
           const AudioServerPlugInIOCycleInfo& info, float* buffer) {
    Boolean will = 0, inPlace = 1;
    if ((*driver_)->WillDoIOOperation(driver_, id_, clientID, op, &will, &inPlace) !=
            kAudioHardwareNoError ||
        !will) {
      return;
    }
    if ((*driver_)->BeginIOOperation(driver_, id_, clientID, op, info.mNominalIOBufferFrameSize,
                                     &info) != kAudioHardwareNoError) {
      return;
    }
    (*driver_)->DoIOOperation(driver_, id_, stream, clientID, op, info.mNominalIOBufferFrameSize,
                              &info, buffer, nullptr);
    (*driver_)->EndIOOperation(driver_, id_, clientID, op, info.mNominalIOBufferFrameSize, &info);
  }

  // Borrowed: Bundle holds the reference and releases it.
  AudioServerPlugInDriverRef driver_;
  AudioObjectID id_;
  std::string uid_;
  AudioObjectID input_ = 0, output_ = 0;
  std::vector<Control> controls_;
  std::map<uint32_t, int32_t> pids_;
  uint32_t inputChannels_ = 0;
  uint64_t cycles_ = 0;
  // Host time startIO took from the driver's zero time stamp, or the current time in its place.
  UInt64 anchor_ = 0;
  double ticksPerFrame_ = 0;
};

class Bundle;

// Our host interface; the driver hands its address back on every call.
struct Host {
  // Must stay the first member: the driver holds only the address of table, and self casts that
  // back to Host.
  AudioServerPlugInHostInterface table;
  Bundle* bundle;
};

// Holds the driver reference, the device objects and the queues the driver fills. The driver keeps
// the address of host_, so the object must not move or be copied once load has run.
class Bundle final : public DriverBundle {
 public:
  Bundle(std::function<void()> wake) : wake_(std::move(wake)) {
    // The table is complete before load hands it over, so the driver can already call back during
    // Initialize.
    host_.table.PropertiesChanged = &Bundle::propertiesChanged;
    host_.table.CopyFromStorage = &Bundle::copyFromStorage;
    host_.table.WriteToStorage = &Bundle::writeToStorage;
    host_.table.DeleteFromStorage = &Bundle::deleteFromStorage;
    host_.table.RequestDeviceConfigurationChange = &Bundle::requestConfigurationChange;
    host_.bundle = this;
  }

  ~Bundle() override {
    // The shared object stays loaded: its own static references may outlive this object.
    if (driver_) (*driver_)->Release(driver_);
    // Gives back the references storage_ holds. The driver is released first, so a storage call it
    // makes while shutting down still finds live values.
    for (auto& [key, value] : storage_) CFRelease(value);
  }

  bool load(const std::string& path, std::string& error) {
    std::string executable, factoryName;
    if (!readInfo(path, executable, factoryName, error)) return false;
    // RTLD_NOW makes an unresolved symbol fail here with a message instead of at a later call, and
    // RTLD_LOCAL keeps one driver's symbols from satisfying another's.
    void* handle = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      error = "cannot load " + executable + ": " + (why ? why : "unknown error");
      return false;
    }
    auto factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(handle, factoryName.c_str()));
    if (!factory) {
      error = executable + " has no factory named " + factoryName;
      return false;
    }
    void* made = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
    if (!made) {
      error = "factory " + factoryName + " returned no driver";
      return false;
    }
    auto unknown = static_cast<AudioServerPlugInDriverRef>(made);
    // The object is a pointer to a pointer to its function table, so both the table and the entry
    // needed next are checked before the call.
    if (!*unknown || !(*unknown)->QueryInterface) {
      error = "factory " + factoryName + " returned an object without an interface table";
      return false;
    }
    void* iface = nullptr;
    HRESULT hr = (*unknown)->QueryInterface(
        unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &iface);
    if (hr != S_OK || !iface) {
      error = "driver of " + path + " does not offer the driver interface";
      return false;
    }
    // QueryInterface returned a reference of its own, so the one from the factory can be given up.
    // From here on the destructor releases driver_, also when Initialize fails.
    driver_ = static_cast<AudioServerPlugInDriverRef>(iface);
    (*unknown)->Release(unknown);
    OSStatus s = (*driver_)->Initialize(driver_, &host_.table);
    if (s != kAudioHardwareNoError) {
      error = "driver of " + path + " failed to initialise (" + std::to_string(s) + ")";
      return false;
    }
    // The first list is read directly, so devices present from the start need no notice.
    readDevices();
    return true;
  }

  std::vector<DriverDevice*> devices() override {
    std::vector<DriverDevice*> out;
    for (auto& d : devices_) {
      // Devices that were dropped stay in the map but are left out here.
      if (d.second.live) out.push_back(d.second.device.get());
    }
    return out;
  }

  std::vector<DriverNotice> takeNotices() override {
    std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> raw;
    {
      // The lock covers only the swap. The code below calls the driver, which may send a notice on
      // this same thread, and propertiesChanged would then wait for a mutex already held.
      std::lock_guard lock(mutex_);
      raw.swap(notices_);
    }
    std::vector<DriverNotice> out;
    for (auto& [object, a] : raw) {
      if (object == kAudioObjectPlugInObject) {
        if (a.mSelector == kAudioPlugInPropertyDeviceList ||
            a.mSelector == kAudioObjectPropertyOwnedObjects) {
          // Read at once, so later notices in the same batch are matched against the new list and
          // those for dropped devices are ignored.
          readDevices();
          out.push_back({nullptr, {}});
        }
        continue;
      }
      for (auto& [id, entry] : devices_) {
        AudioObjectPropertyAddress device;
        // The first live device that recognises the object takes the notice; if none does, it is
        // dropped.
        if (entry.live && entry.device->translate(object, a, device)) {
          out.push_back({entry.device.get(), device});
          break;
        }
      }
    }
    return out;
  }

  void performConfigurationChanges() override {
    std::vector<Change> changes;
    {
      std::lock_guard lock(mutex_);
      // Taken out under the lock and performed without it, because the driver may call the host
      // again while it makes the change. A request made then waits for the next call.
      changes.swap(changes_);
    }
    for (const Change& c : changes) {
      (*driver_)->PerformDeviceConfigurationChange(driver_, c.device, c.action, c.info);
      auto it = devices_.find(c.device);
      // A change can alter streams, formats and controls, so the cached ones are read again. An id
      // not in the map is passed over.
      if (it != devices_.end()) it->second.device->refresh();
    }
  }

 private:
  struct Change {
    AudioObjectID device;
    UInt64 action;
    // The driver's own pointer, handed back to it unchanged and never read here.
    void* info;
  };
  struct Entry {
    std::unique_ptr<PlugInDevice> device;
    bool live = true;
  };

  // Devices a driver drops stay allocated, so a pointer the daemon still holds never dangles.
  void readDevices() {
    AudioObjectPropertyAddress pa{kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal,
                                  0};
    UInt32 size = 0, out = 0;
    std::vector<AudioObjectID> ids;
    // Any failure leaves ids empty, and then every device is marked as gone.
    if ((*driver_)->GetPropertyDataSize(driver_, kAudioObjectPlugInObject, 0, &pa, 0, nullptr,
                                        &size) == kAudioHardwareNoError &&
        size >= 4 && size <= 4096) {
      ids.resize(size / 4);
      if ((*driver_)->GetPropertyData(driver_, kAudioObjectPlugInObject, 0, &pa, 0, nullptr, size,
                                      &out, ids.data()) != kAudioHardwareNoError) {
        ids.clear();
      }
      ids.resize(std::min<size_t>(ids.size(), out / 4));
    }
    // All entries are marked gone and the listed ones revived. With 2 and 3 known and 3 and 4
    // listed, 2 goes dead, 3 stays and 4 is created. An id that returns later gets its former
    // object, and so the same pointer.
    for (auto& [id, entry] : devices_) entry.live = false;
    for (AudioObjectID id : ids) {
      auto it = devices_.find(id);
      if (it == devices_.end()) {
        devices_[id] = Entry{std::make_unique<PlugInDevice>(driver_, id), true};
      } else {
        it->second.live = true;
      }
    }
  }

  static Bundle* self(AudioServerPlugInHostRef host) {
    return reinterpret_cast<const Host*>(host)->bundle;
  }

  static OSStatus propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object,
                                    UInt32 count, const AudioObjectPropertyAddress* addresses) {
    Bundle* b = self(host);
    if (!b || (count && !addresses)) return kAudioHardwareIllegalOperationError;
    {
      std::lock_guard lock(b->mutex_);
      // Only queued here, since translating a notice can call the driver and uses device data the
      // mutex does not cover. The addresses are copied, so the driver's array need not outlive the
      // call.
      for (UInt32 i = 0; i < count; ++i) b->notices_.emplace_back(object, addresses[i]);
    }
    // Called after the lock is released, so a wake that leads straight to takeNotices does not
    // block on the mutex.
    b->wake_();
    return kAudioHardwareNoError;
  }

  static std::string key(CFStringRef k) {
    const char* text = k ? CFStringGetCStringPtr(k, kCFStringEncodingUTF8) : nullptr;
    return text ? text : "";
  }

  static OSStatus copyFromStorage(AudioServerPlugInHostRef host, CFStringRef k,
                                  CFPropertyListRef* out) {
    Bundle* b = self(host);
    if (!out) return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(b->mutex_);
    // The value is retained for the caller, who has to release it, and so it survives a later
    // delete. A missing key gives null and still counts as success.
    auto it = b->storage_.find(key(k));
    *out = it == b->storage_.end() ? nullptr : CFRetain(it->second);
    return kAudioHardwareNoError;
  }

  static OSStatus writeToStorage(AudioServerPlugInHostRef host, CFStringRef k,
                                 CFPropertyListRef data) {
    Bundle* b = self(host);
    if (!k || !data) return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(b->mutex_);
    CFTypeRef& slot = b->storage_[key(k)];
    CFRetain(data);
    CFRelease(slot);
    slot = data;
    return kAudioHardwareNoError;
  }

  static OSStatus deleteFromStorage(AudioServerPlugInHostRef host, CFStringRef k) {
    Bundle* b = self(host);
    std::lock_guard lock(b->mutex_);
    auto it = b->storage_.find(key(k));
    if (it != b->storage_.end()) {
      CFRelease(it->second);
      b->storage_.erase(it);
    }
    return kAudioHardwareNoError;
  }

  static OSStatus requestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                             UInt64 action, void* info) {
    Bundle* b = self(host);
    {
      std::lock_guard lock(b->mutex_);
      // The change is not performed inside the driver's call; it waits until
      // performConfigurationChanges runs, with the requests kept in order.
      b->changes_.push_back({device, action, info});
    }
    b->wake_();
    return kAudioHardwareNoError;
  }

  std::function<void()> wake_;
  Host host_{};
  AudioServerPlugInDriverRef driver_ = nullptr;
  // Not covered by the mutex: none of the host callbacks touches it, only the methods the daemon
  // calls.
  std::map<AudioObjectID, Entry> devices_;
  std::mutex mutex_;  // guards notices_, changes_ and storage_, which the driver reaches
  std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> notices_;
  std::vector<Change> changes_;
  std::map<std::string, CFTypeRef> storage_;
};

}  // namespace

bool driverBundlesIn(const std::string& dir, std::vector<std::string>& paths, std::string& error) {
  DIR* folder = opendir(dir.c_str());
  if (!folder) {
    error = "cannot read drivers folder " + dir;
    return false;
  }
  std::vector<std::string> found;
  while (dirent* e = readdir(folder)) {
    std::string name = e->d_name;
    // The length test asks for at least one character before the suffix, so an entry named just
    // ".driver" is left out.
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".driver") == 0) {
      found.push_back(dir + "/" + name);
    }
  }
  closedir(folder);
  // readdir gives no fixed order, so sorting makes the load order the same each time. Only the new
  // paths are sorted; whatever paths already holds stays in front.
  std::sort(found.begin(), found.end());
  paths.insert(paths.end(), found.begin(), found.end());
  return true;
}

std::unique_ptr<DriverBundle> loadDriverBundle(const std::string& path, std::function<void()> wake,
                                               std::string& error) {
  struct stat st;
  // stat follows symbolic links, so a link to a bundle folder is accepted.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = path + " is not a bundle folder";
    return nullptr;
  }
  auto bundle = std::make_unique<Bundle>(std::move(wake));
  // On failure the half-built bundle is destroyed here, which releases the driver if load had got
  // that far; error already holds the reason.
  if (!bundle->load(path, error)) return nullptr;
  return bundle;
}

}  // namespace audiohost
