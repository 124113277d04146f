// Any device file gives a world or a reason, and a world it gives is one the daemon can start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "audiohost/device_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  audiohost::World world;
  std::string error;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!audiohost::parseDeviceFile(text, world, error)) {
    if (error.empty()) abort();
    return 0;
  }
  std::set<std::string> uids;
  for (const auto& d : world.devices) {
    if (d.uid.empty() || !uids.insert(d.uid).second || d.outputChannels > 64 ||
        d.inputChannels > 64) {
      abort();
    }
    if (d.volume && !(*d.volume >= 0.0f && *d.volume <= 1.0f)) abort();
  }
  if (!world.defaultOutput.empty() && !uids.count(world.defaultOutput)) abort();
  return 0;
}
