// A device of a loaded driver, seen through the plug-in interface: the loader's DriverDevice
// plus what its bundle needs to keep it current. Threads and real-time rules as for
// DriverDevice.
#pragma once

#include <memory>

#include "driverhost/driver_bundle.h"

namespace driverhost {

class PlugInDevice : public DriverDevice {
 public:
  static std::unique_ptr<PlugInDevice> make(AudioServerPlugInDriverRef driver, AudioObjectID id);

  // Reads the streams and controls again, after a configuration change: between cycles, since a
  // cycle reads the streams.
  virtual void refresh() = 0;
  // A driver notice on one of the device's objects, as the device-level address hosts listen
  // to. False when the object is not the device's. A change of the device's objects re-reads its
  // controls, which no cycle reads, so a notice may be taken while a cycle runs; its streams
  // change only in a configuration change, after which refresh reads them.
  virtual bool translate(AudioObjectID object, const AudioObjectPropertyAddress& a,
                         AudioObjectPropertyAddress& out) = 0;
};

}  // namespace driverhost
