// The system object and its devices: which devices are plugged, which is the default output,
// every property read and write, and the notices listeners get when something changes. Simulated
// hardware and the devices of loaded drivers are the same kind of object here.

#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "audiohost/property_value.h"
#include "audiohost/server.h"
#include "audiohost/simulated_device.h"

namespace audiohost {

using nlohmann::json;

namespace {

// The wildcard counts only on the listener's side, in want; have is the address that changed.
bool matches(uint32_t want, uint32_t have, uint32_t wildcard) {
  return want == have || want == wildcard;
}

constexpr AudioObjectPropertyAddress kDevicesAddress{kAudioHardwarePropertyDevices,
                                                     kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kDefaultOutputAddress{
    kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};

}  // namespace

// The server owns listenFd from here on and closes it in its destructor. A device with a drift
// gets a clock of its own, appended to clocks_ and found again by its index.
Server::Server(int listenFd, World world)
    : listenFd_(listenFd), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  scratch_.resize(kCycleFrames * kBusChannels);
  for (auto& hw : world.devices) {
    Device& d = addDevice(hw.uid);
    d.hardware = true;
    d.plugged = hw.plugged;
    if (hw.driftPPM != 0) {
      clocks_.push_back(Clock{hw.driftPPM});
      d.clock = clocks_.size() - 1;
    }
    uint32_t id = d.id;
    // hw is moved into the device here, so its uid, plugged state and drift have to be read before
    // this.
    d.owned = std::make_unique<SimulatedHardware>(
        std::move(hw), id, [this, id](const AudioObjectPropertyAddress& a) { notify(id, a); });
    d.io = d.owned.get();
    if (d.uid == world.defaultOutput) defaultOutput_ = id;
  }
  // Zero means no default output. It is still zero here when the world names none or names a
  // device it does not have.
  if (defaultOutput_ == 0) {
    for (auto& [id, d] : devices_) {
      if (d->plugged && canBeDefaultOutput(*d)) {
        defaultOutput_ = id;
        break;
      }
    }
  }
  updateIO();
}

Server::~Server() {
  for (auto& [id, c] : conns_) close(c->fd);
  // IO is stopped while the drivers and simulated devices still exist, as members are destroyed
  // only after this body.
  for (auto& [id, d] : devices_) {
    if (d->ioRunning) d->io->stopIO(d->ioClient);
  }
  close(listenFd_);
  close(wakeFd_);
}

// The caller must set io before updateIO or a property call reaches the device. The reference
// stays good as devices_ grows, because the map holds pointers.
Server::Device& Server::addDevice(std::string uid) {
  auto d = std::make_unique<Device>();
  d->id = nextDeviceID_++;
  d->uid = std::move(uid);
  Device& made = *d;
  devices_[made.id] = std::move(d);
  return made;
}

bool Server::addDriver(const std::string& path, std::string& error) {
  int fd = wakeFd_;
  auto bundle = driverhost::loadDriverBundle(
      path,
      [fd] {
        // The callback only adds one to the event counter, which wakes the poll loop; the work
        // itself is done in takeDriverNotices. Several calls before the loop wakes merge into one
        // wake-up.
        uint64_t one = 1;
        ssize_t n = write(fd, &one, sizeof one);
        (void)n;
      },
      error);
  if (!bundle) return false;
  bundle->takeNotices();  // what Initialize published is read below in full
  drivers_.push_back(std::move(bundle));
  publishDriverDevices();
  return true;
}

// Brings devices_ in line with what the drivers list now. Devices that are gone stay in the map as
// unplugged, so their ids are not given to others.
void Server::publishDriverDevices() {
  std::set<driverhost::DriverDevice*> current;
  bool changed = false;
  for (auto& bundle : drivers_) {
    for (driverhost::DriverDevice* dd : bundle->devices()) {
      current.insert(dd);
      Device* known = nullptr;
      for (auto& [id, d] : devices_) {
        // A match is the same device object, or an unplugged entry with the same uid, so a device
        // that went away and comes back gets its old id.
        if (!d->hardware && (d->io == dd || (d->uid == dd->uid() && !d->plugged))) {
          known = d.get();
          break;
        }
      }
      if (known) {
        if (!known->plugged || known->io != dd) changed = true;
        known->io = dd;
        known->plugged = true;
        continue;
      }
      addDevice(dd->uid()).io = dd;
      changed = true;
    }
  }
  // This has to wait until every driver's devices are in current, or those of a later driver would
  // look gone.
  for (auto& [id, d] : devices_) {
    if (!d->hardware && d->plugged && !current.count(d->io)) {
      // The device object may no longer exist, so its pointer is only compared. With ioRunning
      // false and clients empty, updateIO calls neither stopIO nor removeClient on it.
      d->ioRunning = false;  // the driver dropped the device, and its IO with it
      d->clients.clear();
      d->plugged = false;
      changed = true;
      if (defaultOutput_ == id) defaultOutput_ = 0;
    }
  }
  if (defaultOutput_ == 0) {
    for (auto& [id, d] : devices_) {
      if (d->plugged && canBeDefaultOutput(*d)) {
        defaultOutput_ = id;
        notify(kAudioObjectSystemObject, kDefaultOutputAddress);
        break;
      }
    }
  }
  if (changed) notify(kAudioObjectSystemObject, kDevicesAddress);
  // Comes after the default is settled, since queues with no uid play into the default output.
  updateIO();
}

void Server::takeDriverNotices() {
  uint64_t count;
  // One read takes the whole count and resets it to zero; the next fails because the descriptor
  // does not block, which ends the loop. Draining before the notices are taken means one that
  // arrives later wakes the loop again.
  while (read(wakeFd_, &count, sizeof count) > 0) {
  }
  for (auto& bundle : drivers_) {
    // Done before takeNotices, so that notices raised by the changes can go out in the same pass.
    bundle->performConfigurationChanges();
    for (const driverhost::DriverNotice& n : bundle->takeNotices()) {
      // A notice without a device is about the set of devices, so the whole list is read again.
      if (!n.device) {
        publishDriverDevices();
        continue;
      }
      for (auto& [id, d] : devices_) {
        if (d->plugged && d->io == n.device) notify(id, n.address);
      }
    }
  }
}

// An unplugged device is treated as absent, which is why the property calls below answer
// kAudioHardwareBadObjectError for it.
Server::Device* Server::device(uint32_t id) {
  auto it = devices_.find(id);
  return it != devices_.end() && it->second->plugged ? it->second.get() : nullptr;
}

Server::Device* Server::deviceByUID(const std::string& uid, bool pluggedOnly) {
  for (auto& [id, d] : devices_) {
    if (d->uid == uid && (d->plugged || !pluggedOnly)) return d.get();
  }
  return nullptr;
}

// A device that cannot tell keeps the benefit of the doubt, as the real system gives it.
bool Server::canBeDefaultOutput(Device& d) {
  if (!d.io->hasOutput()) return false;
  uint32_t value = 1, size = sizeof value;
  AudioObjectPropertyAddress a{kAudioDevicePropertyDeviceCanBeDefaultDevice,
                               kAudioObjectPropertyScopeOutput, 0};
  if (d.io->getProperty(a, size, &value) != kAudioHardwareNoError) return true;
  return value != 0;
}

OSStatus Server::propertySize(uint32_t object, const AudioObjectPropertyAddress& a,
                              uint32_t& size) {
  if (object == kAudioObjectSystemObject) {
    if (a.mSelector == kAudioHardwarePropertyDevices) {
      size = 0;
      // Four bytes for each plugged device: three devices with one unplugged give 8. This must
      // count the same devices as the list in property().
      for (auto& [id, d] : devices_) size += d->plugged ? 4 : 0;
      return kAudioHardwareNoError;
    }
    if (a.mSelector == kAudioHardwarePropertyDefaultOutputDevice) {
      size = 4;
      return kAudioHardwareNoError;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  Device* d = device(object);
  if (!d) return kAudioHardwareBadObjectError;
  return d->io->getPropertySize(a, size);
}

OSStatus Server::property(uint32_t object, const AudioObjectPropertyAddress& a, uint32_t& size,
                          void* data) {
  if (object == kAudioObjectSystemObject) {
    if (a.mSelector == kAudioHardwarePropertyDevices) {
      std::vector<AudioObjectID> ids;
      for (auto& [id, d] : devices_) {
        if (d->plugged) ids.push_back(id);
      }
      return putList(ids, size, data);
    }
    if (a.mSelector == kAudioHardwarePropertyDefaultOutputDevice) {
      return putValue(defaultOutput_, size, data);
    }
    return kAudioHardwareUnknownPropertyError;
  }
  Device* d = device(object);
  if (!d) return kAudioHardwareBadObjectError;
  return d->io->getProperty(a, size, data);
}

OSStatus Server::stringProperty(uint32_t object, const AudioObjectPropertyAddress& a,
                                std::string& value) {
  if (object == kAudioObjectSystemObject) return kAudioHardwareUnknownPropertyError;
  Device* d = device(object);
  if (!d) return kAudioHardwareBadObjectError;
  return d->io->getString(a, value);
}

OSStatus Server::setProperty(uint32_t object, const AudioObjectPropertyAddress& a,
                             const std::string& data) {
  if (object == kAudioObjectSystemObject) {
    if (a.mSelector == kAudioHardwarePropertyDefaultOutputDevice) {
      if (data.size() != 4) return kAudioHardwareBadPropertySizeError;
      uint32_t id;
      // Copied rather than cast, as the bytes of a string need not be aligned for a uint32_t.
      memcpy(&id, data.data(), 4);
      return setDefaultOutput(id);
    }
    // The list is a known property that cannot be written, hence a different error from the one
    // for unknown selectors.
    if (a.mSelector == kAudioHardwarePropertyDevices) return kAudioHardwareIllegalOperationError;
    return kAudioHardwareUnknownPropertyError;
  }
  Device* d = device(object);
  if (!d) return kAudioHardwareBadObjectError;
  return d->io->setProperty(a, uint32_t(data.size()), data.data());
}

OSStatus Server::setDefaultOutput(uint32_t id) {
  OSStatus injected;
  if (takeFailure("setDefaultOutput", injected)) return injected;
  Device* d = device(id);
  if (!d) return kAudioHardwareBadObjectError;
  if (!canBeDefaultOutput(*d)) return kAudioHardwareIllegalOperationError;
  // Choosing the current default again succeeds without a notice.
  if (defaultOutput_ != id) {
    defaultOutput_ = id;
    notify(kAudioObjectSystemObject, kDefaultOutputAddress);
    updateIO();
  }
  return kAudioHardwareNoError;
}

// Each client gets at most one message per change, carrying the ids of all its listeners that
// match. A failing send only marks the connection dead and leaves it in conns_ until sweep(), so
// the loop stays valid.
void Server::notify(uint32_t object, const AudioObjectPropertyAddress& a) {
  for (auto& [cid, conn] : conns_) {
    if (conn->dead) continue;
    json ids = json::array();
    for (const auto& l : conn->listeners) {
      if (l.object == object &&
          matches(l.address.mSelector, a.mSelector, kAudioObjectPropertySelectorWildcard) &&
          matches(l.address.mScope, a.mScope, kAudioObjectPropertyScopeWildcard) &&
          matches(l.address.mElement, a.mElement, kAudioObjectPropertyElementWildcard)) {
        ids.push_back(l.id);
      }
    }
    if (ids.empty()) continue;
    send(*conn, encode({{"ev", ev::kProperty},
                        {"lids", ids},
                        {"obj", object},
                        {"sel", a.mSelector},
                        {"scope", a.mScope},
                        {"elem", a.mElement}}));
  }
}

void Server::plug(Device& d, bool makeDefault) {
  d.plugged = true;
  notify(kAudioObjectSystemObject, kDevicesAddress);
  // The device also becomes the default unasked when there is none. Clients hear of the new list
  // first, so they know the device before it is named as default.
  if ((makeDefault || defaultOutput_ == 0) && canBeDefaultOutput(d) && defaultOutput_ != d.id) {
    defaultOutput_ = d.id;
    notify(kAudioObjectSystemObject, kDefaultOutputAddress);
  }
  updateIO();
}

void Server::unplug(Device& d) {
  // Sent while the device still counts as plugged, so it goes out before the state changes.
  notify(d.id, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0});
  d.plugged = false;
  // IO procedures are stopped for good and do not resume when the device is plugged in again.
  // Queues keep their started state: those without a uid move to the new default, and while a
  // queue has no running device playQueues drains it on clock 0.
  for (auto& [id, p] : procs_) {
    if (p.device == d.id) p.started = false;
  }
  notify(kAudioObjectSystemObject, kDevicesAddress);
  if (defaultOutput_ == d.id) {
    // Like the real system: back to the first hardware output that may be the default.
    defaultOutput_ = 0;
    // The first pass looks at hardware only, the second at any plugged device, so a driver's
    // device is chosen only when no hardware output will do.
    for (int pass = 0; pass < 2 && !defaultOutput_; ++pass) {
      for (auto& [id, other] : devices_) {
        if (other->plugged && (pass == 1 || other->hardware) && canBeDefaultOutput(*other)) {
          defaultOutput_ = id;
          break;
        }
      }
    }
    // Sent even if nothing was found, so clients learn that the default is now 0.
    notify(kAudioObjectSystemObject, kDefaultOutputAddress);
  }
  // Here the device object still exists, so updateIO stops its IO and removes its clients in the
  // normal way.
  updateIO();
}

}  // namespace audiohost
