// Puts the tap's process-wide state on a fresh fake audio system for each test.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_hardware.h"
#include "support/temp_folder.h"
#include "tap.h"

namespace ostrel {

constexpr AudioObjectID kLoop = 10, kSpeakers = 20, kHeadphones = 30, kMic = 40;
// The loopback device published again under a new ID, as when its host restarts.
constexpr AudioObjectID kLoopAgain = 11;

class TapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = temp_.path();
    freshFake();
    statePath = folder + "/state.txt";
    sys = kAudioObjectSystemObject;
    real = 0;
    loopbackID = kLoop;
    gain = 1.0f;
    if (!ring) ring = new Ring(RATE, CH);
    ring->clear();
    logSink = [this](const std::string& line) {
      fake->note("log " + line.substr(0, line.size() - 1));
    };
  }
  void TearDown() override {
    delete writer;
    writer = nullptr;
  }

  // A new, empty audio system; what pointed into the old one is forgotten.
  void freshFake() {
    queue = nullptr;
    procID = 0;
    fake = std::make_unique<FakeHardware>();
    hw = fake.get();
  }

  // The usual world: the loopback device, built-in speakers, USB headphones, an input-only mic.
  void addStandardDevices() {
    fake->add({.id = kLoop,
               .uid = OUR_UID,
               .name = "Quorvane Audio",
               .transport = kAudioDeviceTransportTypeVirtual,
               .volume = {{0, 1.0f}},
               .mute = 0});
    fake->add({.id = kSpeakers,
               .uid = "spk",
               .name = "Built-in Speakers",
               .transport = kAudioDeviceTransportTypeBuiltIn});
    fake->add({.id = kHeadphones, .uid = "usb-hp", .name = "USB Headphones"});
    fake->add({.id = kMic, .uid = "mic", .name = "Mic", .outputStreams = 0});
  }

  // Another device of the loopback device's UID, listed after the others.
  FakeDevice& addLoopbackAgain() {
    return fake->add({.id = kLoopAgain,
                      .uid = OUR_UID,
                      .name = "Quorvane Audio",
                      .transport = kAudioDeviceTransportTypeVirtual,
                      .volume = {{0, 0.5f}},
                      .mute = 0});
  }

  void writeState(const std::string& text) { std::ofstream(statePath) << text; }
  std::optional<std::string> stateContent() {
    std::ifstream in(statePath);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    for (auto& e : fake->journal()) {
      if (e.rfind("log ", 0) == 0) lines.push_back(e.substr(4));
    }
    return lines;
  }

  testing_support::TempFolder temp_{"ostrel-test"};
  std::string folder;
  std::unique_ptr<FakeHardware> fake;
};

}  // namespace ostrel
