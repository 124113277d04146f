#include "aspl/Device.hpp"

#include <cmath>

#include "plugin/HostTime.h"

namespace aspl {

namespace {

// Handed to IO hooks when the server runs a cycle for a client it never registered.
const std::shared_ptr<Client> kNoClient;

bool InScope(AudioObjectPropertyScope wanted, AudioObjectPropertyScope scope) {
  return wanted == kAudioObjectPropertyScopeGlobal || wanted == kAudioObjectPropertyScopeWildcard ||
         wanted == scope;
}

// The format of the direction-only stream forms: the device's rate and channels as
// interleaved, packed, native-endian 32-bit float linear PCM.
AudioStreamBasicDescription FloatFormat(Float64 sampleRate, UInt32 channels) {
  AudioStreamBasicDescription f{};
  FillOutASBDForLPCM(f, sampleRate, channels, 32, 32, true, false);
  return f;
}

AudioObjectPropertyScope ControlScope(const Object& control) {
  if (auto* v = dynamic_cast<const VolumeControl*>(&control)) return v->GetParameters().Scope;
  if (auto* m = dynamic_cast<const MuteControl*>(&control)) return m->GetParameters().Scope;
  return kAudioObjectPropertyScopeGlobal;
}

}  // namespace

Device::Device(std::shared_ptr<Context> context, const DeviceParameters& params)
    : Object(std::move(context), kAudioDeviceClassID, kAudioObjectClassID),
      params_(params),
      controlHandler_(std::make_shared<ControlRequestHandler>()),
      ioHandler_(std::make_shared<IORequestHandler>()) {}

UInt32 Device::GetZeroTimeStampPeriod() const {
  return params_.ZeroTimeStampPeriod ? params_.ZeroTimeStampPeriod : params_.SampleRate;
}

OSStatus Device::SetNominalSampleRate(Float64 rate) {
  if (rate == GetNominalSampleRate()) return kAudioHardwareNoError;
  GetContext()->GetTracer().Message("device %u: refused nominal rate %.1f", GetID(), rate);
  return kAudioHardwareUnsupportedOperationError;
}

// ---- streams and controls ----

void Device::RequestConfigurationChange(std::function<void()> change) {
  AudioServerPlugInHostRef host = GetContext()->GetHost();
  if (!host || !host->RequestDeviceConfigurationChange || GetOwnerID() == kAudioObjectUnknown) {
    change();
    return;
  }
  UInt64 action;
  {
    std::lock_guard<std::mutex> hold(changesMutex_);
    action = nextChange_++;
    pendingChanges_[action] = std::move(change);
  }
  OSStatus status = host->RequestDeviceConfigurationChange(host, GetID(), action, nullptr);
  if (status) {
    GetContext()->GetTracer().Message("device %u: configuration change refused (%d)", GetID(),
                                      static_cast<int>(status));
    std::lock_guard<std::mutex> hold(changesMutex_);
    pendingChanges_.erase(action);
  }
}

OSStatus Device::PerformConfigurationChange(UInt64 action) {
  std::function<void()> change;
  {
    std::lock_guard<std::mutex> hold(changesMutex_);
    auto it = pendingChanges_.find(action);
    if (it == pendingChanges_.end()) return kAudioHardwareIllegalOperationError;
    change = std::move(it->second);
    pendingChanges_.erase(it);
  }
  try {
    change();
  } catch (...) {
    return kAudioHardwareUnspecifiedError;
  }
  return kAudioHardwareNoError;
}

OSStatus Device::AbortConfigurationChange(UInt64 action) {
  std::lock_guard<std::mutex> hold(changesMutex_);
  pendingChanges_.erase(action);
  return kAudioHardwareNoError;
}

void Device::AddStreamNow(std::shared_ptr<Stream> stream,
                          std::vector<std::shared_ptr<Object>> controls) {
  stream->SetOwnerID(GetID());
  for (auto& c : controls) c->SetOwnerID(GetID());
  {
    std::lock_guard<std::mutex> change(changeMutex_);
    std::vector<std::shared_ptr<Stream>> ioStreams;
    {
      std::lock_guard<std::mutex> hold(objectsMutex_);
      streams_.push_back(stream);
      controls_.insert(controls_.end(), controls.begin(), controls.end());
      ioStreams = streams_;
    }
    std::lock_guard<std::recursive_mutex> io(ioMutex_);
    ioStreams_.swap(ioStreams);
  }  // the IO cycle's old list is freed here, after the IO lock
  NotifyPropertiesChanged({kAudioDevicePropertyStreams, kAudioObjectPropertyOwnedObjects,
                           kAudioObjectPropertyControlList});
}

std::shared_ptr<Stream> Device::AddStreamAsync(const StreamParameters& params) {
  auto stream = std::make_shared<Stream>(GetContext(), params);
  RequestConfigurationChange([this, stream] { AddStreamNow(stream, {}); });
  return stream;
}

std::shared_ptr<Stream> Device::AddStreamAsync(Direction direction) {
  StreamParameters params;
  params.Direction = direction;
  params.Format = FloatFormat(params_.SampleRate, params_.ChannelCount);
  return AddStreamAsync(params);
}

std::shared_ptr<Stream> Device::AddStreamWithControlsAsync(const StreamParameters& params) {
  auto stream = std::make_shared<Stream>(GetContext(), params);
  VolumeControlParameters volumeParams;
  volumeParams.Scope = stream->GetScope();
  MuteControlParameters muteParams;
  muteParams.Scope = stream->GetScope();
  auto volume = std::make_shared<VolumeControl>(GetContext(), volumeParams);
  auto mute = std::make_shared<MuteControl>(GetContext(), muteParams);
  stream->AttachVolumeControl(volume);
  stream->AttachMuteControl(mute);
  RequestConfigurationChange([this, stream, volume, mute] {
    AddStreamNow(stream, {volume, mute});
  });
  return stream;
}

std::shared_ptr<Stream> Device::AddStreamWithControlsAsync(Direction direction) {
  StreamParameters params;
  params.Direction = direction;
  params.Format = FloatFormat(params_.SampleRate, params_.ChannelCount);
  return AddStreamWithControlsAsync(params);
}

std::vector<std::shared_ptr<Stream>> Device::GetStreams() const {
  std::lock_guard<std::mutex> hold(objectsMutex_);
  return streams_;
}

std::vector<std::shared_ptr<Object>> Device::GetControls() const {
  std::lock_guard<std::mutex> hold(objectsMutex_);
  return controls_;
}

std::shared_ptr<Object> Device::FindObject(AudioObjectID objectID) {
  if (objectID == GetID()) return shared_from_this();
  std::lock_guard<std::mutex> hold(objectsMutex_);
  for (auto& s : streams_)
    if (s->GetID() == objectID) return s;
  for (auto& c : controls_)
    if (c->GetID() == objectID) return c;
  return nullptr;
}

std::vector<AudioObjectID> Device::GetStreamIDs(AudioObjectPropertyScope scope) const {
  std::vector<AudioObjectID> ids;
  std::lock_guard<std::mutex> hold(objectsMutex_);
  for (auto& s : streams_)
    if (InScope(scope, s->GetScope())) ids.push_back(s->GetID());
  return ids;
}

std::vector<AudioObjectID> Device::GetOwnedObjectIDs(AudioObjectPropertyScope scope) const {
  std::vector<AudioObjectID> ids;
  std::lock_guard<std::mutex> hold(objectsMutex_);
  for (auto& s : streams_)
    if (InScope(scope, s->GetScope())) ids.push_back(s->GetID());
  for (auto& c : controls_)
    if (InScope(scope, ControlScope(*c))) ids.push_back(c->GetID());
  return ids;
}

// ---- handlers ----

void Device::SetControlHandler(std::shared_ptr<ControlRequestHandler> handler) {
  if (!handler) handler = std::make_shared<ControlRequestHandler>();
  std::lock_guard<std::recursive_mutex> hold(ioMutex_);
  controlHandler_.swap(handler);
}  // the old handler is released after the IO lock

void Device::SetControlHandler(ControlRequestHandler* handler) {
  SetControlHandler(
      handler ? std::shared_ptr<ControlRequestHandler>(std::shared_ptr<void>(), handler) : nullptr);
}

void Device::SetIOHandler(std::shared_ptr<IORequestHandler> handler) {
  if (!handler) handler = std::make_shared<IORequestHandler>();
  std::lock_guard<std::recursive_mutex> hold(ioMutex_);
  ioHandler_.swap(handler);
}  // the old handler is released after the IO lock

void Device::SetIOHandler(IORequestHandler* handler) {
  SetIOHandler(handler ? std::shared_ptr<IORequestHandler>(std::shared_ptr<void>(), handler)
                       : nullptr);
}

// ---- clients and IO ----

// The client lists are built outside the IO lock (only changeMutex_'s holders write clients_,
// so reading it here races with nothing but the IO cycle's reads) and swapped in under it, with
// the handler's call; what the swap leaves behind is freed after the lock.
OSStatus Device::AddClient(const AudioServerPlugInClientInfo& info) {
  auto client = std::make_shared<Client>();
  client->ClientID = info.mClientID;
  client->ProcessID = info.mProcessID;
  client->IsNativeEndian = info.mIsNativeEndian;
  CopyText(info.mBundleID, client->BundleID);  // the server may give no bundle ID at all
  std::lock_guard<std::mutex> change(changeMutex_);
  for (auto& c : clients_)
    if (c->ClientID == info.mClientID) return kAudioHardwareIllegalOperationError;
  std::vector<std::shared_ptr<Client>> clients;
  clients.reserve(clients_.size() + 1);
  clients.assign(clients_.begin(), clients_.end());
  clients.push_back(client);
  std::lock_guard<std::recursive_mutex> io(ioMutex_);
  if (OSStatus status = controlHandler_->OnAddClient(client)) return status;
  clients_.swap(clients);
  return kAudioHardwareNoError;
}

OSStatus Device::RemoveClient(const AudioServerPlugInClientInfo& info) {
  std::lock_guard<std::mutex> change(changeMutex_);
  std::shared_ptr<Client> client;
  std::vector<std::shared_ptr<Client>> clients;
  clients.reserve(clients_.size());
  for (auto& c : clients_) {
    if (c->ClientID == info.mClientID)
      client = c;
    else
      clients.push_back(c);
  }
  if (!client) return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::recursive_mutex> io(ioMutex_);
  clients_.swap(clients);
  controlHandler_->OnRemoveClient(client);
  return kAudioHardwareNoError;
}

OSStatus Device::StartIO(UInt32) {
  {
    std::lock_guard<std::recursive_mutex> hold(ioMutex_);
    if (ioCount_ > 0) {
      ++ioCount_;
      return kAudioHardwareNoError;
    }
    if (OSStatus status = controlHandler_->OnStartIO()) return status;
    // The timeline restarts at sample time 0, anchored at this host time.
    anchorHostTime_ = AudioGetCurrentHostTime();
    zeroSampleTime_ = 0;
    ioCount_ = 1;
    running_.store(true, std::memory_order_release);
  }
  NotifyPropertiesChanged(
      {kAudioDevicePropertyDeviceIsRunning, kAudioDevicePropertyDeviceIsRunningSomewhere});
  return kAudioHardwareNoError;
}

OSStatus Device::StopIO(UInt32) {
  {
    std::lock_guard<std::recursive_mutex> hold(ioMutex_);
    if (ioCount_ == 0) return kAudioHardwareNotRunningError;
    if (--ioCount_ > 0) return kAudioHardwareNoError;
    running_.store(false, std::memory_order_release);
    controlHandler_->OnStopIO();
  }
  NotifyPropertiesChanged(
      {kAudioDevicePropertyDeviceIsRunning, kAudioDevicePropertyDeviceIsRunningSomewhere});
  return kAudioHardwareNoError;
}

bool Device::IsRunning() const { return running_.load(std::memory_order_acquire); }

OSStatus Device::GetZeroTimeStamp(Float64* sampleTime, UInt64* hostTime, UInt64* seed) {
  if (!sampleTime || !hostTime || !seed) return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::recursive_mutex> hold(ioMutex_);
  if (ioCount_ == 0) return kAudioHardwareNotRunningError;
  // Whole periods since the anchor: the time stamp steps by one period each time the host
  // clock passes the next period's start.
  const Float64 period = GetZeroTimeStampPeriod();
  const Float64 ticksPerPeriod = AudioGetHostClockFrequency() / GetNominalSampleRate() * period;
  const UInt64 now = AudioGetCurrentHostTime();
  const Float64 periods =
      now > anchorHostTime_
          ? std::floor(static_cast<Float64>(now - anchorHostTime_) / ticksPerPeriod)
          : 0;
  zeroSampleTime_ = periods * period;
  *sampleTime = zeroSampleTime_;
  *hostTime = anchorHostTime_ + static_cast<UInt64>(periods * ticksPerPeriod);
  *seed = 1;
  return kAudioHardwareNoError;
}

OSStatus Device::WillDoIOOperation(UInt32 operationID, Boolean* willDo,
                                   Boolean* willDoInPlace) const {
  if (!willDo || !willDoInPlace) return kAudioHardwareIllegalOperationError;
  bool hasInput = false, hasOutput = false;
  {
    std::lock_guard<std::recursive_mutex> hold(ioMutex_);
    for (auto& s : ioStreams_)
      (s->GetDirection() == Direction::Input ? hasInput : hasOutput) = true;
  }
  bool mixing = params_.EnableMixing;
  bool yes = false;
  switch (operationID) {
    case kAudioServerPlugInIOOperationReadInput:
    case kAudioServerPlugInIOOperationProcessInput:
      yes = hasInput;
      break;
    case kAudioServerPlugInIOOperationProcessMix:
    case kAudioServerPlugInIOOperationWriteMix:
      yes = hasOutput && mixing;
      break;
    case kAudioServerPlugInIOOperationProcessOutput:
    case kAudioServerPlugInIOOperationMixOutput:
      yes = hasOutput && !mixing;
      break;
    default:
      break;
  }
  *willDo = yes;
  *willDoInPlace = true;
  return kAudioHardwareNoError;
}

OSStatus Device::DoIOOperation(AudioObjectID streamID, UInt32 clientID, UInt32 operationID,
                               UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycle,
                               void* mainBuffer, void*) {
  if (!cycle || !mainBuffer) return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::recursive_mutex> hold(ioMutex_);

  const std::shared_ptr<Stream>* stream = nullptr;
  for (auto& s : ioStreams_)
    if (s->GetID() == streamID) stream = &s;
  if (!stream) return kAudioHardwareBadStreamError;
  const std::shared_ptr<Client>* client = &kNoClient;
  for (auto& c : clients_)
    if (c->ClientID == clientID) client = &c;

  const AudioStreamBasicDescription& format = (*stream)->GetFormat();
  const UInt64 wanted = static_cast<UInt64>(frameCount) * format.mBytesPerFrame;
  const UInt32 bytes = wanted > UINT32_MAX ? UINT32_MAX : static_cast<UInt32>(wanted);
  const UInt32 channels = format.mChannelsPerFrame;
  auto* frames = static_cast<Float32*>(mainBuffer);
  const Float64 inTime = cycle->mInputTime.mSampleTime;
  const Float64 outTime = cycle->mOutputTime.mSampleTime;
  IORequestHandler& io = *ioHandler_;

  switch (operationID) {
    case kAudioServerPlugInIOOperationReadInput:
      io.OnReadClientInput(*client, *stream, zeroSampleTime_, inTime, mainBuffer, bytes);
      break;
    case kAudioServerPlugInIOOperationProcessInput:
      io.OnProcessClientInput(*client, *stream, zeroSampleTime_, inTime, frames, frameCount,
                              channels);
      break;
    case kAudioServerPlugInIOOperationProcessOutput:
      io.OnProcessClientOutput(*client, *stream, zeroSampleTime_, outTime, frames, frameCount,
                               channels);
      break;
    case kAudioServerPlugInIOOperationMixOutput:
      io.OnWriteClientOutput(*client, *stream, zeroSampleTime_, outTime, mainBuffer, bytes);
      break;
    case kAudioServerPlugInIOOperationProcessMix:
      io.OnProcessMixedOutput(*stream, zeroSampleTime_, outTime, frames, frameCount, channels);
      break;
    case kAudioServerPlugInIOOperationWriteMix:
      io.OnWriteMixedOutput(*stream, zeroSampleTime_, outTime, mainBuffer, bytes);
      break;
    default:
      break;
  }
  return kAudioHardwareNoError;
}

}  // namespace aspl
