// Hosting a driver bundle through the plug-in interface, the way the audio server does: find the
// factory its Info.plist names for the plug-in type, load the executable, ask the factory for a
// driver, initialise it with our host interface, then publish and drive its devices.

#include "driverhost/driver_bundle.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "driverhost/bundle_info.h"
#include "driverhost/plugin_device.h"
#include "plugin/AudioServerPlugIn.h"

namespace driverhost {

namespace {

class Bundle;

// Our host interface; the driver hands its address back on every call.
struct Host {
  // Must stay the first member: the driver receives the address of this table, and self() casts
  // that address back to Host.
  AudioServerPlugInHostInterface table;
  Bundle* bundle;
};

// Owns one driver reference, the devices made from it and the state its callbacks fill. Notices
// and change requests are queued under mutex_, and the host thread later swaps the queues out and
// calls the driver with the lock free. The driver is given the address of host_.table, so the
// object must stay at one address while the driver lives.
class Bundle final : public DriverBundle {
 public:
  // The table has to be complete before load() passes it to Initialize, since a driver may call
  // back from within that call.
  Bundle(std::function<void()> wake) : wake_(std::move(wake)) {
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
    // Each stored value holds one reference of ours. They go after the driver's Release, during
    // which the driver can still call the storage functions.
    for (auto& [key, value] : storage_) CFRelease(value);
  }

  bool load(const std::string& path, std::string& error) {
    std::string executable, factoryName;
    if (!readBundleInfo(path, executable, factoryName, error)) return false;
    // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of at its first call
    // later. RTLD_LOCAL keeps the symbols of one driver from satisfying those of another.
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
    // The object begins with a pointer to its function table; both the table and the entry called
    // next are checked before use.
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
    // QueryInterface returned its own reference, which driver_ now holds until the destructor,
    // also when Initialize fails. Only then is the factory's reference dropped, so the object
    // survives even if both pointers are the same.
    driver_ = static_cast<AudioServerPlugInDriverRef>(iface);
    (*unknown)->Release(unknown);
    OSStatus s = (*driver_)->Initialize(driver_, &host_.table);
    if (s != kAudioHardwareNoError) {
      error = "driver of " + path + " failed to initialise (" + std::to_string(s) + ")";
      return false;
    }
    readDevices();
    return true;
  }

  std::vector<DriverDevice*> devices() override {
    std::vector<DriverDevice*> out;
    for (auto& d : devices_) {
      if (d.second.live) out.push_back(d.second.device.get());
    }
    return out;
  }

  // Works on a swapped-out copy because readDevices and translate call the driver, which may call
  // propertiesChanged in turn, and mutex_ is not recursive. Notices that arrive meanwhile wait for
  // the next call. One that no live device recognises is dropped.
  std::vector<DriverNotice> takeNotices() override {
    std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> raw;
    {
      std::lock_guard lock(mutex_);
      raw.swap(notices_);
    }
    std::vector<DriverNotice> out;
    for (auto& [object, a] : raw) {
      if (object == kAudioObjectPlugInObject) {
        if (a.mSelector == kAudioPlugInPropertyDeviceList ||
            a.mSelector == kAudioObjectPropertyOwnedObjects) {
          // Done at once, so later notices in the same batch are matched against the new device
          // list.
          readDevices();
          out.push_back({nullptr, {}});
        }
        continue;
      }
      for (auto& [id, entry] : devices_) {
        AudioObjectPropertyAddress device;
        if (entry.live && entry.device->translate(object, a, device)) {
          out.push_back({entry.device.get(), device});
          break;
        }
      }
    }
    return out;
  }

  bool hasConfigurationChanges() override {
    std::lock_guard lock(mutex_);
    return !changes_.empty();
  }

  void performConfigurationChanges() override {
    std::vector<Change> changes;
    {
      std::lock_guard lock(mutex_);
      // A request made while the driver performs one of these lands in the emptied queue and runs
      // on the next call, not in the loop below.
      changes.swap(changes_);
    }
    for (const Change& c : changes) {
      (*driver_)->PerformDeviceConfigurationChange(driver_, c.device, c.action, c.info);
      auto it = devices_.find(c.device);
      // The change may have replaced streams, formats or controls, so what the device caches about
      // them is read again.
      if (it != devices_.end()) it->second.device->refresh();
    }
  }

 private:
  struct Change {
    AudioObjectID device;
    UInt64 action;
    void* info;
  };
  struct Entry {
    std::unique_ptr<PlugInDevice> device;
    // False while the id is missing from the driver's latest list; devices() and takeNotices()
    // then pass over the entry.
    bool live = true;
  };

  // Devices a driver drops stay allocated, so a pointer the daemon still holds never dangles.
  void readDevices() {
    AudioObjectPropertyAddress pa{kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal,
                                  0};
    UInt32 size = 0, out = 0;
    std::vector<AudioObjectID> ids;
    // An id takes 4 bytes, so the upper bound admits 1024 devices. A size out of range or a failed
    // call leaves ids empty.
    if ((*driver_)->GetPropertyDataSize(driver_, kAudioObjectPlugInObject, 0, &pa, 0, nullptr,
                                        &size) == kAudioHardwareNoError &&
        size >= 4 && size <= 4096) {
      ids.resize(size / 4);
      if ((*driver_)->GetPropertyData(driver_, kAudioObjectPlugInObject, 0, &pa, 0, nullptr, size,
                                      &out, ids.data()) != kAudioHardwareNoError) {
        ids.clear();
      }
      // The driver may write less than it announced if the list shrank between the two calls: 12
      // bytes announced and 8 written leave two ids.
      ids.resize(std::min<size_t>(ids.size(), out / 4));
    }
    // Every entry is marked dropped, then those still listed are revived, so an empty list leaves
    // no device live.
    for (auto& [id, entry] : devices_) entry.live = false;
    for (AudioObjectID id : ids) {
      auto it = devices_.find(id);
      if (it == devices_.end()) {
        devices_[id] = Entry{PlugInDevice::make(driver_, id), true};
      } else {
        // An id that returns keeps its old object, so pointers handed out earlier refer to the
        // device again. Its cached streams and controls are not read anew here.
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
      for (UInt32 i = 0; i < count; ++i) b->notices_.emplace_back(object, addresses[i]);
    }
    // Called after the lock is released, so a wake_ that leads straight into takeNotices does not
    // block on mutex_.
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
    // The lock spans both the lookup and the retain, so a write or delete on another thread can't
    // free the value before the caller has its own reference. A missing key gives null and still
    // counts as success.
    std::lock_guard lock(b->mutex_);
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
      // info is kept as a bare pointer and handed back unchanged when the change is performed, so
      // what it points to must last until then.
      b->changes_.push_back({device, action, info});
    }
    b->wake_();
    return kAudioHardwareNoError;
  }

  std::function<void()> wake_;
  Host host_{};
  AudioServerPlugInDriverRef driver_ = nullptr;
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
    // The length test leaves out a name that is nothing but the suffix: ".driver" has 7
    // characters, while "A.driver" has 8 and matches at offset 1. The entry's type is not looked
    // at; loadDriverBundle refuses what is not a folder.
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".driver") == 0) {
      found.push_back(dir + "/" + name);
    }
  }
  closedir(folder);
  // readdir promises no order. Only the new names are sorted, so entries already in paths keep
  // their places ahead of them.
  std::sort(found.begin(), found.end());
  paths.insert(paths.end(), found.begin(), found.end());
  return true;
}

std::unique_ptr<DriverBundle> loadDriverBundle(const std::string& path, std::function<void()> wake,
                                               std::string& error) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder is accepted.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = path + " is not a bundle folder";
    return nullptr;
  }
  auto bundle = std::make_unique<Bundle>(std::move(wake));
  if (!bundle->load(path, error)) return nullptr;
  return bundle;
}

}  // namespace driverhost
