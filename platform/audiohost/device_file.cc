/*
 * Reads a JSON description of simulated devices into a World, and supplies a built-in World with
 * one pair of speakers. parseDeviceFile has parseDevice check and fill one device per array entry,
 * then checks the default output against the finished list. The first problem ends the parse with
 * false and a text in error. The result is built aside and moved to the caller at the end, so a
 * failed parse leaves the caller's World as it was.
 */
#include "audiohost/device_file.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "audiohost/protocol.h"

namespace audiohost {

namespace {

using nlohmann::json;

// A missing key leaves out as the caller set it, which is how defaults work here. Null and 2.0 are
// refused, as neither is a JSON integer. An unsigned value too big for int64_t turns negative in
// get and fails the lower bound.
bool channels(const json& d, const char* key, uint32_t& out, std::string& error,
              const std::string& where) {
  if (!d.contains(key)) return true;
  const json& v = d[key];
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 64) {
    error = where + ": \"" + key + "\" must be a whole number from 0 to 64";
    return false;
  }
  out = uint32_t(v.get<int64_t>());
  return true;
}

// On failure hw may be half filled; the caller discards it.
bool parseDevice(const json& d, SimulatedDevice& hw, std::string& error, const std::string& where) {
  if (!d.is_object()) {
    error = where + ": not an object";
    return false;
  }
  if (!d.contains("uid") || !d["uid"].is_string() || d["uid"].get<std::string>().empty()) {
    error = where + ": \"uid\" must be a non-empty string";
    return false;
  }
  hw.uid = d["uid"].get<std::string>();
  hw.name = hw.uid;
  if (d.contains("name")) {
    if (!d["name"].is_string()) {
      error = where + ": \"name\" must be a string";
      return false;
    }
    hw.name = d["name"].get<std::string>();
  }
  hw.transport = fourCC("bltn");
  if (d.contains("transport")) {
    if (!d["transport"].is_string() || d["transport"].get<std::string>().size() != 4 ||
        !parseFourCC(d["transport"].get<std::string>(), hw.transport)) {
      error = where + ": \"transport\" must be a four-character code such as \"bltn\"";
      return false;
    }
  }
  // Output defaults to stereo, so a device with only inputs has to say "output": 0. Without an
  // "input" key the count stays as SimulatedDevice sets it.
  hw.outputChannels = 2;
  if (!channels(d, "output", hw.outputChannels, error, where) ||
      !channels(d, "input", hw.inputChannels, error, where)) {
    return false;
  }
  // A number is kept as given, so 2 stays 2, while true and false become 1 and 0. Negative numbers
  // and those above 32 bits are refused.
  if (d.contains("dflt")) {
    const json& v = d["dflt"];
    if (v.is_boolean()) {
      hw.canBeDefault = v.get<bool>() ? 1u : 0u;
    } else if (v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFFFFFFull) {
      hw.canBeDefault = uint32_t(v.get<uint64_t>());
    } else if (v == "unreadable") {
      // No value is not the same as 0: the default output check counts it as 1, so such a device
      // may still be the default.
      hw.canBeDefault.reset();
    } else {
      error = where + ": \"dflt\" must be a number, a boolean or \"unreadable\"";
      return false;
    }
  }
  // For volume and mute, null means the same as leaving the key out.
  if (d.contains("volume") && !d["volume"].is_null()) {
    const json& v = d["volume"];
    if (!v.is_number() || !(v.get<double>() >= 0.0 && v.get<double>() <= 1.0)) {
      error = where + ": \"volume\" must be a number from 0 to 1";
      return false;
    }
    hw.volume = float(v.get<double>());
  }
  if (d.contains("mute") && !d["mute"].is_null()) {
    if (!d["mute"].is_boolean()) {
      error = where + ": \"mute\" must be true or false";
      return false;
    }
    hw.mute = d["mute"].get<bool>();
  }
  if (d.contains("plugged")) {
    if (!d["plugged"].is_boolean()) {
      error = where + ": \"plugged\" must be true or false";
      return false;
    }
    hw.plugged = d["plugged"].get<bool>();
  }
  if (d.contains("drift")) {
    const json& v = d["drift"];
    if (!v.is_number_integer() || v.get<int64_t>() < -kMaxDriftPPM ||
        v.get<int64_t>() > kMaxDriftPPM) {
      error = where + ": \"drift\" must be a whole number of parts per million from -" +
              std::to_string(kMaxDriftPPM) + " to " + std::to_string(kMaxDriftPPM);
      return false;
    }
    hw.driftPPM = int32_t(v.get<int64_t>());
  }
  return true;
}

}  // namespace

bool parseDeviceFile(const std::string& text, World& world, std::string& error) {
  // With exceptions turned off, bad syntax comes back as a discarded value.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    error = "not valid JSON";
    return false;
  }
  if (!doc.is_object() || !doc.contains("devices") || !doc["devices"].is_array()) {
    error = "expected an object with a \"devices\" array";
    return false;
  }
  World out;
  std::set<std::string> seen;
  for (size_t i = 0; i < doc["devices"].size(); ++i) {
    SimulatedDevice hw;
    std::string where = "devices[" + std::to_string(i) + "]";
    if (!parseDevice(doc["devices"][i], hw, error, where)) return false;
    // insert reports false for a uid already present. Uids must be unique because the default
    // output is looked up by uid.
    if (!seen.insert(hw.uid).second) {
      error = where + ": uid \"" + hw.uid + "\" appears twice";
      return false;
    }
    out.devices.push_back(std::move(hw));
  }
  // Without this key the World keeps its initial defaultOutput, and nothing is checked.
  if (doc.contains("defaultOutput")) {
    if (!doc["defaultOutput"].is_string()) {
      error = "\"defaultOutput\" must be a device uid";
      return false;
    }
    out.defaultOutput = doc["defaultOutput"].get<std::string>();
    bool found = false;
    for (const auto& d : out.devices) {
      if (d.uid == out.defaultOutput) {
        // A device with "output": 0, an unplugged one or one with "dflt": 0 is refused. An empty
        // name fails too, since parseDevice lets no device have an empty uid.
        found = d.plugged && d.outputChannels > 0 && d.canBeDefault.value_or(1) != 0;
        break;
      }
    }
    if (!found) {
      error = "\"defaultOutput\" names no plugged device that can be the default output";
      return false;
    }
  }
  world = std::move(out);
  return true;
}

// This World skips the parser's checks, so defaultOutput is copied from the device's own uid to
// keep the two in step.
World defaultWorld() {
  World world;
  SimulatedDevice speakers;
  speakers.uid = "BuiltInSpeakerDevice";
  speakers.name = "Built-in Speakers";
  speakers.transport = fourCC("bltn");
  speakers.outputChannels = 2;
  speakers.volume = 1.0f;
  speakers.mute = false;
  world.devices.push_back(speakers);
  world.defaultOutput = speakers.uid;
  return world;
}

}  // namespace audiohost
