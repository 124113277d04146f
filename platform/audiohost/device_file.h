// The simulated hardware the daemon starts with, read from a JSON device file:
//
//   {"devices": [{"uid": "spk", "name": "Built-in Speakers", "transport": "bltn",
//                 "output": 2, "input": 0, "dflt": 1, "volume": 0.75, "mute": false,
//                 "plugged": true, "drift": 0}, ...],
//    "defaultOutput": "spk"}
//
// "dflt" is a number, a boolean or "unreadable" (the property then fails to read); without
// "volume" or "mute" the device has no such control and the property fails, as on real hardware.
// "drift" is how far the device's own clock runs from the host's, in parts per million (a device
// at +1000 plays 48048 frames in a second of the host's); without it the device keeps the host's
// time, as the drivers' devices always do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace audiohost {

struct SimulatedDevice {
  std::string uid;
  std::string name;
  uint32_t transport = 0;
  uint32_t outputChannels = 0;
  uint32_t inputChannels = 0;
  std::optional<uint32_t> canBeDefault = 1u;  // none: unreadable
  std::optional<float> volume;
  std::optional<bool> mute;
  bool plugged = true;
  int32_t driftPPM = 0;
};

// The largest drift a device file may give, either way: a tenth, far beyond real hardware, so
// that tests can make what drift does show within seconds.
constexpr int32_t kMaxDriftPPM = 100000;

struct World {
  std::vector<SimulatedDevice> devices;
  std::string defaultOutput;  // uid; empty: the first plugged device that can play
};

// False with a message naming the offending place when the text is not a valid device file.
[[nodiscard]] bool parseDeviceFile(const std::string& text, World& world, std::string& error);

// One built-in speaker, for a daemon started without a device file.
World defaultWorld();

}  // namespace audiohost
