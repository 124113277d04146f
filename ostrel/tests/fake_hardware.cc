#include "fake_hardware.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

FakeHardware::FakeHardware() = default;
FakeHardware::~FakeHardware() = default;

FakeDevice& FakeHardware::add(FakeDevice device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
  return devices_.back();
}

FakeDevice* FakeHardware::device(AudioObjectID id) {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

std::vector<std::string> FakeHardware::journal() {
  std::lock_guard lock(mutex_);
  return journal_;
}

void FakeHardware::note(const std::string& entry) { record(entry); }

void FakeHardware::record(const std::string& entry) {
  std::lock_guard lock(mutex_);
  journal_.push_back(entry);
}

std::optional<OSStatus> FakeHardware::failure(const std::string& operation) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

void FakeHardware::notify(AudioObjectID object, uint32_t selector) {
  std::lock_guard lock(mutex_);
  for (auto& l : listeners_) {
    if (l.object == object && l.address.mSelector == selector) dispatch::async(l.queue, l.block);
  }
}

size_t FakeHardware::listenerCount() {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

void FakeHardware::deliverInput(AudioObjectID device, std::vector<float> samples) {
  std::vector<std::pair<dispatch::QueueRef, IOBlock>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, p] : procs_) {
      if (p.device == device && p.running) targets.emplace_back(p.queue, p.block);
    }
  }
  for (auto& [q, block] : targets) {
    dispatch::async(q, [block = block, samples]() mutable {
      AudioBuffer buffer{2, static_cast<uint32_t>(samples.size() * sizeof(float)), samples.data()};
      AudioBufferList list{1, {buffer}};
      block(list);
    });
    dispatch::barrierSync(q);
  }
}

size_t FakeHardware::ioProcCount() {
  std::lock_guard lock(mutex_);
  return procs_.size();
}

std::vector<float> FakeHardware::playOne(AudioQueueRef q) {
  AudioQueueBuffer* buffer = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (q->enqueued.empty()) return {};
    buffer = q->enqueued.front();
    q->enqueued.erase(q->enqueued.begin());
  }
  const float* data = static_cast<const float*>(buffer->mAudioData);
  std::vector<float> played(data, data + buffer->mAudioDataByteSize / 4);
  dispatch::async(q->dispatchQueue, [q, buffer] { q->block(q, buffer); });
  dispatch::barrierSync(q->dispatchQueue);
  return played;
}

std::vector<OutputQueue*> FakeHardware::queues() {
  std::lock_guard lock(mutex_);
  std::vector<OutputQueue*> all;
  for (auto& q : queues_) all.push_back(q.get());
  return all;
}

OSStatus FakeHardware::getPropertyDataSize(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           uint32_t& size) {
  std::lock_guard lock(mutex_);
  if (auto f = failure("getPropertyDataSize")) return *f;
  if (object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyDevices) {
    if (!devicesReadable) return kAudioHardwareUnspecifiedError;
    size = 4 * static_cast<uint32_t>(std::count_if(devices_.begin(), devices_.end(),
                                                   [](auto& d) { return d.listed; }));
    return 0;
  }
  FakeDevice* d = device(object);
  if (!d) return kAudioHardwareBadObjectError;
  if (address.mSelector == kAudioDevicePropertyStreams) {
    size = address.mScope == kAudioObjectPropertyScopeOutput ? 4 * d->outputStreams : 4;
    return 0;
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus FakeHardware::getPropertyData(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address, uint32_t& size,
                                       void* data) {
  std::lock_guard lock(mutex_);
  if (auto f = failure("getPropertyData")) return *f;
  auto put32 = [&](uint32_t v) -> OSStatus {
    if (size < 4) return kAudioHardwareBadPropertySizeError;
    std::memcpy(data, &v, 4);
    size = 4;
    return 0;
  };
  if (object == kAudioObjectSystemObject) {
    if (address.mSelector == kAudioHardwarePropertyDevices) {
      if (!devicesReadable) return kAudioHardwareUnspecifiedError;
      std::vector<uint32_t> ids;
      for (auto& d : devices_) {
        if (d.listed) ids.push_back(d.id);
      }
      uint32_t bytes = std::min<uint32_t>(size, 4 * static_cast<uint32_t>(ids.size()));
      std::memcpy(data, ids.data(), bytes);
      size = bytes;
      return 0;
    }
    if (address.mSelector == kAudioHardwarePropertyDefaultOutputDevice) {
      if (auto f = failure("getDefaultOutput")) return *f;
      return put32(defaultOut);
    }
    return kAudioHardwareUnknownPropertyError;
  }
  FakeDevice* d = device(object);
  if (!d) return kAudioHardwareBadObjectError;
  switch (address.mSelector) {
    case kAudioDevicePropertyDeviceIsAlive:
      return put32(d->isAlive);
    case kAudioDevicePropertyTransportType:
      return put32(d->transport);
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
      if (!d->canBeDefault) return kAudioHardwareUnknownPropertyError;
      return put32(*d->canBeDefault);
    case kAudioDevicePropertyVolumeScalar: {
      auto it = d->volume.find(address.mElement);
      if (it == d->volume.end()) return kAudioHardwareUnknownPropertyError;
      if (size < 4) return kAudioHardwareBadPropertySizeError;
      std::memcpy(data, &it->second, 4);
      size = 4;
      return 0;
    }
    case kAudioDevicePropertyMute:
      if (!d->mute || address.mElement != 0) return kAudioHardwareUnknownPropertyError;
      return put32(*d->mute);
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus FakeHardware::getStringProperty(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         std::string& value) {
  std::lock_guard lock(mutex_);
  if (auto f = failure("getStringProperty")) return *f;
  FakeDevice* d = device(object);
  if (!d) return kAudioHardwareBadObjectError;
  if (address.mSelector == kAudioDevicePropertyDeviceUID) {
    value = d->uid;
    return 0;
  }
  if (address.mSelector == kAudioObjectPropertyName) {
    value = d->name;
    return 0;
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus FakeHardware::setPropertyData(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address, uint32_t size,
                                       const void* data) {
  std::lock_guard lock(mutex_);
  uint32_t value = 0;
  if (size == 4) std::memcpy(&value, data, 4);
  record("setDefaultOutput " + std::to_string(value));
  if (auto f = failure("setDefaultOutput")) return *f;
  if (object != kAudioObjectSystemObject ||
      address.mSelector != kAudioHardwarePropertyDefaultOutputDevice || size != 4) {
    return kAudioHardwareUnknownPropertyError;
  }
  defaultOut = value;
  return 0;
}

OSStatus FakeHardware::addPropertyListener(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           dispatch::QueueRef queue, std::function<void()> block) {
  std::lock_guard lock(mutex_);
  listeners_.push_back({object, address, std::move(queue), std::move(block)});
  return 0;
}

OSStatus FakeHardware::createIOProcID(AudioObjectID device, dispatch::QueueRef queue, IOBlock block,
                                      IOProcID& id) {
  std::lock_guard lock(mutex_);
  if (auto f = failure("createIOProcID")) return *f;
  id = nextProc_++;
  procs_[id] = {device, std::move(queue), std::move(block), false};
  record("createIOProcID " + std::to_string(device) + " -> " + std::to_string(id));
  return 0;
}

OSStatus FakeHardware::deviceStart(AudioObjectID device, IOProcID id) {
  std::lock_guard lock(mutex_);
  record("deviceStart " + std::to_string(device) + " " + std::to_string(id));
  if (auto f = failure("deviceStart")) return *f;
  auto it = procs_.find(id);
  if (it == procs_.end()) return kAudioHardwareIllegalOperationError;
  it->second.running = true;
  return 0;
}

OSStatus FakeHardware::deviceStop(AudioObjectID device, IOProcID id) {
  std::lock_guard lock(mutex_);
  record("deviceStop " + std::to_string(device) + " " + std::to_string(id));
  auto it = procs_.find(id);
  if (it == procs_.end()) return kAudioHardwareIllegalOperationError;
  it->second.running = false;
  return 0;
}

OSStatus FakeHardware::destroyIOProcID(AudioObjectID device, IOProcID id) {
  std::lock_guard lock(mutex_);
  record("destroyIOProcID " + std::to_string(device) + " " + std::to_string(id));
  return procs_.erase(id) ? 0 : kAudioHardwareIllegalOperationError;
}

OSStatus FakeHardware::queueNewOutput(const AudioStreamBasicDescription& format,
                                      dispatch::QueueRef queue, OutputBlock block,
                                      AudioQueueRef& out) {
  std::lock_guard lock(mutex_);
  record("queueNewOutput");
  if (auto f = failure("queueNewOutput")) return *f;
  auto q = std::make_unique<OutputQueue>();
  q->format = format;
  q->dispatchQueue = std::move(queue);
  q->block = std::move(block);
  out = q.get();
  queues_.push_back(std::move(q));
  return 0;
}

OSStatus FakeHardware::queueSetCurrentDevice(AudioQueueRef q, const std::string& deviceUID) {
  std::lock_guard lock(mutex_);
  record("queueSetCurrentDevice " + deviceUID);
  if (auto f = failure("queueSetCurrentDevice")) return *f;
  q->deviceUID = deviceUID;
  return 0;
}

OSStatus FakeHardware::queueAllocateBuffer(AudioQueueRef q, uint32_t capacity,
                                           AudioQueueBuffer*& buffer) {
  std::lock_guard lock(mutex_);
  if (auto f = failure("queueAllocateBuffer")) return *f;
  q->storage.emplace_back(capacity / 4 + 1, 0.5f);  // not silent, so a missing fill shows
  auto b = std::make_unique<AudioQueueBuffer>();
  b->mAudioDataBytesCapacity = capacity;
  b->mAudioData = q->storage.back().data();
  buffer = b.get();
  q->buffers.push_back(std::move(b));
  return 0;
}

OSStatus FakeHardware::queueEnqueueBuffer(AudioQueueRef q, AudioQueueBuffer* buffer) {
  std::lock_guard lock(mutex_);
  q->enqueued.push_back(buffer);
  return 0;
}

OSStatus FakeHardware::queueSetVolume(AudioQueueRef q, float volume) {
  std::lock_guard lock(mutex_);
  q->volume = volume;
  return 0;
}

OSStatus FakeHardware::queueStart(AudioQueueRef q) {
  std::lock_guard lock(mutex_);
  record("queueStart");
  if (auto f = failure("queueStart")) return *f;
  q->running = true;
  return 0;
}

OSStatus FakeHardware::queueStop(AudioQueueRef q, bool) {
  std::lock_guard lock(mutex_);
  record("queueStop");
  q->running = false;
  return 0;
}

OSStatus FakeHardware::queueDispose(AudioQueueRef q, bool) {
  std::lock_guard lock(mutex_);
  record("queueDispose");
  q->disposed = true;
  return 0;
}

}  // namespace ostrel
