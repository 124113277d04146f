#include <algorithm>

#include "tap_fixture.h"

namespace ostrel {
namespace {

class MonitorTest : public TapTest {
 protected:
  void SetUp() override {
    TapTest::SetUp();
    addStandardDevices();
    fake->defaultOut = kLoop;
    real = kSpeakers;
    save(real);
    startPlayback();
  }
  AudioQueueRef playingQueue() { return queue; }
};

TEST_F(MonitorTest, FollowDefault) {
  struct Case {
    const char* what;
    AudioObjectID newDefault;
    std::vector<std::string> lines;
    AudioObjectID realAfter;
    AudioObjectID defaultAfter;
  } cases[] = {
      {"the loopback itself", kLoop, {}, kSpeakers, kLoop},
      {"unreadable (0)", 0, {}, kSpeakers, 0},
      {"no outputs: not adopted, loopback put back", kMic, {}, kSpeakers, kLoop},
      {"a new output",
       kHeadphones,
       {"SWITCHED device=\"USB Headphones\" (new output)"},
       kHeadphones,
       kLoop},
      {"another device of our UID while ours lives: not adopted", kLoopAgain, {}, kSpeakers, kLoop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    real = kSpeakers;
    save(real);
    freshFake();
    addStandardDevices();
    addLoopbackAgain();
    fake->defaultOut = c.newDefault;
    followDefault();
    EXPECT_EQ(logLines(), c.lines);
    EXPECT_EQ(real, c.realAfter);
    EXPECT_EQ(fake->defaultOut, c.defaultAfter);
    EXPECT_EQ(readStateFile(), real == kHeadphones ? "usb-hp" : "spk");
  }
}

TEST_F(MonitorTest, FollowDevices) {
  followDevices();  // real output alive: nothing
  EXPECT_TRUE(logLines().empty());

  fake->device(kSpeakers)->listed = false;  // unplugged; the USB headphones remain
  fake->add({.id = 50,
             .uid = "bi2",
             .name = "Built-in Output",
             .transport = kAudioDeviceTransportTypeBuiltIn});
  followDevices();
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"SWITCHED device=\"Built-in Output\" (device went away)"}));
  EXPECT_EQ(real, 50u);
  EXPECT_EQ(readStateFile(), "bi2");
  EXPECT_EQ(queue->deviceUID, "bi2");

  fake->device(50)->listed = false;
  fake->device(kHeadphones)->listed = false;
  followDevices();  // no fallback left: nothing done, nothing said
  EXPECT_EQ(logLines().size(), 1u);
  EXPECT_EQ(real, 50u);
}

TEST_F(MonitorTest, RebuildReplacesADeadOutputQuietly) {
  ASSERT_EQ(startCapture(kLoop), 0);
  IOProcID before = procID;
  AudioQueueRef oldQueue = queue;
  fake->device(kSpeakers)->listed = false;  // unplugged
  fake->defaultOut = kHeadphones;
  rebuild();
  EXPECT_EQ(real, kHeadphones);
  EXPECT_EQ(readStateFile(), "usb-hp");
  EXPECT_TRUE(oldQueue->disposed);
  EXPECT_NE(procID, before);
  EXPECT_EQ(fake->defaultOut, kLoop);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"REBUILD asked by parent"}));
}

TEST_F(MonitorTest, AServerThatGoesIsReportedAndOneThatComesBackIsTappedAgain) {
  installListeners();
  ASSERT_EQ(startCapture(kLoop), 0);
  const IOProcID before = procID;
  AudioQueueRef oldQueue = queue;

  // Gone: said once, and nothing to rebuild on.
  fake->fail("getPropertyDataSize", kAudioHardwareNotRunningError);
  fake->notify(sys, kAudioHardwarePropertyServiceRestarted);
  ASSERT_TRUE(dispatch::runMainUntil([this] { return !logLines().empty(); }, 3));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"WARN no audio server, reconnecting"}));
  EXPECT_EQ(procID, before);

  // Back, with the default output moved off the loopback device meanwhile: capture and
  // play-through anew, the loopback device the default again, and one line saying so.
  fake->clearFailures();
  fake->defaultOut = kSpeakers;
  fake->notify(sys, kAudioHardwarePropertyServiceRestarted);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return procID != before; }, 3));
  dispatch::runMainFor(0.05);
  EXPECT_TRUE(oldQueue->disposed);
  EXPECT_NE(queue, oldQueue);
  EXPECT_EQ(real, kSpeakers);
  EXPECT_EQ(fake->defaultOut, kLoop);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"WARN no audio server, reconnecting",
                                                  "REBUILD audio server came back"}));
}

TEST_F(MonitorTest, CleanupTargets) {
  struct Case {
    const char* what;
    bool realAlive;
    bool otherOutputs;
    AudioObjectID defaultBefore;
    AudioObjectID defaultAfter;
    bool moveRefused = false;
  } cases[] = {
      {"real alive", true, true, kLoop, kSpeakers},
      {"real gone: fallback", false, true, kLoop, kHeadphones},
      {"real gone, nothing else: real all the same", false, false, kLoop, kSpeakers},
      {"user moved the default: left alone", true, true, kHeadphones, kHeadphones},
      {"default on the loopback under an ID not followed yet", true, true, kLoopAgain, kSpeakers},
      {"the server refuses the move: the record stays", true, true, kLoop, kLoop, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshFake();
    addStandardDevices();
    addLoopbackAgain();  // never a fallback: "nothing else" leaves only it
    real = kSpeakers;
    save(real);
    startPlayback();
    ASSERT_EQ(startCapture(kLoop), 0);
    fake->device(kSpeakers)->listed = c.realAlive;
    if (!c.otherOutputs) fake->device(kHeadphones)->listed = false;
    fake->defaultOut = c.defaultBefore;
    if (c.moveRefused) fake->fail("setDefaultOutput", -50);
    cleanup();
    EXPECT_EQ(fake->defaultOut, c.defaultAfter);
    EXPECT_EQ(procID, 0u);
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(fake->ioProcCount(), 0u);
    // While the default stays on the loopback device, the file is the only record of the
    // user's output, for a --restore or the next start.
    EXPECT_EQ(stateContent(), c.moveRefused ? std::optional<std::string>("spk") : std::nullopt);
    EXPECT_TRUE(logLines().empty());
  }
}

TEST_F(MonitorTest, LoopbackThatComesBackUnderANewIdIsCapturedAgainAndMadeTheDefault) {
  // Whichever handler runs first after the loopback device's host restarted notices it.
  struct Case {
    const char* what;
    void (*handler)();
    AudioObjectID defaultWhenBack;  // what the system made the default meanwhile
    std::vector<std::string> lines;
  } cases[] = {
      {"the system made it the default",
       followDefault,
       kLoopAgain,
       {"REBUILD Quorvane Audio came back"}},
      {"the device list changed", followDevices, kSpeakers, {"REBUILD Quorvane Audio came back"}},
      {"a rebuild asked first",
       rebuild,
       kSpeakers,
       {"REBUILD Quorvane Audio came back", "REBUILD asked by parent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshFake();
    addStandardDevices();
    loopbackID = kLoop;
    real = kSpeakers;
    save(real);
    startPlayback();
    installListeners();
    ASSERT_EQ(startCapture(kLoop), 0);
    const IOProcID old = procID;

    fake->device(kLoop)->listed = false;  // the host died: the device is gone
    fake->defaultOut = kSpeakers;
    followDevices();  // the real output is still there: nothing to do yet
    EXPECT_TRUE(logLines().empty());
    addLoopbackAgain();
    fake->defaultOut = c.defaultWhenBack;
    c.handler();

    EXPECT_EQ(logLines(), c.lines);
    EXPECT_EQ(loopbackID, kLoopAgain);
    EXPECT_EQ(fake->defaultOut, kLoopAgain);
    EXPECT_EQ(real, kSpeakers);  // the play-through never goes into the loopback device
    EXPECT_EQ(queue->deviceUID, "spk");
    EXPECT_EQ(readStateFile(), "spk");
    // Capture runs on the new device alone; the old procedure is released.
    const auto j = fake->journal();
    EXPECT_NE(std::find(j.begin(), j.end(), "destroyIOProcID 10 " + std::to_string(old)), j.end());
    EXPECT_NE(std::find(j.begin(), j.end(), "deviceStart 11 " + std::to_string(procID)), j.end());
    EXPECT_EQ(fake->ioProcCount(), 1u);
    // The gain follows the new device's volume and its changes.
    EXPECT_FLOAT_EQ(gain, 0.25f);
    fake->device(kLoopAgain)->mute = 1;
    fake->notify(kLoopAgain, kAudioDevicePropertyMute);
    dispatch::runMainFor(0.05);
    EXPECT_FLOAT_EQ(gain, 0.0f);

    // Once followed, later changes find it in place; an orderly end leaves the speakers.
    followDevices();
    followDefault();
    EXPECT_EQ(logLines(), c.lines);
    cleanup();
    EXPECT_EQ(fake->defaultOut, kSpeakers);
    EXPECT_EQ(fake->ioProcCount(), 0u);
  }
}

TEST_F(MonitorTest, ALoopbackThatComesBackButCannotBeCapturedWarnsAndARebuildTriesAgain) {
  ASSERT_EQ(startCapture(kLoop), 0);
  fake->device(kLoop)->listed = false;
  addLoopbackAgain();
  fake->fail("deviceStart", -50);
  followDevices();
  EXPECT_EQ(logLines(), (std::vector<std::string>{"WARN could not open Quorvane Audio (-50)"}));
  EXPECT_EQ(loopbackID, kLoopAgain);
  EXPECT_EQ(fake->defaultOut, kLoopAgain);  // the call still goes where the tap listens
  EXPECT_EQ(fake->ioProcCount(), 0u);

  fake->clearFailures();
  rebuild();
  EXPECT_EQ(logLines().back(), "REBUILD asked by parent");
  const auto j = fake->journal();
  EXPECT_NE(std::find(j.begin(), j.end(), "deviceStart 11 " + std::to_string(procID)), j.end());
  EXPECT_EQ(fake->ioProcCount(), 1u);
}

TEST_F(MonitorTest, ListenersScheduleHandlersOnTheMainQueue) {
  installListeners();
  auto* d = fake->device(kLoop);
  d->volume = {{0, 0.5f}};
  fake->notify(kLoop, kAudioDevicePropertyVolumeScalar);
  // Three listeners (elements 0 to 2) each read the volume at once.
  dispatch::runMainFor(0.05);
  EXPECT_FLOAT_EQ(gain, 0.25f);

  fake->defaultOut = kHeadphones;
  auto t0 = std::chrono::steady_clock::now();
  fake->notify(sys, kAudioHardwarePropertyDefaultOutputDevice);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return real == kHeadphones; }, 3));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(fake->defaultOut, kLoop);
}

}  // namespace
}  // namespace ostrel
