#include "tap_fixture.h"

namespace ostrel {
namespace {

using DevicesTest = TapTest;

TEST_F(DevicesTest, DirectoryReadsAndFailures) {
  addStandardDevices();
  EXPECT_EQ(allDevices(), (std::vector<AudioObjectID>{kLoop, kSpeakers, kHeadphones, kMic}));
  EXPECT_EQ(byUID(OUR_UID), kLoop);
  EXPECT_EQ(byUID("SPK"), std::nullopt);  // plain, case-sensitive equality
  EXPECT_TRUE(hasOutput(kSpeakers));
  EXPECT_FALSE(hasOutput(kMic));
  EXPECT_EQ(name(kHeadphones), "USB Headphones");
  EXPECT_EQ(name(999), "");
  fake->device(kHeadphones)->listed = false;  // alive says yes, but the system no longer lists it
  EXPECT_FALSE(alive(kHeadphones));
  fake->device(kSpeakers)->isAlive = 0;
  EXPECT_FALSE(alive(kSpeakers));
  EXPECT_TRUE(alive(kLoop));

  fake->devicesReadable = false;
  EXPECT_TRUE(allDevices().empty());
  EXPECT_EQ(byUID(OUR_UID), std::nullopt);
  EXPECT_EQ(fallbackOutput(kLoop), std::nullopt);
}

TEST_F(DevicesTest, FallbackOrder) {
  struct Case {
    const char* what;
    std::vector<FakeDevice> devices;
    std::optional<std::string> stateFile;
    std::optional<AudioObjectID> excluded;
    std::optional<AudioObjectID> expected;
  };
  const FakeDevice loop{.id = kLoop, .uid = OUR_UID, .transport = kAudioDeviceTransportTypeVirtual};
  // Built-in, so that only its UID keeps it out.
  const FakeDevice loopAgain{
      .id = kLoopAgain, .uid = OUR_UID, .transport = kAudioDeviceTransportTypeBuiltIn};
  const FakeDevice usb{.id = 21, .uid = "usb"};
  const FakeDevice usb2{.id = 22, .uid = "usb2"};
  const FakeDevice builtin{.id = 23, .uid = "bi", .transport = kAudioDeviceTransportTypeBuiltIn};
  const FakeDevice builtin2{.id = 24, .uid = "bi2", .transport = kAudioDeviceTransportTypeBuiltIn};
  const FakeDevice noOut{.id = 25, .uid = "in", .outputStreams = 0};
  const FakeDevice notDefault{.id = 26, .uid = "nd", .canBeDefault = 0};
  const FakeDevice unreadableDflt{.id = 27, .uid = "ud", .canBeDefault = std::nullopt};
  FakeDevice dead = usb2;
  dead.isAlive = 0;

  const Case cases[] = {
      {"built-in preferred", {loop, usb, builtin}, {}, kLoop, 23},
      {"first built-in wins", {loop, usb, builtin2, builtin}, {}, kLoop, 24},
      {"no built-in: first candidate", {loop, usb, usb2}, {}, kLoop, 21},
      {"state file first, over a built-in", {loop, builtin, usb}, " usb \n", kLoop, 21},
      {"state file naming an input-only device is passed over",
       {loop, usb, builtin, noOut},
       "in",
       kLoop,
       23},
      {"state file naming a device that refuses the default is passed over",
       {loop, builtin, notDefault},
       "nd",
       kLoop,
       23},
      {"state file naming the loopback is passed over", {loop, usb}, OUR_UID, kLoop, 21},
      {"state file naming a dead device is passed over", {loop, usb, dead}, "usb2", kLoop, 21},
      {"state file naming nobody", {loop, usb}, "gone", kLoop, 21},
      {"unreadable dflt counts", {loop, unreadableDflt}, {}, kLoop, 27},
      {"dflt 0 and input-only never", {loop, notDefault, noOut}, {}, kLoop, std::nullopt},
      {"loopback excluded", {loop}, {}, kLoop, std::nullopt},
      {"our UID under another ID is never a candidate", {loop, loopAgain, usb}, {}, kLoop, 21},
      {"nor named by the state file", {loopAgain, loop, usb}, OUR_UID, kLoop, 21},
      {"nothing excluded: still never a device of our UID", {loop, usb}, {}, std::nullopt, 21},
      {"nothing excluded", {usb, usb2}, {}, std::nullopt, 21},
      {"the excluded one is left out", {usb, usb2}, {}, 21, 22},
      {"no devices", {}, {}, kLoop, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshFake();
    for (const auto& d : c.devices) fake->add(d);
    removeStateFile();
    if (c.stateFile) writeState(*c.stateFile);
    EXPECT_EQ(fallbackOutput(c.excluded), c.expected);
  }
}

}  // namespace
}  // namespace ostrel
