// plughost on a private PipeWire session with the built loopback driver: what probes play into
// the device's sink comes back out of its source, and the session's controls and the process's
// life end where they should.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plughost/probe.h"
#include "session.h"

namespace plughost {
namespace {

using testing::Child;
using testing::Session;
using testing::sh;
using testing::waitUntil;

const std::string kUID = "co.quorvane.audio.device";

// What tells a wrong loop from a graph that ran cycles without one of the probes.
std::string describe(std::initializer_list<std::pair<const char*, const Probe*>> probes) {
  std::string out;
  char line[256];
  for (const auto& [name, probe] : probes) {
    ProbeStats s = probe->stats();
    snprintf(line, sizeof line,
             "%s: %llu cycles, %llu skipped, %llu frames matched, %llu wrong, %llu unplayed, "
             "first wrong at %lld (heard %.9g, expected %.9g)\n",
             name, (unsigned long long)s.cycles, (unsigned long long)s.skipped,
             (unsigned long long)s.matched, (unsigned long long)s.wrong,
             (unsigned long long)s.unplayed, (long long)s.firstWrongAt, s.heard, s.expected);
    out += line;
  }
  return out;
}

class PlughostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<Session>();
    ASSERT_TRUE(session_->ok()) << "the private PipeWire session did not start";
  }

  std::unique_ptr<Child> startPlughost(std::vector<std::string> args) {
    args.insert(args.begin(), PLUGHOST);
    return std::make_unique<Child>(args, session_->dir() + "/plughost.err");
  }

  // plughost with the driver, once its ports are on the graph.
  std::unique_ptr<Child> startDevice() {
    auto child = startPlughost({"--driver", QUORVANE_AUDIO_BUNDLE});
    bool up = waitUntil(
        [&] {
          std::string in = sh("pw-link -i"), out = sh("pw-link -o");
          return in.find(kUID + ":playback_FR") != std::string::npos &&
                 out.find(kUID + ".source:capture_FR") != std::string::npos;
        },
        15);
    EXPECT_TRUE(up) << child->err();
    return child;
  }

  // Starts probe (named name) and links it to a device (the loopback driver's unless named): its
  // outputs into the sink if it plays, the source into its inputs if it listens.
  static bool connect(Probe& probe, const std::string& name, bool play, bool capture,
                      const std::string& uid = kUID) {
    std::string error;
    if (!probe.start(error)) {
      ADD_FAILURE() << error;
      return false;
    }
    return testing::linkProbe(name, play ? uid : "", capture ? uid + ".source" : "");
  }

  // Waits until the listening probe has matched frames of audio after the loop first closed.
  static ProbeStats listen(const Probe& probe, uint64_t frames) {
    waitUntil([&] { return probe.stats().matched >= frames; }, 20);
    return probe.stats();
  }

  std::unique_ptr<Session> session_;
};

// Players feed the sink and a listener records the source: one node doing both would close a
// loop through the device, which the graph cannot run.
TEST_F(PlughostTest, WhatIsPlayedComesBackBitExactOneQuantumLater) {
  auto host = startDevice();
  Probe player("probe-play", Signal::kRamp, false);
  Probe listener("probe-listen", Signal::kNone, true, Signal::kRamp);
  ASSERT_TRUE(connect(player, "probe-play", true, false));
  ASSERT_TRUE(connect(listener, "probe-listen", false, true));
  ProbeStats s = listen(listener, 48000);
  EXPECT_GE(s.matched, 48000u) << host->err();
  EXPECT_EQ(s.wrong, 0u) << describe({{"player", &player}, {"listener", &listener}});
  EXPECT_GT(s.quantum, 0u);
  EXPECT_EQ(s.delay, int64_t(s.quantum));
}

TEST_F(PlughostTest, TwoPlayersAreMixed) {
  auto host = startDevice();
  Probe a("probe-a", Signal::kRamp, false);
  Probe b("probe-b", Signal::kSteps, false);
  Probe listener("probe-listen", Signal::kNone, true, Signal::kRamp, Signal::kSteps);
  ASSERT_TRUE(connect(b, "probe-b", true, false));
  ASSERT_TRUE(connect(a, "probe-a", true, false));
  ASSERT_TRUE(connect(listener, "probe-listen", false, true));
  ProbeStats s = listen(listener, 48000);
  EXPECT_GE(s.matched, 48000u) << host->err();
  EXPECT_EQ(s.wrong, 0u) << describe({{"a", &a}, {"b", &b}, {"listener", &listener}});
}

TEST_F(PlughostTest, VolumeAndMuteReachTheControlsAndLeaveTheLoopAlone) {
  auto host = startDevice();
  Probe player("probe-play", Signal::kRamp, false);
  Probe listener("probe-listen", Signal::kNone, true, Signal::kRamp);
  ASSERT_TRUE(connect(player, "probe-play", true, false));
  ASSERT_TRUE(connect(listener, "probe-listen", false, true));
  ASSERT_TRUE(waitUntil([&] { return listener.stats().matched > 0; }, 20)) << host->err();

  sh("pactl set-sink-volume " + kUID + " 30%");
  EXPECT_TRUE(waitUntil(
      [&] { return host->err().find(kUID + " volume 0.300 mute off") != std::string::npos; }, 10))
      << host->err();
  sh("pactl set-sink-mute " + kUID + " 1");
  EXPECT_TRUE(waitUntil(
      [&] { return host->err().find(kUID + " volume 0.300 mute on") != std::string::npos; }, 10))
      << host->err();
  EXPECT_NE(sh("pactl get-sink-volume " + kUID).find(" 30% "), std::string::npos);
  EXPECT_EQ(sh("pactl get-sink-mute " + kUID), "Mute: yes");

  uint64_t before = listener.stats().matched;
  ProbeStats s = listen(listener, before + 24000);
  EXPECT_GE(s.matched, before + 24000);
  EXPECT_EQ(s.wrong, 0u) << describe({{"player", &player}, {"listener", &listener}});
}

// The test driver publishes its second device while its first device's IO runs, so playing into
// the first device brings the second, and stopping brings it down again; twice, since a device a
// driver drops and adds back is the same device to its host.
TEST_F(PlughostTest, DevicesTheDriverAddsAndDropsComeAndGo) {
  const std::string first = "co.quorvane.test.first", second = "co.quorvane.test.second";
  auto host = startPlughost({"--driver", COMING_AND_GOING_BUNDLE});
  auto listed = [](const std::string& what, const std::string& name) {
    return sh("pactl list short " + what).find(name + "\t") != std::string::npos;
  };
  ASSERT_TRUE(waitUntil([&] { return listed("sinks", first); }, 15)) << host->err();
  EXPECT_FALSE(listed("sinks", second));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto player = std::make_unique<Probe>("probe-play", Signal::kRamp, false);
    ASSERT_TRUE(connect(*player, "probe-play", true, false, first)) << host->err();
    EXPECT_TRUE(waitUntil(
        [&] { return listed("sinks", second) && listed("sources", second + ".source"); }, 15))
        << host->err();
    player.reset();
    EXPECT_TRUE(waitUntil([&] { return !listed("sinks", second); }, 15)) << host->err();
    EXPECT_FALSE(listed("sources", second + ".source"));
    EXPECT_TRUE(listed("sinks", first));
  }
  EXPECT_NE(host->err().find("plughost: withdrew \"Coming Second\" (" + second + ")"),
            std::string::npos)
      << host->err();
  // An orderly stop releases the driver whole: under the sanitizers a leak would fail it.
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(std::chrono::seconds(10)).status(), 0) << host->err();
}

// The test driver asks for a configuration change when its device's IO starts and publishes a
// second device in it. Performing the change and taking the notice of the new device are host
// work: on plughost's main thread, never on the graph's real-time one, which only runs cycles.
TEST_F(PlughostTest, ConfigurationChangesAndTheirNoticesAreTakenOnTheMainThread) {
  const std::string first = "co.quorvane.test.changing", second = "co.quorvane.test.changed";
  auto host = startPlughost({"--driver", CONFIGURATION_CHANGE_BUNDLE});
  auto listed = [](const std::string& name) {
    return sh("pactl list short sinks").find(name + "\t") != std::string::npos;
  };
  ASSERT_TRUE(waitUntil([&] { return listed(first); }, 15)) << host->err();
  Probe player("probe-play", Signal::kRamp, false);
  ASSERT_TRUE(connect(player, "probe-play", true, false, first)) << host->err();
  ASSERT_TRUE(waitUntil([&] { return listed(second); }, 15)) << host->err();
  const std::string err = host->err();
  EXPECT_NE(err.find("test driver: configuration change on the host's thread"), std::string::npos)
      << err;
  EXPECT_NE(err.find("test driver: device list read on the host's thread"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("another thread"), std::string::npos) << err;
  // The change ran while the first device's cycles did: nothing of it may have hurt them.
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(std::chrono::seconds(10)).status(), 0) << host->err();
}

TEST_F(PlughostTest, TheDeviceGoesWithTheProcess) {
  auto host = startDevice();
  auto listed = [] { return sh("pactl list short sinks").find(kUID) != std::string::npos; };
  ASSERT_TRUE(waitUntil(listed, 10));
  host->signal(SIGKILL);
  EXPECT_EQ(host->wait(std::chrono::seconds(5)).status(), 128 + SIGKILL);
  EXPECT_TRUE(waitUntil([&] { return !listed(); }, 10));
  EXPECT_EQ(sh("pw-link -i").find(kUID), std::string::npos);
}

TEST_F(PlughostTest, SignalsAndTheServerEndIt) {
  // SIGTERM: a clean stop.
  auto host = startDevice();
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(std::chrono::seconds(10)).status(), 0) << host->err();
  EXPECT_NE(host->err().find("plughost: stopped"), std::string::npos);

  // The server going away: said so, and a failure status for the service manager.
  host = startDevice();
  session_->stop();
  EXPECT_EQ(host->wait(std::chrono::seconds(10)).status(), 1) << host->err();
  EXPECT_NE(host->err().find("the PipeWire server went away"), std::string::npos) << host->err();
}

TEST_F(PlughostTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;        // -1: still running
    std::string line;  // on standard error
  };
  const std::string bad = session_->dir() + "/missing.driver";
  const Case cases[] = {
      {{"--driver", bad, "--driver", QUORVANE_AUDIO_BUNDLE},
       -1,
       "plughost: skipped driver " + bad + ": " + bad + " is not a bundle folder"},
      {{"--driver", bad}, 1, "plughost: no driver bundle loaded"},
      {{"--drivers", session_->dir() + "/none"}, 1, "plughost: no driver bundle loaded"},
      {{"--volume"}, 2, "usage: plughost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    auto host = startPlughost(c.args);
    if (c.status < 0) {
      EXPECT_TRUE(waitUntil([&] { return host->err().find("published") != std::string::npos; }, 15))
          << host->err();
    } else {
      EXPECT_EQ(host->wait(std::chrono::seconds(10)).status(), c.status);
    }
    EXPECT_NE(host->err().find(c.line), std::string::npos) << host->err();
  }
}

}  // namespace
}  // namespace plughost
