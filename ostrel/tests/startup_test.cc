#include <sys/eventfd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tap_fixture.h"

namespace ostrel {
namespace {

TEST(Arguments, Scan) {
  struct Case {
    std::vector<std::string> argv;
    bool restore;
    std::optional<std::string> state;
  } cases[] = {
      {{"ostrel"}, false, std::nullopt},
      {{"ostrel", "--restore"}, true, std::nullopt},
      {{"ostrel", "--restore=1", "--RESTORE", "-restore"}, false, std::nullopt},
      {{"ostrel", "--state="}, false, ""},
      {{"ostrel", "--state=/a b", "--state=/c"}, false, "/a b"},
      {{"--state=/first", "--restore", "x"}, true, "/first"},  // the program path is scanned too
      {{"ostrel", "--state", "--unknown"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = scanArguments(c.argv);
    EXPECT_EQ(a.restore, c.restore);
    EXPECT_EQ(a.state, c.state);
  }
}

TEST(StateFile, DefaultPathIsInTheDesktopsStateFolder) {
  struct Case {
    const char* stateHome;  // nullptr: unset
    const char* path;
  };
  const Case cases[] = {
      {nullptr, "/home/someone/.local/state/Ondel/ostrel-output.txt"},
      {"", "/home/someone/.local/state/Ondel/ostrel-output.txt"},
      {"relative/state", "/home/someone/.local/state/Ondel/ostrel-output.txt"},
      {"/var/state", "/var/state/Ondel/ostrel-output.txt"},
  };
  setenv("HOME", "/home/someone", 1);
  for (const Case& c : cases) {
    if (c.stateHome) {
      setenv("XDG_STATE_HOME", c.stateHome, 1);
    } else {
      unsetenv("XDG_STATE_HOME");
    }
    EXPECT_EQ(defaultStatePath(), c.path) << (c.stateHome ? c.stateHome : "(unset)");
  }
  unsetenv("XDG_STATE_HOME");
}

using StartupTest = TapTest;

TEST_F(StartupTest, StateFileRoundTripAndFailuresIgnored) {
  addStandardDevices();
  save(kHeadphones);
  EXPECT_EQ(stateContent(), "usb-hp");  // the UID alone, no line end
  EXPECT_EQ(readStateFile(), "usb-hp");
  writeState("\n\t usb-hp \r\n");
  EXPECT_EQ(readStateFile(), "usb-hp");
  removeStateFile();
  EXPECT_EQ(readStateFile(), std::nullopt);
  removeStateFile();  // a missing file is fine

  statePath = folder + "/missing-folder/state.txt";  // never creates folders
  save(kSpeakers);
  EXPECT_EQ(readStateFile(), std::nullopt);
  chmod(folder.c_str(), 0500);
  statePath = folder + "/state.txt";
  save(kSpeakers);
  chmod(folder.c_str(), 0700);
  if (geteuid() != 0) {
    EXPECT_EQ(stateContent(), std::nullopt);  // root writes anyway
  }

  statePath = "";  // no state file at all
  save(kSpeakers);
  EXPECT_EQ(readStateFile(), std::nullopt);
  // Nothing but the one file was ever made beside it.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename(), "state.txt");
}

TEST_F(StartupTest, ExitsBeforeStartingAnything) {
  Arguments args{.state = statePath};
  EXPECT_EQ(start(args), 3);  // no devices at all: no loopback device
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"ERROR NO_DRIVER Quorvane Audio is not installed"}));

  freshFake();
  fake->add({.id = kLoop, .uid = OUR_UID});
  fake->add({.id = kMic, .uid = "mic", .outputStreams = 0});
  fake->defaultOut = kMic;
  EXPECT_EQ(start(args), 4);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"ERROR no speakers or headphones found"}));
  EXPECT_EQ(stateContent(), std::nullopt);
  EXPECT_EQ(fake->queues().size(), 0u);
}

TEST_F(StartupTest, RestoreMode) {
  struct Case {
    const char* what;
    bool driver;
    AudioObjectID defaultOut;
    std::vector<std::string> lines;
    AudioObjectID defaultAfter;
  } cases[] = {
      {"default on the loopback", true, kLoop, {"RESTORED device=\"USB Headphones\""}, kHeadphones},
      {"default on the loopback under a new ID (its host restarted after the kill)",
       true,
       kLoopAgain,
       {"RESTORED device=\"USB Headphones\""},
       kHeadphones},
      {"default elsewhere", true, kSpeakers, {}, kSpeakers},
      {"driver missing", false, kSpeakers, {}, kSpeakers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshFake();
    addStandardDevices();
    if (c.driver) addLoopbackAgain();
    if (!c.driver) fake->device(kLoop)->uid = "other";
    fake->defaultOut = c.defaultOut;
    writeState("usb-hp");
    EXPECT_EQ(start({.restore = true, .state = statePath}), 0);
    EXPECT_EQ(logLines(), c.lines);
    EXPECT_EQ(fake->defaultOut, c.defaultAfter);
    EXPECT_EQ(stateContent(), std::nullopt);
  }
  // No audio server to ask: nothing printed, status 0, and the record of the user's output kept.
  freshFake();
  addStandardDevices();
  fake->fail("getPropertyDataSize", kAudioHardwareNotRunningError);
  fake->fail("getPropertyData", kAudioHardwareNotRunningError);
  writeState("usb-hp");
  EXPECT_EQ(start({.restore = true, .state = statePath}), 0);
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(stateContent(), "usb-hp");
  // The server refuses the move: nothing was restored, so no RESTORED line, and the record of
  // the user's output stays for a later restore.
  freshFake();
  addStandardDevices();
  fake->defaultOut = kLoop;
  fake->fail("setDefaultOutput", -50);
  writeState("usb-hp");
  EXPECT_EQ(start({.restore = true, .state = statePath}), 0);
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(fake->defaultOut, kLoop);
  EXPECT_EQ(stateContent(), "usb-hp");
  // No output left to restore to: nothing printed, still status 0.
  freshFake();
  fake->add({.id = kLoop, .uid = OUR_UID});
  fake->defaultOut = kLoop;
  EXPECT_EQ(start({.restore = true, .state = statePath}), 0);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(StartupTest, FailedCaptureOrSwitchCleansUpBeforeTheErrorLine) {
  for (const char* failing : {"deviceStart", "setDefaultOutput"}) {
    SCOPED_TRACE(failing);
    freshFake();
    addStandardDevices();
    fake->defaultOut = kSpeakers;
    fake->fail(failing, -50);
    EXPECT_EQ(start({.state = statePath}), 1);
    auto j = fake->journal();
    std::string error = std::string(failing) == "deviceStart"
                            ? "log ERROR could not open Quorvane Audio (-50)"
                            : "log ERROR could not switch the sound output";
    ASSERT_EQ(j.back(), error);
    // The queue is gone and no procedure is left before the line is written.
    EXPECT_EQ(j[j.size() - 2], "queueDispose");
    EXPECT_EQ(fake->ioProcCount(), 0u);
    EXPECT_EQ(fake->defaultOut, kSpeakers);
    EXPECT_EQ(stateContent(), std::nullopt);
    EXPECT_EQ(procID, 0u);
    EXPECT_EQ(queue, nullptr);
  }
}

// A tap that could not see SIGTERM would keep the default output on the loopback device after
// the parent ends the call. In a process of its own, so that no earlier test watches the signals.
TEST_F(StartupTest, SignalsThatCannotBeWatchedEndTheStartAfterCleanUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  addStandardDevices();
  fake->defaultOut = kSpeakers;
  EXPECT_EXIT(
      {
        dispatch::setSignalDescriptorCalls(
            {::eventfd, [](int, const sigset_t*, int) { return -1; }});
        const std::optional<int> status = start({.state = statePath});
        const auto lines = logLines();
        std::fprintf(stderr, "status=%d default=%u procs=%zu queue=%d state=%d last=%s\n",
                     status.value_or(-1), fake->defaultOut, fake->ioProcCount(), queue != nullptr,
                     stateContent().has_value(), lines.empty() ? "" : lines.back().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "status=1 default=20 procs=0 queue=0 state=0 last=ERROR could not watch for signals");
}

TEST_F(StartupTest, ReadyAfterTheMoveWithTheRealOutputsName) {
  addStandardDevices();
  fake->device(kHeadphones)->name = "Bob's \"Pods\"\r\nREADY device=\"forged\"";
  fake->defaultOut = kHeadphones;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  inputFD = fds[0];  // both ends stay open for the process: the tap's reader blocks on it for good
  EXPECT_EQ(start({.state = statePath}), std::nullopt);
  // Quotes stay as they are; a line break cannot split the status line.
  EXPECT_EQ(
      logLines(),
      (std::vector<std::string>{
          "READY device=\"Bob's \"Pods\"  READY device=\"forged\"\" via=\"Quorvane Audio\""}));
  EXPECT_EQ(real, kHeadphones);
  EXPECT_EQ(fake->defaultOut, kLoop);
  EXPECT_EQ(stateContent(), "usb-hp");
  auto j = fake->journal();
  auto at = [&](const std::string& e) { return std::find(j.begin(), j.end(), e) - j.begin(); };
  EXPECT_LT(at("queueStart"), at("deviceStart 10 1"));  // play-through runs before capture
  EXPECT_LT(at("deviceStart 10 1"), at("setDefaultOutput 10"));
  // Default output, device list, service restart, 3 volume, 3 mute.
  EXPECT_EQ(fake->listenerCount(), 9u);
  inputFD = STDIN_FILENO;
}

TEST_F(StartupTest, ADefaultOfOurUidUnderAnotherIdIsNeverTheRealOutput) {
  // The first device of our UID is the one captured; the default may be another, left there by
  // a run killed before the loopback device's host restarted.
  addStandardDevices();
  addLoopbackAgain();
  fake->defaultOut = kLoopAgain;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  inputFD = fds[0];
  EXPECT_EQ(start({.state = statePath}), std::nullopt);
  EXPECT_EQ(real, kSpeakers);
  EXPECT_EQ(logLines().at(0), "READY device=\"Built-in Speakers\" via=\"Quorvane Audio\"");
  EXPECT_EQ(queue->deviceUID, "spk");
  inputFD = STDIN_FILENO;
}

TEST_F(StartupTest, StartLeftOnTheLoopbackTakesTheRememberedOutput) {
  addStandardDevices();
  fake->defaultOut = kLoop;  // an earlier run ended without clean-up
  writeState("usb-hp");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  inputFD = fds[0];
  EXPECT_EQ(start({.state = statePath}), std::nullopt);
  EXPECT_EQ(real, kHeadphones);
  EXPECT_EQ(logLines().at(0), "READY device=\"USB Headphones\" via=\"Quorvane Audio\"");
  inputFD = STDIN_FILENO;
}

}  // namespace
}  // namespace ostrel
