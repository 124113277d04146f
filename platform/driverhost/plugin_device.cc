// A driver's device driven through the plug-in interface: device-level properties, with volume
// and mute answered from the device's controls, and IO cycles run as the real server runs them.

#include "driverhost/plugin_device.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "plugin/HostTime.h"

namespace driverhost {

namespace {

// Caches what the driver says of one device: its UID, the first stream each way, the input channel
// count and the controls. cycle reads the stream ids and the channel count without a lock, so
// refresh must not overlap it. Property calls use only controls_ and the selector lists to decide
// what may reach the driver.
class Device final : public PlugInDevice {
 public:
  Device(AudioServerPlugInDriverRef driver, AudioObjectID id) : driver_(driver), id_(id) {
    // Asked once, at construction; uid_ stays empty if the driver answers with an error.
    getString({kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0}, uid_);
    refresh();
  }

  const std::string& uid() const override { return uid_; }

  void refresh() override {
    // The streams have to be found before the channel count, because format() asks the stream that
    // input_ names.
    input_ = firstStream(kAudioObjectPropertyScopeInput);
    output_ = firstStream(kAudioObjectPropertyScopeOutput);
    inputChannels_ = format(kAudioObjectPropertyScopeInput).mChannelsPerFrame;
    readControls();
  }

  // The controls alone: what the host thread's property calls reach, never a cycle.
  void readControls() {
    controls_.clear();
    std::vector<AudioObjectID> ids = objectList(id_, kAudioObjectPropertyControlList);
    // The owned objects stand in when the control list is empty or can't be read. They may include
    // streams and other objects, which the class tests below leave out.
    if (ids.empty()) ids = objectList(id_, kAudioObjectPropertyOwnedObjects);
    for (AudioObjectID c : ids) {
      uint32_t cls = 0, scope = 0, element = 0;
      // An object that fails to answer any of the three is skipped, since control() needs its
      // scope and element to match an address.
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
                 AudioObjectPropertyAddress& out) override {
    if (object == id_) {
      if (a.mSelector == kAudioObjectPropertyOwnedObjects ||
          a.mSelector == kAudioObjectPropertyControlList ||
          a.mSelector == kAudioDevicePropertyStreams) {
        // Not refresh(): notices may be taken while a cycle runs, and the cycle uses input_,
        // output_ and inputChannels_ but never controls_.
        readControls();
      }
      out = {a.mSelector, a.mScope, a.mElement};
      return true;
    }
    for (const Control& c : controls_) {
      if (c.id != object) continue;
      // Scalar and decibel are two views of one level, so a change to either is reported as a
      // change of the volume scalar.
      bool level = a.mSelector == kAudioLevelControlPropertyScalarValue ||
                   a.mSelector == kAudioLevelControlPropertyDecibelValue;
      bool toggle = a.mSelector == kAudioBooleanControlPropertyValue;
      if ((c.selector == kAudioDevicePropertyVolumeScalar && level) ||
          (c.selector == kAudioDevicePropertyMute && toggle)) {
        // Scope and element come from the control, not from the notice. A level change on a
        // control in output scope at element 0 becomes the device's volume scalar in output scope
        // at element 0.
        out = {c.selector, c.scope, c.element};
        return true;
      }
    }
    return false;
  }

  // Strings and controls are answered without asking the driver: the size of a reference, or 4
  // bytes if a control exists at that very address. Other selectors must be on the passesThrough
  // list, and size is written only on success.
  OSStatus getPropertySize(const AudioObjectPropertyAddress& a, UInt32& size) override {
    if (isString(a.mSelector)) {
      size = sizeof(CFStringRef);
      return kAudioHardwareNoError;
    }
    if (a.mSelector == kAudioDevicePropertyVolumeScalar ||
        a.mSelector == kAudioDevicePropertyMute) {
      if (!control(a)) return kAudioHardwareUnknownPropertyError;
      size = 4;
      return kAudioHardwareNoError;
    }
    if (!passesThrough(a.mSelector)) return kAudioHardwareUnknownPropertyError;
    AudioObjectPropertyAddress pa{a.mSelector, a.mScope, a.mElement};
    UInt32 out = 0;
    OSStatus s = (*driver_)->GetPropertyDataSize(driver_, id_, 0, &pa, 0, nullptr, &out);
    if (s == kAudioHardwareNoError) size = out;
    return s;
  }

  // On entry size is the room in data, on success the number of bytes the caller may read; on an
  // error it is left as it was.
  OSStatus getProperty(const AudioObjectPropertyAddress& a, UInt32& size, void* data) override {
    // Strings go through getString.
    if (isString(a.mSelector)) return kAudioHardwareUnsupportedOperationError;
    AudioObjectID object;
    AudioObjectPropertyAddress pa;
    if (!target(a, object, pa)) return kAudioHardwareUnknownPropertyError;
    UInt32 out = 0;
    OSStatus s = (*driver_)->GetPropertyData(driver_, object, 0, &pa, 0, nullptr, size, &out, data);
    // The reported length is capped at the caller's room, so room for 8 bytes and a reported 16
    // give 8.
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
    // A success without exactly one reference is treated as an error, so null never reaches the
    // conversion.
    if (out != sizeof ref || !ref) return kAudioHardwareUnspecifiedError;
    const char* text = CFStringGetCStringPtr(ref, kCFStringEncodingUTF8);
    value = text ? text : "";
    // The driver hands over a reference with a string property, so it is released once the text
    // has been copied.
    CFRelease(ref);
    return kAudioHardwareNoError;
  }

  OSStatus setProperty(const AudioObjectPropertyAddress& a, UInt32 size,
                       const void* data) override {
    AudioObjectID object;
    AudioObjectPropertyAddress pa;
    if (!target(a, object, pa)) return kAudioHardwareUnknownPropertyError;
    // An object other than the device itself is a volume or mute control, whose value takes 4
    // bytes. Sizes for the device's own properties are left for the driver to judge.
    if (object != id_ && size != 4) return kAudioHardwareBadPropertySizeError;
    return (*driver_)->SetPropertyData(driver_, object, 0, &pa, 0, nullptr, size, data);
  }

  bool hasOutput() override { return output_ != 0; }
  uint32_t inputChannels() override { return inputChannels_; }

  AudioStreamBasicDescription format(AudioObjectPropertyScope scope) override {
    AudioStreamBasicDescription out{};
    // A scope other than input selects the output stream. With no stream that way the format stays
    // zeroed, which is how refresh arrives at 0 input channels.
    AudioObjectID stream = scope == kAudioObjectPropertyScopeInput ? input_ : output_;
    if (stream) read(stream, kAudioStreamPropertyVirtualFormat, out);
    return out;
  }

  Float64 nominalSampleRate() override {
    Float64 rate = 0;
    return read(id_, kAudioDevicePropertyNominalSampleRate, rate) ? rate : 0;
  }

  UInt32 zeroTimeStampPeriod() override {
    UInt32 period = 0;
    return read(id_, kAudioDevicePropertyZeroTimeStampPeriod, period) ? period : 0;
  }

  OSStatus startIO(uint32_t clientID) override {
    // The driver starts first because its time stamp is asked for next. If it refuses, the values
    // of an earlier start stay untouched.
    OSStatus s = (*driver_)->StartIO(driver_, id_, clientID);
    if (s != kAudioHardwareNoError) return s;
    cycles_ = 0;
    Float64 rate = nominalSampleRate();
    // Host ticks per frame at the nominal rate: a clock of 24000000 ticks a second at 48000 Hz
    // gives 500. An unknown rate counts as 48000, which also keeps zero out of the division.
    ticksPerFrame_ = AudioGetHostClockFrequency() / (rate > 0 ? rate : 48000.0);
    Float64 sample = 0;
    UInt64 host = 0, seed = 0;
    if ((*driver_)->GetZeroTimeStamp(driver_, id_, clientID, &sample, &host, &seed) !=
            kAudioHardwareNoError ||
        host == 0) {
      host = AudioGetCurrentHostTime();
    }
    anchor_ = host;
    // Which operations the driver does is asked once, when its IO starts, as the system's audio
    // server does: the cycle itself then makes only the calls that move audio.
    Ops& ops = ops_[clientID];
    for (size_t i = 0; i < kOps.size(); ++i) {
      Boolean will = 0, inPlace = 1;
      // An operation counts as done by the driver only if the query succeeds and sets will; after
      // an error its value is ignored.
      ops[i] = (*driver_)->WillDoIOOperation(driver_, id_, clientID, kOps[i], &will, &inPlace) ==
                   kAudioHardwareNoError &&
               will;
    }
    return kAudioHardwareNoError;
  }

  UInt64 ioAnchor() const override { return anchor_; }

  void stopIO(uint32_t clientID) override {
    (*driver_)->StopIO(driver_, id_, clientID);
    // cycle holds a reference into this entry while it runs, so the erase must not overlap one.
    // Afterwards a cycle for this client returns at its first check.
    ops_.erase(clientID);
  }

  void addClient(uint32_t clientID, int32_t pid) override {
    // Kept because removeClient receives only the client's id, yet must describe the client to the
    // driver with its process id again.
    pids_[clientID] = pid;
    AudioServerPlugInClientInfo info{clientID, pid_t(pid), 1, nullptr};
    (*driver_)->AddDeviceClient(driver_, id_, &info);
  }

  void removeClient(uint32_t clientID) override {
    AudioServerPlugInClientInfo info{clientID, pid_t(pids_[clientID]), 1, nullptr};
    pids_.erase(clientID);
    (*driver_)->RemoveDeviceClient(driver_, id_, &info);
  }

  void cycle(uint32_t clientID, const CycleTime& time, float* mix, float* input) override {
    auto opsIt = ops_.find(clientID);
    if (opsIt == ops_.end()) return;  // IO was never started for this client
    const Ops& ops = opsIt->second;
    Float64 zeroSample = 0;
    UInt64 zeroHost = 0, seed = 0;
    (*driver_)->GetZeroTimeStamp(driver_, id_, clientID, &zeroSample, &zeroHost, &seed);
    const double ticksPerFrame = ticksPerFrame_ / time.rateScalar;
    AudioServerPlugInIOCycleInfo info{};
    // 0 in the first cycle after startIO and one more in each later one. The count belongs to the
    // device, so its clients share it.
    info.mIOCycleCounter = cycles_;
    info.mNominalIOBufferFrameSize = time.frames;
    // Input is one cycle behind the present, output as many cycles ahead as the host asks.
    const int64_t cycleTicks = std::llround(double(time.frames) * ticksPerFrame);
    auto stamp = [&](AudioTimeStamp& t, double frames, int64_t ticks) {
      t.mSampleTime = time.sampleTime + frames;
      // A negative offset works through unsigned wrap-around: adding UInt64(-256000) subtracts
      // 256000 modulo 2^64.
      t.mHostTime = time.hostTime + UInt64(ticks);
      t.mRateScalar = time.rateScalar;
      t.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
    };
    stamp(info.mCurrentTime, 0, 0);
    // With 512 frames, a sample time of 1024 and a lead of 1, input is stamped 512 and output
    // 1536; a lead of 0 stamps output 1024, the present.
    stamp(info.mInputTime, -double(time.frames), -cycleTicks);
    stamp(info.mOutputTime, double(time.frames) * time.outputLead,
          cycleTicks * int64_t(time.outputLead));
    // The main figure is the nominal one from startIO, while the device's figure carries the rate
    // scalar of this cycle.
    info.mMainHostTicksPerFrame = ticksPerFrame_;
    info.mDeviceHostTicksPerFrame = ticksPerFrame;
    ++cycles_;

    if (input_ && input) {
      // Silence first, so the host doesn't get stale samples when the driver does no read
      // operation or refuses to begin it. 512 frames of 2 channels clear 1024 floats.
      std::fill(input, input + size_t(time.frames) * inputChannels_, 0.0f);
      run(clientID, ops, kReadInput, input_, info, input);
      // Works on the same buffer just filled by the read, so the order of the two calls matters.
      run(clientID, ops, kProcessInput, input_, info, input);
    }
    if (output_ && mix) {
      // Processing comes before writing, so the driver writes the mix as its own processing left
      // it in the buffer.
      run(clientID, ops, kProcessMix, output_, info, mix);
      run(clientID, ops, kWriteMix, output_, info, mix);
    }
  }

 private:
  // The operations a cycle runs, in order, and which of them the driver does for each client
  // whose IO runs.
  enum : size_t { kReadInput, kProcessInput, kProcessMix, kWriteMix };
  // Listed in the order of the enumerators above, whose values index both this array and Ops; a
  // change to one needs the same change to the other.
  static constexpr std::array<uint32_t, 4> kOps{
      kAudioServerPlugInIOOperationReadInput, kAudioServerPlugInIOOperationProcessInput,
      kAudioServerPlugInIOOperationProcessMix, kAudioServerPlugInIOOperationWriteMix};
  using Ops = std::array<bool, kOps.size()>;  // true: the driver does that operation

  // A volume or mute control, stored under the device-level address that clients use for it, so
  // control() can match it directly.
  struct Control {
    AudioObjectID id;
    uint32_t selector;  // kAudioDevicePropertyVolumeScalar or kAudioDevicePropertyMute
    uint32_t scope;
    uint32_t element;
  };

  // The properties whose value is a CFStringRef. getProperty refuses them and getString takes
  // nothing else, so the reference itself is not handed to callers.
  static bool isString(uint32_t selector) {
    return selector == kAudioDevicePropertyDeviceUID || selector == kAudioObjectPropertyName ||
           selector == kAudioObjectPropertyManufacturer || selector == kAudioDevicePropertyModelUID;
  }
  // Plain values only: a property that carries a reference could not cross to another process.
  static bool passesThrough(uint32_t selector) {
    // Reading, sizing and writing all consult this list, the last through target(), so a selector
    // added here can also be sent to the driver by setProperty.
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

  // Where a device-level value lives in the driver: volume and mute on the control that serves
  // the address, plain values on the device itself. False for what a host may not reach.
  bool target(const AudioObjectPropertyAddress& a, AudioObjectID& object,
              AudioObjectPropertyAddress& pa) const {
    object = id_;
    pa = a;
    if (a.mSelector == kAudioDevicePropertyVolumeScalar ||
        a.mSelector == kAudioDevicePropertyMute) {
      const Control* c = control(a);
      if (!c) return false;
      object = c->id;
      // The caller's scope and element have done their work in choosing the control; the value
      // itself is addressed in the control's global scope, element 0.
      pa = {a.mSelector == kAudioDevicePropertyVolumeScalar
                ? uint32_t(kAudioLevelControlPropertyScalarValue)
                : uint32_t(kAudioBooleanControlPropertyValue),
            kAudioObjectPropertyScopeGlobal, 0};
      return true;
    }
    return passesThrough(a.mSelector);
  }

  const Control* control(const AudioObjectPropertyAddress& a) const {
    for (const Control& c : controls_) {
      // All three must agree: a volume control at element 0 does not answer for element 1. The
      // pointer leads into controls_ and is invalid once readControls runs.
      if (c.selector == a.mSelector && c.scope == a.mScope && c.element == a.mElement) return &c;
    }
    return nullptr;
  }

  // Reads one fixed-size value in global scope, element 0. A reply of another length counts as a
  // failure, such as 4 bytes where a Float64 was asked for.
  template <typename T>
  bool read(AudioObjectID object, uint32_t selector, T& value) {
    AudioObjectPropertyAddress pa{selector, kAudioObjectPropertyScopeGlobal, 0};
    UInt32 out = 0;
    return (*driver_)->GetPropertyData(driver_, object, 0, &pa, 0, nullptr, sizeof value, &out,
                                       &value) == kAudioHardwareNoError &&
           out == sizeof value;
  }

  std::vector<AudioObjectID> objectList(AudioObjectID object, uint32_t selector,
                                        uint32_t scope = kAudioObjectPropertyScopeGlobal) {
    AudioObjectPropertyAddress pa{selector, scope, 0};
    UInt32 size = 0;
    // A list is accepted from one id up to 1024 ids, 4 bytes each. A larger one gives an empty
    // result, not a shortened one.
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
    // Drops ids the driver announced but did not write, which would otherwise remain as zeros.
    ids.resize(std::min<size_t>(ids.size(), out / 4));
    return ids;
  }

  AudioObjectID firstStream(uint32_t scope) {
    std::vector<AudioObjectID> ids = objectList(id_, kAudioDevicePropertyStreams, scope);
    // Just the first stream of a direction is driven. 0 stands for none, and hasOutput, format and
    // cycle all test for it.
    return ids.empty() ? 0 : ids.front();
  }

  void run(uint32_t clientID, const Ops& ops, size_t index, AudioObjectID stream,
           const AudioServerPlugInIOCycleInfo& info, float* buffer) {
    if (!ops[index]) return;
    const uint32_t op = kOps[index];
    // A refused begin skips the operation and its end, so an end follows only a begin that
    // succeeded. The operation works in place on buffer, with no second buffer given.
    if ((*driver_)->BeginIOOperation(driver_, id_, clientID, op, info.mNominalIOBufferFrameSize,
                                     &info) != kAudioHardwareNoError) {
      return;
    }
    (*driver_)->DoIOOperation(driver_, id_, stream, clientID, op, info.mNominalIOBufferFrameSize,
                              &info, buffer, nullptr);
    (*driver_)->EndIOOperation(driver_, id_, clientID, op, info.mNominalIOBufferFrameSize, &info);
  }

  AudioServerPlugInDriverRef driver_;
  AudioObjectID id_;
  std::string uid_;
  AudioObjectID input_ = 0, output_ = 0;
  std::vector<Control> controls_;
  std::map<uint32_t, int32_t> pids_;
  // Holds the clients whose IO runs. startIO and stopIO change it and cycle reads it without a
  // lock, which is why they must not overlap.
  std::map<uint32_t, Ops> ops_;
  // Kept from the last refresh, so cycle can size the input buffer without asking the driver for
  // the format.
  uint32_t inputChannels_ = 0;
  uint64_t cycles_ = 0;
  UInt64 anchor_ = 0;
  double ticksPerFrame_ = 0;
};

}  // namespace

std::unique_ptr<PlugInDevice> PlugInDevice::make(AudioServerPlugInDriverRef driver,
                                                 AudioObjectID id) {
  return std::make_unique<Device>(driver, id);
}

}  // namespace driverhost
