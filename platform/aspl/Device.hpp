// An audio device: its published settings, its streams and controls, its clock, its clients and
// the IO cycle, which it hands to the installed handlers.
//
// Threads: every call may come from any thread. One recursive IO lock per device guards only
// what the IO cycle reads: its view of the streams and clients, the start and stop bookkeeping,
// the zero time stamps and the handlers. It is held around every handler call, so a device's
// handlers never run at the same time. The IO cycle takes no other lock, allocates nothing and
// makes no system call. Property requests and lookups never take the IO lock; changes of the
// streams or clients allocate outside it and take it only to swap the new lists in, so a reader
// of properties can never hold up the real-time thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "aspl/Client.hpp"
#include "aspl/ControlRequestHandler.hpp"
#include "aspl/IORequestHandler.hpp"
#include "aspl/Object.hpp"
#include "aspl/Stream.hpp"

namespace aspl {

struct DeviceParameters {
  std::string Name;
  std::string Manufacturer;
  std::string DeviceUID;
  std::string ModelUID;
  std::string SerialNumber;
  std::string FirmwareVersion;
  // Published as kAudioDevicePropertyIcon. This side of the interface has no URL objects, so
  // the property always holds none, which is what an empty URL stands for.
  std::string IconURL;
  std::string ConfigurationApplicationBundleID;
  bool CanBeDefault = true;
  bool CanBeDefaultForSystemSounds = true;
  // The only nominal rate the device offers.
  UInt32 SampleRate = 44100;
  UInt32 ChannelCount = 2;
  UInt32 Latency = 0;
  UInt32 SafetyOffset = 0;
  // Frames between zero time stamps; 0 means one second (the sample rate).
  UInt32 ZeroTimeStampPeriod = 0;
  bool ClockIsStable = true;
  UInt32 ClockAlgorithm = kAudioDeviceClockAlgorithmSimpleIIR;
  UInt32 ClockDomain = 0;
  // Mixing: the server hands the device one mix of all clients per cycle (process-mix,
  // write-mix). Without it, each client's output separately (process-output, mix-output).
  bool EnableMixing = true;
  // Kept off: tracing from the IO cycle would make system calls there.
  bool EnableRealtimeTracing = false;
};

class Device : public Object {
 public:
  Device(std::shared_ptr<Context> context, const DeviceParameters& params = {});

  const DeviceParameters& GetParameters() const { return params_; }
  Float64 GetNominalSampleRate() const { return params_.SampleRate; }
  UInt32 GetZeroTimeStampPeriod() const;
  // Only the device's one rate is accepted (a no-op); any other is
  // kAudioHardwareUnsupportedOperationError.
  [[nodiscard]] OSStatus SetNominalSampleRate(Float64 rate);

  // Streams are added at once while no audio server can see the device; once it is published,
  // through a configuration change the server schedules between IO cycles. The stream is
  // returned either way. The with-controls form adds a volume and a mute control in the
  // stream's scope and attaches them to it.
  std::shared_ptr<Stream> AddStreamAsync(const StreamParameters& params);
  std::shared_ptr<Stream> AddStreamAsync(Direction direction);
  std::shared_ptr<Stream> AddStreamWithControlsAsync(const StreamParameters& params);
  std::shared_ptr<Stream> AddStreamWithControlsAsync(Direction direction);
  std::vector<std::shared_ptr<Stream>> GetStreams() const;
  std::vector<std::shared_ptr<Object>> GetControls() const;

  // The device keeps a shared reference; the pointer forms leave the handler's lifetime to the
  // caller. Null restores the default handler.
  void SetControlHandler(std::shared_ptr<ControlRequestHandler> handler);
  void SetControlHandler(ControlRequestHandler* handler);
  void SetIOHandler(std::shared_ptr<IORequestHandler> handler);
  void SetIOHandler(IORequestHandler* handler);

  // The plug-in interface's device calls, as the driver forwards them. Never throw.
  [[nodiscard]] OSStatus AddClient(const AudioServerPlugInClientInfo& info);
  [[nodiscard]] OSStatus RemoveClient(const AudioServerPlugInClientInfo& info);
  [[nodiscard]] OSStatus StartIO(UInt32 clientID);
  [[nodiscard]] OSStatus StopIO(UInt32 clientID);
  bool IsRunning() const;
  [[nodiscard]] OSStatus GetZeroTimeStamp(Float64* sampleTime, UInt64* hostTime, UInt64* seed);
  [[nodiscard]] OSStatus WillDoIOOperation(UInt32 operationID, Boolean* willDo,
                                           Boolean* willDoInPlace) const;
  [[nodiscard]] OSStatus DoIOOperation(AudioObjectID streamID, UInt32 clientID, UInt32 operationID,
                                       UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycle,
                                       void* mainBuffer, void* secondaryBuffer);
  [[nodiscard]] OSStatus PerformConfigurationChange(UInt64 action);
  [[nodiscard]] OSStatus AbortConfigurationChange(UInt64 action);

  // Runs change at once while no audio server can see the device; once it is published, asks the
  // server for a configuration change and runs it when the server performs it, between IO
  // cycles. Anything that changes what the IO cycle reads goes through here.
  void RequestConfigurationChange(std::function<void()> change);

  std::shared_ptr<Object> FindObject(AudioObjectID objectID) override;
  std::vector<AudioObjectID> GetOwnedObjectIDs(AudioObjectPropertyScope scope) const override;

 protected:
  [[nodiscard]] OSStatus GetProperty(const PropertyRequest& request,
                                     PropertyValue& value) const override;
  [[nodiscard]] OSStatus IsSettable(const AudioObjectPropertyAddress& address,
                                    bool& settable) const override;
  [[nodiscard]] OSStatus SetProperty(const PropertyRequest& request) override;

 private:
  // The properties of one kind each: each sets value and returns true for a selector of its
  // kind, and returns false with value untouched for any other.
  bool GetIdentityProperty(AudioObjectPropertySelector selector, PropertyValue& value) const;
  bool GetStateProperty(AudioObjectPropertySelector selector, PropertyValue& value) const;
  bool GetClockProperty(AudioObjectPropertySelector selector, PropertyValue& value) const;
  bool GetObjectListProperty(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                             PropertyValue& value) const;
  bool GetChannelProperty(AudioObjectPropertySelector selector, PropertyValue& value) const;
  std::vector<AudioObjectID> GetStreamIDs(AudioObjectPropertyScope scope) const;

  void AddStreamNow(std::shared_ptr<Stream> stream, std::vector<std::shared_ptr<Object>> controls);

  const DeviceParameters params_;

  // Serialises changes of the stream, control and client lists, so each change builds its new
  // lists from the last one. Taken before the other two, never under them.
  std::mutex changeMutex_;

  // What property requests and lookups read. Held only while reading or writing these lists,
  // never while taking another lock.
  mutable std::mutex objectsMutex_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Object>> controls_;

  // What the IO cycle reads, under the IO lock. The lists are replaced whole (a swap) so that
  // nothing is allocated or freed while the lock is held.
  mutable std::recursive_mutex ioMutex_;
  std::vector<std::shared_ptr<Stream>> ioStreams_;
  std::vector<std::shared_ptr<Client>> clients_;  // written under changeMutex_ and the IO lock
  std::shared_ptr<ControlRequestHandler> controlHandler_;
  std::shared_ptr<IORequestHandler> ioHandler_;
  UInt32 ioCount_ = 0;
  std::atomic<bool> running_{false};  // ioCount_ > 0, for property readers
  UInt64 anchorHostTime_ = 0;
  Float64 zeroSampleTime_ = 0;

  std::mutex changesMutex_;
  UInt64 nextChange_ = 1;
  std::map<UInt64, std::function<void()>> pendingChanges_;
};

}  // namespace aspl
