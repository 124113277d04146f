/*
 * Builds the C function table through which the audio server drives the plug-in. An entry turns
 * the opaque reference back into its Driver, asks the plug-in for the device or object with the
 * given ID, and forwards the call; if either lookup finds nothing, the answer is a bad-object
 * error, or false from HasProperty. Forwarded calls run inside a catch-all, which turns an
 * exception into a plain result. Property calls hold a shared pointer to their object, while
 * client, configuration and IO calls work on a plain device pointer. The table's address also
 * serves as the mark by which a reference is recognised.
 */
#include "aspl/Driver.hpp"

#include <cstring>

namespace aspl {

// A friend of Driver, which lets these static functions reach its count, context and plug-in. They
// keep no state of their own; what they need comes from the reference.
struct DriverCalls {
  // Runs f and passes its status on. The caller is on the far side of a C interface and cannot
  // handle a C++ exception, so whatever is thrown becomes kAudioHardwareUnspecifiedError. Taking
  // the callable as a template parameter avoids the allocation that std::function may make, which
  // matters for the IO calls.
  template <typename F>
  static OSStatus Guard(F&& f) {
    try {
      return f();
    } catch (...) {
      return kAudioHardwareUnspecifiedError;
    }
  }

  static bool IsInterface(REFIID uuid, CFUUIDRef wanted) {
    // The interface ID arrives as 16 raw bytes, so the CFUUID is unpacked to the same form and the
    // two are compared bytewise.
    CFUUIDBytes b = CFUUIDGetUUIDBytes(wanted);
    return std::memcmp(&uuid, &b, sizeof b) == 0;
  }

  static HRESULT QueryInterface(void* ref, REFIID uuid, LPVOID* out) {
    Driver* d = Driver::FromReference(ref);
    if (!d || !out) return E_POINTER;
    // IUnknown and the driver interface share one table, so both requests get the same reference.
    if (!IsInterface(uuid, IUnknownUUID) &&
        !IsInterface(uuid, kAudioServerPlugInDriverInterfaceUUID)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // The caller receives a counted reference and is expected to balance it with Release.
    d->refCount_.fetch_add(1, std::memory_order_relaxed);
    *out = d->GetReference();
    return S_OK;
  }

  static ULONG AddRef(void* ref) {
    Driver* d = Driver::FromReference(ref);
    // fetch_add returns the value before the addition, hence the + 1: a count of 1 becomes 2, and
    // 2 is returned.
    return d ? d->refCount_.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
  }

  static ULONG Release(void* ref) {
    Driver* d = Driver::FromReference(ref);
    if (!d) return 0;
    ULONG n = d->refCount_.load(std::memory_order_relaxed);
    // A plain decrement at zero would wrap the unsigned count round to a huge value. A failed
    // exchange reloads n, so the test for zero is repeated on the current count. From 2 the loop
    // stores 1 and 1 is returned; at 0 nothing is stored and 0 is returned.
    while (n > 0 && !d->refCount_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    return n > 0 ? n - 1 : 0;
  }

  static OSStatus Initialize(AudioServerPlugInDriverRef ref, AudioServerPlugInHostRef host) {
    Driver* d = Driver::FromReference(ref);
    if (!d) return kAudioHardwareBadObjectError;
    // Objects that share this context send their change notifications through this host. Until it
    // is set they find none and drop them.
    d->context_->SetHost(host);
    return kAudioHardwareNoError;
  }

  static OSStatus CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef,
                               const AudioServerPlugInClientInfo*, AudioObjectID*) {
    // Devices are not created at the server's request, so the output ID is left unwritten.
    return kAudioHardwareUnsupportedOperationError;
  }

  static OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) {
    return kAudioHardwareUnsupportedOperationError;
  }

  // Null stands for both a foreign reference and an unknown ID, so callers need one check. The
  // pointer does not own the device: the plug-in has to keep it alive for the length of the call.
  static Device* FindDevice(AudioServerPlugInDriverRef ref, AudioObjectID id) {
    Driver* d = Driver::FromReference(ref);
    return d ? d->plugin_->FindDevice(id) : nullptr;
  }

  static OSStatus AddDeviceClient(AudioServerPlugInDriverRef ref, AudioObjectID id,
                                  const AudioServerPlugInClientInfo* info) {
    Device* device = FindDevice(ref, id);
    if (!device) return kAudioHardwareBadObjectError;
    // The info is dereferenced in the forwarded call, so null has to be refused first.
    if (!info) return kAudioHardwareIllegalOperationError;
    return Guard([&] { return device->AddClient(*info); });
  }

  static OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef ref, AudioObjectID id,
                                     const AudioServerPlugInClientInfo* info) {
    Device* device = FindDevice(ref, id);
    if (!device) return kAudioHardwareBadObjectError;
    if (!info) return kAudioHardwareIllegalOperationError;
    return Guard([&] { return device->RemoveClient(*info); });
  }

  // The last argument is ignored. The action number is all that the device gets to tell which
  // change to carry out; the same holds when a change is aborted.
  static OSStatus PerformConfigurationChange(AudioServerPlugInDriverRef ref, AudioObjectID id,
                                             UInt64 action, void*) {
    Device* device = FindDevice(ref, id);
    if (!device) return kAudioHardwareBadObjectError;
    return Guard([&] { return device->PerformConfigurationChange(action); });
  }

  static OSStatus AbortConfigurationChange(AudioServerPlugInDriverRef ref, AudioObjectID id,
                                           UInt64 action, void*) {
    Device* device = FindDevice(ref, id);
    if (!device) return kAudioHardwareBadObjectError;
    return Guard([&] { return device->AbortConfigurationChange(action); });
  }

  // The shared pointer keeps the object alive until the entry returns, even if the plug-in drops
  // it meanwhile.
  static std::shared_ptr<Object> FindObject(AudioServerPlugInDriverRef ref, AudioObjectID id) {
    Driver* d = Driver::FromReference(ref);
    return d ? d->plugin_->FindObject(id) : nullptr;
  }

  // The address must not be null; the entries check it before coming here. The qualifier and data
  // pointers are borrowed, so the request must not outlive the call.
  static PropertyRequest Request(const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                 const void* qualifier, UInt32 dataSize, const void* data) {
    PropertyRequest r;
    r.address = *address;
    // A size without a pointer is zeroed, so that code going by the size does not read through
    // null.
    r.qualifierSize = qualifier ? qualifierSize : 0;
    r.qualifier = qualifier;
    r.dataSize = dataSize;
    r.data = data;
    return r;
  }

  static Boolean HasProperty(AudioServerPlugInDriverRef ref, AudioObjectID id, pid_t,
                             const AudioObjectPropertyAddress* address) {
    if (!address) return false;
    // Guard returns a status, which does not fit a Boolean result, so this entry catches for
    // itself and reports a failed lookup as an absent property.
    try {
      auto object = FindObject(ref, id);
      return object && object->HasProperty(*address);
    } catch (...) {
      return false;
    }
  }

  static OSStatus IsPropertySettable(AudioServerPlugInDriverRef ref, AudioObjectID id, pid_t,
                                     const AudioObjectPropertyAddress* address, Boolean* out) {
    if (!address || !out) return kAudioHardwareIllegalOperationError;
    return Guard([&] {
      auto object = FindObject(ref, id);
      return object ? object->IsPropertySettable(*address, out) : kAudioHardwareBadObjectError;
    });
  }

  static OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef ref, AudioObjectID id, pid_t,
                                      const AudioObjectPropertyAddress* address,
                                      UInt32 qualifierSize, const void* qualifier, UInt32* out) {
    if (!address || !out) return kAudioHardwareIllegalOperationError;
    return Guard([&] {
      auto object = FindObject(ref, id);
      // A lambda's return statements must deduce one type, and the error constant is an
      // enumerator, hence the cast to OSStatus.
      if (!object) return static_cast<OSStatus>(kAudioHardwareBadObjectError);
      return object->GetPropertyDataSize(Request(address, qualifierSize, qualifier, 0, nullptr),
                                         out);
    });
  }

  static OSStatus GetPropertyData(AudioServerPlugInDriverRef ref, AudioObjectID id, pid_t,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                  const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                  void* out) {
    // A null out is let through here, because the object accepts it when dataSize is 0.
    if (!address || !outSize) return kAudioHardwareIllegalOperationError;
    return Guard([&] {
      auto object = FindObject(ref, id);
      if (!object) return static_cast<OSStatus>(kAudioHardwareBadObjectError);
      // The buffer is passed twice: as the request's data, which the object may read, and as the
      // destination for the answer.
      return object->GetPropertyData(Request(address, qualifierSize, qualifier, dataSize, out),
                                     outSize, out);
    });
  }

  static OSStatus SetPropertyData(AudioServerPlugInDriverRef ref, AudioObjectID id, pid_t,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                  const void* qualifier, UInt32 dataSize, const void* data) {
    if (!address || !data) return kAudioHardwareIllegalOperationError;
    return Guard([&] {
      auto object = FindObject(ref, id);
      if (!object) return static_cast<OSStatus>(kAudioHardwareBadObjectError);
      return object->SetPropertyData(Request(address, qualifierSize, qualifier, dataSize, data));
    });
  }

  static OSStatus StartIO(AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32 client) {
    Device* device = FindDevice(ref, id);
    if (!device) return kAudioHardwareBadObjectError;
    return Guard([&] { return device->StartIO(client); });
  }

  static OSStatus StopIO(AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32 client) {
    Device* device = FindDevice(ref, id);
    if (!device) return kAudioHardwareBadObjectError;
    return Guard([&] { return device->StopIO(client); });
  }

  // The IO calls below run on the server's real-time threads: no allocation, no lock but the
  // device's IO lock, no system call.
  static OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32,
                                   Float64* sampleTime, UInt64* hostTime, UInt64* seed) {
    Device* device = FindDevice(ref, id);
    if (!device) return kAudioHardwareBadObjectError;
    return Guard([&] { return device->GetZeroTimeStamp(sampleTime, hostTime, seed); });
  }

  static OSStatus WillDoIOOperation(AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32,
                                    UInt32 operation, Boolean* willDo, Boolean* inPlace) {
    Device* device = FindDevice(ref, id);
    if (!device) return kAudioHardwareBadObjectError;
    return Guard([&] { return device->WillDoIOOperation(operation, willDo, inPlace); });
  }

  // Fills both the begin and the end slot of the table. There is nothing to prepare or finish
  // around an operation, so it only confirms that the device exists.
  static OSStatus BeginOrEndIOOperation(AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32,
                                        UInt32, UInt32, const AudioServerPlugInIOCycleInfo*) {
    return FindDevice(ref, id) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
  }

  static OSStatus DoIOOperation(AudioServerPlugInDriverRef ref, AudioObjectID id,
                                AudioObjectID stream, UInt32 client, UInt32 operation,
                                UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle,
                                void* mainBuffer, void* secondaryBuffer) {
    Device* device = FindDevice(ref, id);
    if (!device) return kAudioHardwareBadObjectError;
    return Guard([&] {
      return device->DoIOOperation(stream, client, operation, frames, cycle, mainBuffer,
                                   secondaryBuffer);
    });
  }

  static AudioServerPlugInDriverInterface table;
};

// Entries are matched by position and must follow the member order of
// AudioServerPlugInDriverInterface, starting with the reserved null. Swapping two of the same
// signature, such as StartIO and StopIO, would still compile. BeginOrEndIOOperation appears twice,
// on either side of DoIOOperation.
AudioServerPlugInDriverInterface DriverCalls::table = {
    nullptr,
    DriverCalls::QueryInterface,
    DriverCalls::AddRef,
    DriverCalls::Release,
    DriverCalls::Initialize,
    DriverCalls::CreateDevice,
    DriverCalls::DestroyDevice,
    DriverCalls::AddDeviceClient,
    DriverCalls::RemoveDeviceClient,
    DriverCalls::PerformConfigurationChange,
    DriverCalls::AbortConfigurationChange,
    DriverCalls::HasProperty,
    DriverCalls::IsPropertySettable,
    DriverCalls::GetPropertyDataSize,
    DriverCalls::GetPropertyData,
    DriverCalls::SetPropertyData,
    DriverCalls::StartIO,
    DriverCalls::StopIO,
    DriverCalls::GetZeroTimeStamp,
    DriverCalls::WillDoIOOperation,
    DriverCalls::BeginOrEndIOOperation,
    DriverCalls::DoIOOperation,
    DriverCalls::BeginOrEndIOOperation,
};

// ref_ stores this, so the driver must stay at its address; a copy's reference would lead back to
// the original.
Driver::Driver(std::shared_ptr<Context> context, std::shared_ptr<Plugin> plugin)
    : context_(std::move(context)), plugin_(std::move(plugin)), ref_{&DriverCalls::table, this} {}

Driver* Driver::FromReference(void* reference) {
  auto* r = static_cast<Reference*>(reference);
  // Recognises a reference by the table address it holds, and returns null for a null pointer or
  // another table. The check reads through the pointer, so it must point to readable memory.
  return (r && r->table == &DriverCalls::table) ? r->self : nullptr;
}

}  // namespace aspl
