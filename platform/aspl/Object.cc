/*
 * Holds the property handling that audio objects share. The public calls check pointers, catch
 * exceptions and then use GetProperty, IsSettable and SetProperty, which subclasses override for
 * their own selectors before deferring to the versions here. An answer is first gathered in a
 * PropertyValue and then copied to the caller's buffer. The unknown-property status carries
 * meaning: it is how the other calls learn that a property does not exist. Changes travel the
 * other way, from the object to the host.
 */
#include "aspl/Object.hpp"

#include <cstring>

namespace aspl {

// Copies the bytes, so the source may be a temporary. An element size of 0 marks a value that must
// be delivered whole; any other size allows it to be cut between elements.
void PropertyValue::Assign(const void* data, size_t size, size_t elementSize) {
  const auto* p = static_cast<const unsigned char*>(data);
  bytes_.assign(p, p + size);
  elementSize_ = elementSize;
  isString_ = false;
}

UInt32 PropertyValue::Size() const {
  // A string is delivered as a CFString reference, so its size is that of the reference, not of
  // the text.
  return isString_ ? sizeof(CFStringRef) : static_cast<UInt32>(bytes_.size());
}

OSStatus PropertyValue::CopyTo(UInt32 capacity, UInt32* outSize, void* out) const {
  if (isString_) {
    // Checked before the string is created, since returning afterwards would leak it.
    if (capacity < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    // Each read creates a new string, and the reader who receives it must release it. Creation
    // fails if the text is not valid UTF-8.
    CFStringRef s = CFStringCreateWithCString(nullptr, text_.c_str(), kCFStringEncodingUTF8);
    if (!s) return kAudioHardwareUnspecifiedError;
    std::memcpy(out, &s, sizeof s);
    *outSize = sizeof s;
    return kAudioHardwareNoError;
  }
  size_t n = bytes_.size();
  if (capacity < n) {
    if (elementSize_ == 0) return kAudioHardwareBadPropertySizeError;
    // Rounds down to whole elements: a 10-byte buffer and 4-byte IDs give 10 / 4 * 4 = 8, so two
    // IDs are copied.
    n = capacity / elementSize_ * elementSize_;
  }
  if (n) std::memcpy(out, bytes_.data(), n);
  *outSize = static_cast<UInt32>(n);
  return kAudioHardwareNoError;
}

bool CopyText(CFStringRef string, std::string& out) {
  out.clear();
  if (!string) return false;
  // A null here does not mean failure: the string may simply not be stored in this form, and is
  // then converted below.
  if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) {
    out = direct;
    return true;
  }
  // The maximum leaves out the terminator, hence the + 1. Three characters need at most 9 bytes in
  // UTF-8, so room is 10.
  const CFIndex room =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::string text(static_cast<size_t>(room), '\0');
  if (!CFStringGetCString(string, text.data(), room, kCFStringEncodingUTF8)) return false;
  // The buffer was sized for the worst case, so it is cut at the terminator.
  text.resize(std::strlen(text.c_str()));
  out = std::move(text);
  return true;
}

// An explicit ID is kept; kAudioObjectUnknown asks the context for a new one. That call uses the
// member because the parameter has been moved from, so context_ must be declared before id_.
Object::Object(std::shared_ptr<Context> context, AudioClassID classID, AudioClassID baseClassID,
               AudioObjectID objectID)
    : context_(std::move(context)),
      id_(objectID != kAudioObjectUnknown ? objectID : context_->NewObjectID()),
      class_(classID),
      baseClass_(baseClassID) {}

std::shared_ptr<Object> Object::FindObject(AudioObjectID objectID) {
  // shared_from_this requires that the object is already held by a shared pointer.
  return objectID == id_ ? shared_from_this() : nullptr;
}

std::vector<AudioObjectID> Object::GetOwnedObjectIDs(AudioObjectPropertyScope) const { return {}; }

bool Object::IsInstance(AudioClassID classID) const {
  return classID == class_ || classID == baseClass_ || classID == kAudioObjectClassID ||
         classID == kAudioObjectClassIDWildcard;
}

OSStatus Object::GetProperty(const PropertyRequest& request, PropertyValue& value) const {
  switch (request.address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      value.Set<AudioClassID>(baseClass_);
      return kAudioHardwareNoError;
    case kAudioObjectPropertyClass:
      value.Set<AudioClassID>(class_);
      return kAudioHardwareNoError;
    case kAudioObjectPropertyOwner:
      value.Set<AudioObjectID>(GetOwnerID());
      return kAudioHardwareNoError;
    case kAudioObjectPropertyOwnedObjects: {
      // The qualifier, when given, is a list of class IDs to keep.
      std::vector<AudioObjectID> ids = GetOwnedObjectIDs(request.address.mScope);
      // Division drops a trailing partial ID: 10 bytes hold two classes. With none, the list stays
      // unfiltered.
      size_t classes = request.qualifier ? request.qualifierSize / sizeof(AudioClassID) : 0;
      if (classes) {
        std::vector<AudioClassID> wanted(classes);
        std::memcpy(wanted.data(), request.qualifier, classes * sizeof(AudioClassID));
        std::vector<AudioObjectID> kept;
        auto self = const_cast<Object*>(this);
        for (AudioObjectID id : ids) {
          auto object = self->FindObject(id);
          for (AudioClassID c : wanted)
            if (object && object->IsInstance(c)) {
              kept.push_back(id);
              // Stops at the first match, so an object that fits two wanted classes is listed
              // once.
              break;
            }
        }
        ids = std::move(kept);
      }
      value.SetArray(ids);
      return kAudioHardwareNoError;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus Object::IsSettable(const AudioObjectPropertyAddress& address, bool& settable) const {
  PropertyRequest probe{address};
  PropertyValue ignored;
  // Reads the property just to learn whether it exists. Any status other than unknown counts as
  // existing, and such a property is read-only by default.
  OSStatus status = GetProperty(probe, ignored);
  if (status == kAudioHardwareUnknownPropertyError) return status;
  settable = false;
  return kAudioHardwareNoError;
}

// Reached when no subclass took the write. The IsSettable call separates an unknown property from
// one that exists but cannot be written.
OSStatus Object::SetProperty(const PropertyRequest& request) {
  bool settable = false;
  OSStatus status = IsSettable(request.address, settable);
  if (status) return status;
  return kAudioHardwareUnsupportedOperationError;
}

bool Object::HasProperty(const AudioObjectPropertyAddress& address) const {
  try {
    PropertyRequest probe{address};
    PropertyValue ignored;
    return GetProperty(probe, ignored) != kAudioHardwareUnknownPropertyError;
  } catch (...) {
    return false;
  }
}

OSStatus Object::IsPropertySettable(const AudioObjectPropertyAddress& address, Boolean* out) const {
  if (!out) return kAudioHardwareIllegalOperationError;
  try {
    bool settable = false;
    OSStatus status = IsSettable(address, settable);
    // The output is written only on success.
    if (status == kAudioHardwareNoError) *out = settable;
    return status;
  } catch (...) {
    return kAudioHardwareUnspecifiedError;
  }
}

OSStatus Object::GetPropertyDataSize(const PropertyRequest& request, UInt32* outSize) const {
  if (!outSize) return kAudioHardwareIllegalOperationError;
  try {
    // Runs the full getter without a buffer. An array may grow before the data is fetched, in
    // which case CopyTo cuts it to the caller's capacity.
    PropertyRequest sizing = request;
    sizing.data = nullptr;
    sizing.dataSize = 0;
    PropertyValue value;
    OSStatus status = GetProperty(sizing, value);
    if (status == kAudioHardwareNoError) *outSize = value.Size();
    return status;
  } catch (...) {
    return kAudioHardwareUnspecifiedError;
  }
}

OSStatus Object::GetPropertyData(const PropertyRequest& request, UInt32* outSize, void* out) const {
  // A null buffer is accepted only with a capacity of 0.
  if (!outSize || (!out && request.dataSize)) return kAudioHardwareIllegalOperationError;
  try {
    PropertyValue value;
    OSStatus status = GetProperty(request, value);
    if (status) return status;
    return value.CopyTo(request.dataSize, outSize, out);
  } catch (...) {
    return kAudioHardwareUnspecifiedError;
  }
}

OSStatus Object::SetPropertyData(const PropertyRequest& request) {
  if (!request.data) return kAudioHardwareIllegalOperationError;
  try {
    return SetProperty(request);
  } catch (...) {
    return kAudioHardwareUnspecifiedError;
  }
}

void Object::NotifyPropertiesChanged(std::initializer_list<AudioObjectPropertySelector> selectors,
                                     AudioObjectPropertyScope scope) const {
  AudioServerPlugInHostRef host = context_->GetHost();
  // Without a host the change is dropped, not queued.
  if (!host || !host->PropertiesChanged || selectors.size() == 0) return;
  std::vector<AudioObjectPropertyAddress> addresses;
  for (auto s : selectors) addresses.push_back({s, scope, kAudioObjectPropertyElementMain});
  // All changes go out in one call, under one scope and the main element. The address array lives
  // only until this function returns.
  host->PropertiesChanged(host, id_, static_cast<UInt32>(addresses.size()), addresses.data());
}

}  // namespace aspl
