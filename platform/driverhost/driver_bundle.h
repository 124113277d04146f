// Hosting a driver bundle through the audio server plug-in interface, as the audio server does:
// the bundle's Info.plist names the factory for the plug-in type, the factory's driver answers
// QueryInterface with the driver interface and is initialised with our host interface, and each
// device it publishes is driven through property calls and IO cycles.
//
// Both hosts link this loader: the audio host daemon (a fixed 512-frame cycle on its own clock)
// and the PipeWire host (a variable quantum on the graph's clock). It knows nothing of either.
//
// Threads. Everything except DriverDevice::cycle runs on one thread of the host's choosing, the
// host thread. cycle may run on another thread (a real-time one), but never at the same time as
// startIO/stopIO of that device, nor as performConfigurationChanges of its bundle, which re-reads
// the devices' streams: the host must keep those two out of a running cycle, and nothing else.
// Property calls and takeNotices may overlap a cycle; the driver serialises what they reach with
// its own IO lock. A driver's notices and configuration requests may arrive on any thread; they
// are queued and the host is woken to take them on the host thread.
//
// Real time. cycle does not allocate, take a lock of ours or make a system call; what the
// driver's IO operations do is the driver's affair.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/AudioServerPlugIn.h"

namespace driverhost {

// Where one IO cycle sits on the device's timeline. The host's clock decides it: sample times
// count from 0 at the start of IO; hostTime is the host time of sampleTime.
struct CycleTime {
  uint32_t frames = 0;       // the cycle's length in frames (the host's buffer or quantum)
  Float64 sampleTime = 0;    // the device's present; input is read from sampleTime - frames and
                             // output written at sampleTime + outputLead * frames
  UInt64 hostTime = 0;       // host time at sampleTime
  Float64 rateScalar = 1.0;  // the device clock's rate against its nominal rate
  // Cycles between the present and where output is written: one, as the real server keeps it, or
  // none for a host whose graph hands over the mix of the present cycle.
  uint32_t outputLead = 1;
};

class DriverDevice {
 public:
  virtual ~DriverDevice() = default;
  virtual const std::string& uid() const = 0;

  // Device-level properties. Volume and mute are asked as kAudioDevicePropertyVolumeScalar and
  // kAudioDevicePropertyMute in output scope and answered from the device's controls. Strings
  // (UID, name, manufacturer, model UID) come only through getString.
  [[nodiscard]] virtual OSStatus getPropertySize(const AudioObjectPropertyAddress& address,
                                                 UInt32& size) = 0;
  [[nodiscard]] virtual OSStatus getProperty(const AudioObjectPropertyAddress& address,
                                             UInt32& size, void* data) = 0;
  [[nodiscard]] virtual OSStatus getString(const AudioObjectPropertyAddress& address,
                                           std::string& value) = 0;
  [[nodiscard]] virtual OSStatus setProperty(const AudioObjectPropertyAddress& address, UInt32 size,
                                             const void* data) = 0;

  // What a host publishes the device as. A missing direction has a zeroed format.
  virtual bool hasOutput() = 0;
  virtual uint32_t inputChannels() = 0;
  virtual AudioStreamBasicDescription format(AudioObjectPropertyScope scope) = 0;
  virtual Float64 nominalSampleRate() = 0;
  virtual UInt32 zeroTimeStampPeriod() = 0;  // frames between the device's zero time stamps

  // Starts the device's IO for its first client and stops it after its last; clientID is the
  // host's id of that client. ioAnchor is the host time of sample time 0 of the running IO: the
  // driver's zero time stamp at start, or the present when it gives none.
  [[nodiscard]] virtual OSStatus startIO(uint32_t clientID) = 0;
  virtual void stopIO(uint32_t clientID) = 0;
  virtual UInt64 ioAnchor() const = 0;
  // Tells the driver a client process began or ended using the device.
  virtual void addClient(uint32_t clientID, int32_t pid) = 0;
  virtual void removeClient(uint32_t clientID) = 0;

  // One IO cycle while IO runs: fills input (time.frames frames of the input format's channels,
  // interleaved floats) from the device's input and hands mix (the same shape in the output
  // format), the sum of everything played into the device, to its output. The cycle reads input
  // one cycle behind the present and writes output time.outputLead cycles ahead of it.
  // A null mix or input leaves that side out, for a host whose output and input run apart.
  virtual void cycle(uint32_t clientID, const CycleTime& time, float* mix, float* input) = 0;
};

struct DriverNotice {
  DriverDevice* device = nullptr;  // null: the driver's device list changed
  AudioObjectPropertyAddress address{};
};

class DriverBundle {
 public:
  virtual ~DriverBundle() = default;
  // The devices the driver publishes now, in its order. A device the driver drops stays
  // allocated until the bundle goes, so a pointer a host keeps never dangles.
  virtual std::vector<DriverDevice*> devices() = 0;
  // Notices queued since the last call, in order, with device-level addresses (volume and mute
  // changes as kAudioDevicePropertyVolumeScalar / kAudioDevicePropertyMute in the control's
  // scope and element).
  virtual std::vector<DriverNotice> takeNotices() = 0;
  // Whether the driver asked for configuration changes that have not run yet.
  virtual bool hasConfigurationChanges() = 0;
  // Runs configuration changes the driver asked for; between cycles.
  virtual void performConfigurationChanges() = 0;
};

// Appends the bundles (*.driver) in folder dir to paths, in name order. False with a message in
// error when the folder can't be read.
[[nodiscard]] bool driverBundlesIn(const std::string& dir, std::vector<std::string>& paths,
                                   std::string& error);

// Loads the bundle at path (a folder ending in .driver). wake is called from any thread when
// notices or configuration changes wait. Null with a message in error when the bundle can't be
// loaded or its driver refuses to start.
std::unique_ptr<DriverBundle> loadDriverBundle(const std::string& path, std::function<void()> wake,
                                               std::string& error);

}  // namespace driverhost
