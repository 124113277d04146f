// The base of every audio object (plug-in, device, stream, control): its identity, its owner and
// the property protocol of the plug-in interface.
//
// A subclass answers properties in one place, GetProperty(), by filling a PropertyValue; the
// size query, the data copy, truncation of arrays and the size checks are done here once, so a
// property can never report one size and deliver another.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "aspl/Context.hpp"

namespace aspl {

// What a caller handed in with a property request. `data` is the caller's buffer on a data
// request (some properties convert the value it holds) and null on a size request.
struct PropertyRequest {
  AudioObjectPropertyAddress address;
  UInt32 qualifierSize = 0;
  const void* qualifier = nullptr;
  UInt32 dataSize = 0;
  const void* data = nullptr;
};

class PropertyValue {
 public:
  template <typename T>
  void Set(const T& value) {
    Assign(&value, sizeof value, 0);
  }
  // Arrays are cut to whole elements when the caller's buffer is short.
  template <typename T>
  void SetArray(const std::vector<T>& values) {
    Assign(values.data(), values.size() * sizeof(T), sizeof(T));
  }
  // Delivered as a new CFStringRef that the caller releases.
  void SetString(std::string text) {
    text_ = std::move(text);
    isString_ = true;
    bytes_.clear();
  }
  void SetBytes(const void* data, size_t size) { Assign(data, size, 0); }

  UInt32 Size() const;
  // Copies into the caller's buffer; kAudioHardwareBadPropertySizeError if a value that cannot
  // be cut does not fit.
  [[nodiscard]] OSStatus CopyTo(UInt32 capacity, UInt32* outSize, void* out) const;

 private:
  void Assign(const void* data, size_t size, size_t elementSize);

  std::vector<unsigned char> bytes_;
  size_t elementSize_ = 0;
  bool isString_ = false;
  std::string text_;
};

class Object : public std::enable_shared_from_this<Object> {
 public:
  Object(std::shared_ptr<Context> context, AudioClassID classID, AudioClassID baseClassID,
         AudioObjectID objectID = kAudioObjectUnknown);
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  AudioObjectID GetID() const { return id_; }
  AudioClassID GetClass() const { return class_; }
  AudioClassID GetBaseClass() const { return baseClass_; }
  AudioObjectID GetOwnerID() const { return owner_.load(std::memory_order_acquire); }
  void SetOwnerID(AudioObjectID owner) { owner_.store(owner, std::memory_order_release); }
  const std::shared_ptr<Context>& GetContext() const { return context_; }

  // This object or one it owns, at any depth; null if none has the ID.
  virtual std::shared_ptr<Object> FindObject(AudioObjectID objectID);
  // IDs of the objects this one owns, those in `scope` (global: all).
  virtual std::vector<AudioObjectID> GetOwnedObjectIDs(AudioObjectPropertyScope scope) const;
  bool IsInstance(AudioClassID classID) const;

  // The plug-in interface's property calls. Never throw.
  bool HasProperty(const AudioObjectPropertyAddress& address) const;
  [[nodiscard]] OSStatus IsPropertySettable(const AudioObjectPropertyAddress& address,
                                            Boolean* out) const;
  [[nodiscard]] OSStatus GetPropertyDataSize(const PropertyRequest& request, UInt32* outSize) const;
  [[nodiscard]] OSStatus GetPropertyData(const PropertyRequest& request, UInt32* outSize,
                                         void* out) const;
  [[nodiscard]] OSStatus SetPropertyData(const PropertyRequest& request);

 protected:
  // Fill `value` for the request, or return a status; kAudioHardwareUnknownPropertyError for a
  // property the object does not have. Subclasses handle their own selectors and pass the rest
  // to their base.
  [[nodiscard]] virtual OSStatus GetProperty(const PropertyRequest& request,
                                             PropertyValue& value) const;
  // kAudioHardwareUnknownPropertyError if the object does not have the property; otherwise
  // whether it can be set.
  [[nodiscard]] virtual OSStatus IsSettable(const AudioObjectPropertyAddress& address,
                                            bool& settable) const;
  [[nodiscard]] virtual OSStatus SetProperty(const PropertyRequest& request);

  // Tells the audio server, if one is attached, that these properties changed. Call it without
  // holding the device's IO lock: the server's listeners read properties back.
  void NotifyPropertiesChanged(
      std::initializer_list<AudioObjectPropertySelector> selectors,
      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;

 private:
  std::shared_ptr<Context> context_;
  AudioObjectID id_;
  AudioClassID class_;
  AudioClassID baseClass_;
  std::atomic<AudioObjectID> owner_{kAudioObjectUnknown};
};

// The text of a string reference as UTF-8. The direct pointer to a string's text is only a
// shortcut (a string kept in another encoding has none), so the text is copied out when it is
// missing. False, with out empty, for a null reference or a string that cannot be converted.
bool CopyText(CFStringRef string, std::string& out);

// Reads a value of exactly type T from a set request.
template <typename T>
[[nodiscard]] OSStatus ReadValue(const PropertyRequest& request, T& out) {
  if (!request.data) return kAudioHardwareIllegalOperationError;
  if (request.dataSize < sizeof(T)) return kAudioHardwareBadPropertySizeError;
  __builtin_memcpy(&out, request.data, sizeof(T));
  return kAudioHardwareNoError;
}

}  // namespace aspl
