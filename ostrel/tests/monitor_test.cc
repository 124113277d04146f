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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    real = kSpeakers;
    save(real);
    freshFake();
    addStandardDevices();
    fake->defaultOut = c.newDefault;
    followDefault(kLoop);
    EXPECT_EQ(logLines(), c.lines);
    EXPECT_EQ(real, c.realAfter);
    EXPECT_EQ(fake->defaultOut, c.defaultAfter);
    EXPECT_EQ(readStateFile(), real == kHeadphones ? "usb-hp" : "spk");
  }
}

TEST_F(MonitorTest, FollowDevices) {
  followDevices(kLoop);  // real output alive: nothing
  EXPECT_TRUE(logLines().empty());

  fake->device(kSpeakers)->listed = false;  // unplugged; the USB headphones remain
  fake->add({.id = 50,
             .uid = "bi2",
             .name = "Built-in Output",
             .transport = kAudioDeviceTransportTypeBuiltIn});
  followDevices(kLoop);
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"SWITCHED device=\"Built-in Output\" (device went away)"}));
  EXPECT_EQ(real, 50u);
  EXPECT_EQ(readStateFile(), "bi2");
  EXPECT_EQ(queue->deviceUID, "bi2");

  fake->device(50)->listed = false;
  fake->device(kHeadphones)->listed = false;
  followDevices(kLoop);  // no fallback left: nothing done, nothing said
  EXPECT_EQ(logLines().size(), 1u);
  EXPECT_EQ(real, 50u);
}

TEST_F(MonitorTest, RebuildReplacesADeadOutputQuietly) {
  ASSERT_EQ(startCapture(kLoop), 0);
  IOProcID before = procID;
  AudioQueueRef oldQueue = queue;
  fake->device(kSpeakers)->listed = false;  // unplugged
  fake->defaultOut = kHeadphones;
  rebuild(kLoop);
  EXPECT_EQ(real, kHeadphones);
  EXPECT_EQ(readStateFile(), "usb-hp");
  EXPECT_TRUE(oldQueue->disposed);
  EXPECT_NE(procID, before);
  EXPECT_EQ(fake->defaultOut, kLoop);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"REBUILD asked by parent"}));
}

TEST_F(MonitorTest, AServerThatGoesIsReportedAndOneThatComesBackIsTappedAgain) {
  installListeners(kLoop);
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
  // play-through anew, the loopback device the default again, and nothing more to say.
  fake->clearFailures();
  fake->defaultOut = kSpeakers;
  fake->notify(sys, kAudioHardwarePropertyServiceRestarted);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return procID != before; }, 3));
  dispatch::runMainFor(0.05);
  EXPECT_TRUE(oldQueue->disposed);
  EXPECT_NE(queue, oldQueue);
  EXPECT_EQ(real, kSpeakers);
  EXPECT_EQ(fake->defaultOut, kLoop);
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(MonitorTest, CleanupTargets) {
  struct Case {
    const char* what;
    bool realAlive;
    bool otherOutputs;
    AudioObjectID defaultBefore;
    AudioObjectID defaultAfter;
  } cases[] = {
      {"real alive", true, true, kLoop, kSpeakers},
      {"real gone: fallback", false, true, kLoop, kHeadphones},
      {"real gone, nothing else: real all the same", false, false, kLoop, kSpeakers},
      {"user moved the default: left alone", true, true, kHeadphones, kHeadphones},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshFake();
    addStandardDevices();
    real = kSpeakers;
    save(real);
    startPlayback();
    ASSERT_EQ(startCapture(kLoop), 0);
    fake->device(kSpeakers)->listed = c.realAlive;
    if (!c.otherOutputs) fake->device(kHeadphones)->listed = false;
    fake->defaultOut = c.defaultBefore;
    cleanup(kLoop);
    EXPECT_EQ(fake->defaultOut, c.defaultAfter);
    EXPECT_EQ(procID, 0u);
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(fake->ioProcCount(), 0u);
    EXPECT_EQ(stateContent(), std::nullopt);
    EXPECT_TRUE(logLines().empty());
  }
}

TEST_F(MonitorTest, ListenersScheduleHandlersOnTheMainQueue) {
  installListeners(kLoop);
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
