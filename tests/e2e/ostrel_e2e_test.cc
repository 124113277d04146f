// ostrel for real: the audio host with the loopback driver and simulated speakers, the tap as a
// child process with pipes on its three standard streams, a player and a recorder.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "audiohost/client.h"
#include "dispatch/dispatch.h"
#include "support/child_process.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kLoopUID = "co.quorvane.audio.device";

const char* kAudioHardwarePropertyDevices = R"({"devices": [
  {"uid": "spk", "name": "Built-in Speakers", "transport": "bltn", "output": 2},
  {"uid": "usbspk", "name": "USB Speakers", "transport": "usb ", "output": 2},
  {"uid": "mic", "name": "USB Mic", "transport": "usb ", "output": 0, "input": 1},
  {"uid": "hp", "name": "Headphones", "transport": "usb ", "output": 2, "plugged": false}
], "defaultOutput": "spk"})";

using testing_support::ChildOptions;
using testing_support::ChildProcess;
using testing_support::Stream;

// Runs a program to its end; its exit status, -1 when it had to be killed.
int run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 60s) {
  return ChildProcess(argv).wait(limit).status();
}

std::vector<float> readWav(const std::string& path, int& channels) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> s(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, s.data(), info.frames);
  sf_close(f);
  channels = info.channels;
  return s;
}

class World : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = folder + "/audio.sock";
    setenv("AUDIOHOST_SOCKET", socket.c_str(), 1);
    std::ofstream(folder + "/devices.json") << kAudioHardwarePropertyDevices;
    client = std::make_unique<audiohost::Client>(socket);
    startDaemon(folder + "/devices.json");
    state = folder + "/state.txt";
  }
  void TearDown() override {
    if (tap) tap->signal(SIGKILL);
    if (reader.joinable()) reader.join();
    tap.reset();
    if (daemon) {
      daemon->signal(SIGTERM);
      daemon->wait(10s);
    }
  }

  void startDaemon(const std::string& devices) {
    daemon = std::make_unique<ChildProcess>(std::vector<std::string>{
        AUDIOHOSTD, "--socket", socket, "--devices", devices, "--driver", QUORVANE_AUDIO_BUNDLE});
    ASSERT_EQ(ctl({"wait", "10"}), 0);
  }

  int ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {AUDIOHOSTCTL, "--socket", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  std::string defaultUID() {
    uint32_t id = 0, size = 4;
    if (client->getPropertyData(
            1, {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0},
            size, &id) != 0) {
      return "?";
    }
    std::string uid;
    if (client->getStringProperty(
            id, {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0}, uid) != 0) {
      return "?";
    }
    return uid;
  }

  // Starts the tap with pipes on its standard streams; stdout is drained by a thread, from the
  // start or, for a parent that pauses, from readStdout() on.
  void startTap(std::vector<std::string> extra = {}, bool reading = true) {
    std::vector<std::string> argv = {OSTREL, "--state=" + state};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildOptions pipes;
    pipes.input = pipes.output = pipes.errors = Stream::pipe;
    tap = std::make_unique<ChildProcess>(argv, pipes);
    ASSERT_TRUE(tap->started());
    if (reading) readStdout();
  }
  void readStdout() {
    reader = std::thread([this, &from = *tap] { audio += from.restOfOutput(); });
  }

  // The next status line, or "" when none comes in time.
  std::string nextLine(std::chrono::milliseconds limit = 10s) {
    return tap->errorsLine(limit).value_or("");
  }

  // Plays a WAV file into the default output while the speakers are recorded for `seconds`;
  // returns what they heard.
  std::vector<float> playWhileRecording(const std::string& wav, double seconds) {
    const std::string recording = folder + "/speakers.wav";
    ChildProcess recorder({AUDIOHOSTCTL, "--socket", socket, "record", "spk", recording,
                           "--seconds", std::to_string(seconds)});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ctl({"play", wav}), 0);
    EXPECT_EQ(recorder.wait(30s).status(), 0);
    int channels = 0;
    return readWav(recording, channels);
  }

  // A sine tone of the given length, as the 48 kHz stereo floats a player sends.
  std::string makeTone(const std::string& seconds) {
    const std::string tone = folder + "/tone.wav";
    EXPECT_EQ(run({"sox", "-q", "-n", "-b", "32", "-e", "floating-point", "-r", "48000", "-c", "2",
                   tone, "synth", seconds, "sine", "440", "gain", "-6"}),
              0);
    return tone;
  }

  // Waits for the tap's exit and its stdout to close; returns its status.
  int finishTap() {
    int status = tap->wait(10s).status();
    if (reader.joinable()) reader.join();
    tap->closeInput();
    return status;
  }

  bool stateFileExists() {
    struct stat st;
    return stat(state.c_str(), &st) == 0;
  }

  testing_support::TempFolder folder_{"ostrel-e2e"};
  std::string folder = folder_.path(), socket, state;
  std::unique_ptr<ChildProcess> daemon, tap;
  std::string audio;
  std::thread reader;
  std::unique_ptr<audiohost::Client> client;
};

// What the tap must write for played stereo floats: every third mono frame, as signed 16-bit.
std::vector<int16_t> reference(const std::vector<float>& stereo, int phase) {
  std::vector<int16_t> out;
  for (size_t f = static_cast<size_t>(phase); 2 * f + 1 < stereo.size(); f += 3) {
    float v = (stereo[2 * f] + stereo[2 * f + 1]) * 0.5f;
    float s = v >= 1.0f ? 32767.0f : std::max(v, -1.0f) * 32767.0f;
    out.push_back(static_cast<int16_t>(s));
  }
  return out;
}

// The tap's whole stdout is the conversion of what was played: runs of it, in order, each the
// exact conversion at one of the three input frames a sample may fall on, with silence around
// them. That is one run unless something before the tap broke the call's frames: a player that
// ran dry (the host plays silence in its place) or a host stopped for over a second (it starts
// its clock afresh, as a real server does after an overload, and every client loses the same
// cycles); the next run may then fall on another of the three frames. What the tap must never do
// is change a sample, repeat one, or lose more than such breaks explain.
struct StreamMatch {
  size_t matched = 0, foreign = 0, runs = 0, expected = 0;
};

StreamMatch matchInRuns(const std::vector<int16_t>& got, const std::vector<float>& played) {
  const std::vector<int16_t> refs[] = {reference(played, 0), reference(played, 1),
                                       reference(played, 2)};
  constexpr size_t kLeast = 64;  // shorter runs could match a tone anywhere
  StreamMatch m;
  // The tap leaves silent chunks out, so only sound counts.
  m.expected =
      size_t(std::count_if(refs[0].begin(), refs[0].end(), [](int16_t v) { return v != 0; }));
  size_t next = 0;  // the first input frame a new run may start at
  for (size_t i = 0; i < got.size();) {
    if (got[i] == 0) {
      ++i;
      continue;
    }
    size_t length = 0, end = 0;
    for (size_t j = next / 3; j < refs[0].size() && length == 0; ++j) {
      for (size_t p = 0; p < 3; ++p) {
        if (j >= refs[p].size() || 3 * j + p < next || refs[p][j] != got[i]) continue;
        size_t k = 0;
        while (i + k < got.size() && j + k < refs[p].size() && got[i + k] == refs[p][j + k]) ++k;
        if (k >= kLeast || i + k == got.size()) {
          length = k, end = 3 * (j + k - 1) + p + 1;  // the frame after the last matched
          break;
        }
      }
    }
    if (length == 0) {
      if (++m.foreign > 1000) break;  // no conversion at all: no need to place every sample
      ++i;
      continue;
    }
    ++m.runs, next = end;
    m.matched += size_t(std::count_if(&got[i], &got[i] + length, [](int16_t v) { return v != 0; }));
    i += length;
  }
  return m;
}

void expectStreamCarries(const std::string& stream, const std::vector<float>& played) {
  std::vector<int16_t> got(stream.size() / 2);
  if (!got.empty()) std::memcpy(got.data(), stream.data(), got.size() * 2);
  StreamMatch m = matchInRuns(got, played);
  EXPECT_EQ(m.foreign, 0u)
      << "samples on stdout that are no conversion of what was played, in order";
  // A fresh start of the host's clock loses a few cycles (10.7 ms each); a tap that lost audio of
  // its own would lose far more (a parent's pipe holds two seconds).
  EXPECT_GE(m.matched, m.expected * 95 / 100) << "stdout carried " << m.matched << " of "
                                              << m.expected << " samples in " << m.runs << " runs";
}

TEST_F(World, TapsSpokenAudioToStdoutAndThroughToTheSpeakersAtTheLoopbackGain) {
  // A spoken sample, as the 48 kHz stereo floats a player sends.
  const std::string spoken = folder + "/spoken.wav", sample = folder + "/sample.wav";
  ASSERT_EQ(run({"espeak-ng", "-w", spoken, "Hello from the other side of the call"}), 0);
  ASSERT_EQ(run({"sox", "-q", spoken, "-b", "32", "-e", "floating-point", "-r", "48000", "-c", "2",
                 sample, "gain", "-3"}),
            0);
  int channels = 0;
  std::vector<float> played = readWav(sample, channels);
  ASSERT_EQ(channels, 2);

  startTap();
  EXPECT_EQ(nextLine(), "READY device=\"Built-in Speakers\" via=\"Quorvane Audio\"");
  EXPECT_EQ(defaultUID(), kLoopUID);
  EXPECT_EQ(ctl({"volume", kLoopUID, "0.5"}), 0);

  const std::string recording = folder + "/speakers.wav";
  double seconds = static_cast<double>(played.size()) / 2 / 48000 + 1.5;
  ChildProcess recorder({AUDIOHOSTCTL, "--socket", socket, "record", "spk", recording, "--seconds",
                         std::to_string(seconds)});
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(ctl({"play", sample}), 0);
  ASSERT_EQ(recorder.wait(30s).status(), 0);

  tap->closeInput();  // end of input ends the tap in order
  EXPECT_EQ(finishTap(), 0);
  EXPECT_EQ(nextLine(500ms), "");
  EXPECT_EQ(defaultUID(), "spk");
  EXPECT_FALSE(stateFileExists());

  expectStreamCarries(audio, played);

  // Every sample the speakers heard is a played one at volume 0.5 squared, exactly. A ring that
  // trims after the tap ran late drops a run, so most of the call, not all, need be heard.
  std::vector<float> heard = readWav(recording, channels);
  const std::set<float> values(played.begin(), played.end());
  size_t sound = 0, exact = 0;
  for (float v : heard) {
    if (v == 0.0f) continue;
    ++sound;
    exact += values.count(v / 0.25f);
  }
  EXPECT_EQ(exact, sound) << "samples heard at another gain, or never played";
  size_t nonzeroPlayed =
      size_t(std::count_if(played.begin(), played.end(), [](float v) { return v != 0.0f; }));
  EXPECT_GT(sound, nonzeroPlayed * 3 / 4);
}

// Seconds of a recording in which something was heard.
double secondsHeard(const std::vector<float>& stereo) {
  size_t frames = 0;
  for (size_t f = 0; 2 * f + 1 < stereo.size(); ++f) {
    frames += std::fabs(stereo[2 * f]) > 0.01f || std::fabs(stereo[2 * f + 1]) > 0.01f;
  }
  return static_cast<double>(frames) / 48000;
}

TEST_F(World, APausedParentDoesNotSilenceTheCallAndLosesNothing) {
  // Longer than the pipe to the parent holds (about two seconds of the stream).
  const std::string tone = makeTone("4");
  int channels = 0;
  std::vector<float> played = readWav(tone, channels);
  startTap({}, /*reading=*/false);
  ASSERT_EQ(nextLine(), "READY device=\"Built-in Speakers\" via=\"Quorvane Audio\"");
  // The whole call, not the two seconds the parent's pipe holds; a tap the machine let run late
  // trims some of it away.
  EXPECT_GT(secondsHeard(playWhileRecording(tone, 5)), 3.0);

  readStdout();  // the parent reads again, and then ends the call
  tap->closeInput();
  EXPECT_EQ(finishTap(), 0);
  EXPECT_EQ(nextLine(500ms), "");
  expectStreamCarries(audio, played);
}

TEST_F(World, AQueueThatCannotReachTheRealOutputNeverPlaysIntoTheLoopback) {
  const std::string tone = makeTone("1");
  ASSERT_EQ(ctl({"fail", "queueSetDevice", "-50"}), 0);
  startTap();
  EXPECT_EQ(nextLine(), "WARN playback device (-50)");
  ASSERT_EQ(nextLine(), "READY device=\"Built-in Speakers\" via=\"Quorvane Audio\"");
  EXPECT_EQ(defaultUID(), kLoopUID);
  ASSERT_EQ(ctl({"play", tone}), 0);
  std::this_thread::sleep_for(1500ms);  // a call fed back into itself would keep sounding here

  // The next rebuild tries again, and plays through.
  tap->signal(SIGUSR1);
  ASSERT_EQ(nextLine(), "REBUILD asked by parent");
  EXPECT_GT(secondsHeard(playWhileRecording(tone, 2)), 0.8);
  tap->signal(SIGTERM);
  EXPECT_EQ(finishTap(), 0);
  // Two seconds of tone on the stream, and nothing fed back after the first.
  EXPECT_GT(audio.size(), 2u * 2 * 15000);
  EXPECT_LT(audio.size(), 2u * 2 * 17500);
}

TEST_F(World, MuteSilencesOnlyThePlayThrough) {
  const std::string tone = folder + "/tone.wav";
  ASSERT_EQ(run({"sox", "-q", "-n", "-b", "32", "-e", "floating-point", "-r", "48000", "-c", "2",
                 tone, "synth", "1", "sine", "440", "gain", "-6"}),
            0);
  startTap();
  ASSERT_EQ(nextLine(), "READY device=\"Built-in Speakers\" via=\"Quorvane Audio\"");
  ASSERT_EQ(ctl({"mute", kLoopUID, "on"}), 0);
  const std::string recording = folder + "/speakers.wav";
  ChildProcess recorder(
      {AUDIOHOSTCTL, "--socket", socket, "record", "spk", recording, "--seconds", "2"});
  ASSERT_EQ(ctl({"play", tone}), 0);
  ASSERT_EQ(recorder.wait(30s).status(), 0);
  tap->signal(SIGTERM);
  EXPECT_EQ(finishTap(), 0);
  int channels = 0;
  std::vector<float> heard = readWav(recording, channels);
  ASSERT_FALSE(heard.empty());
  float peak = 0;
  for (float v : heard) peak = std::max(peak, std::fabs(v));
  EXPECT_EQ(peak, 0.0f);
  EXPECT_GT(audio.size(), 2u * 15000);  // about a second of 16 kHz audio still went to stdout
}

TEST_F(World, FollowsNewOutputsVanishedOutputsAndRebuilds) {
  startTap();
  ASSERT_EQ(nextLine(), "READY device=\"Built-in Speakers\" via=\"Quorvane Audio\"");
  // New headphones become the default: adopted, and the loopback device is put back.
  auto t0 = Clock::now();
  ASSERT_EQ(ctl({"plug", "hp", "--default"}), 0);
  EXPECT_EQ(nextLine(), "SWITCHED device=\"Headphones\" (new output)");
  EXPECT_GE(Clock::now() - t0, 300ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(defaultUID(), kLoopUID);
  std::string saved;
  std::ifstream(state) >> saved;
  EXPECT_EQ(saved, "hp");

  // The real output goes away: the built-in one is preferred over the USB speakers.
  ASSERT_EQ(ctl({"unplug", "hp"}), 0);
  EXPECT_EQ(nextLine(), "SWITCHED device=\"Built-in Speakers\" (device went away)");

  tap->signal(SIGUSR1);
  EXPECT_EQ(nextLine(), "REBUILD asked by parent");
  EXPECT_EQ(defaultUID(), kLoopUID);

  tap->signal(SIGTERM);
  EXPECT_EQ(finishTap(), 0);
  EXPECT_EQ(nextLine(500ms), "");
  EXPECT_EQ(defaultUID(), "spk");
  EXPECT_FALSE(stateFileExists());
}

TEST_F(World, EachOrderlyEndRestoresTheOutput) {
  for (int how : {SIGINT, SIGHUP, 0}) {
    SCOPED_TRACE(how);
    startTap();
    ASSERT_EQ(nextLine(), "READY device=\"Built-in Speakers\" via=\"Quorvane Audio\"");
    EXPECT_TRUE(stateFileExists());
    if (how) {
      tap->signal(how);
    } else {
      tap->closeInput();
    }
    EXPECT_EQ(finishTap(), 0);
    EXPECT_EQ(nextLine(300ms), "");
    EXPECT_EQ(defaultUID(), "spk");
    EXPECT_FALSE(stateFileExists());
  }
}

TEST_F(World, RestoreAfterAKill) {
  startTap();
  ASSERT_EQ(nextLine(), "READY device=\"Built-in Speakers\" via=\"Quorvane Audio\"");
  tap->signal(SIGKILL);
  finishTap();
  EXPECT_EQ(defaultUID(), kLoopUID);  // left behind without clean-up

  startTap({"--restore"});
  EXPECT_EQ(nextLine(), "RESTORED device=\"Built-in Speakers\"");
  EXPECT_EQ(finishTap(), 0);
  EXPECT_EQ(defaultUID(), "spk");
  EXPECT_FALSE(stateFileExists());
}

TEST_F(World, FailuresEndWithTheirStatus) {
  ASSERT_EQ(ctl({"fail", "deviceStart", "-50"}), 0);
  startTap();
  EXPECT_EQ(nextLine(), "ERROR could not open Quorvane Audio (-50)");
  EXPECT_EQ(finishTap(), 1);
  EXPECT_EQ(defaultUID(), "spk");
  EXPECT_FALSE(stateFileExists());

  // Only a microphone left: no real output to play through.
  ASSERT_EQ(ctl({"unplug", "spk"}), 0);
  ASSERT_EQ(ctl({"unplug", "usbspk"}), 0);
  startTap();
  EXPECT_EQ(nextLine(), "ERROR no speakers or headphones found");
  EXPECT_EQ(finishTap(), 4);

  // No audio system at all.
  daemon->signal(SIGTERM);
  daemon->wait(10s);
  daemon.reset();
  startTap();
  EXPECT_EQ(nextLine(), "ERROR NO_DRIVER Quorvane Audio is not installed");
  EXPECT_EQ(finishTap(), 3);
  EXPECT_TRUE(audio.empty());
}

// Drifting speakers: the tap's capture keeps the host's time while its play-through runs on the
// speakers' own clock, so the ring runs dry (a fast output) or piles up until it trims (a slow
// one). Each frame of the call carries its number, so the speakers' recording shows every frame
// heard, in order, and exactly which were lost; both recordings carry the time of their cycles,
// so each heard frame's delay since the tap captured it is known.
namespace drift {

constexpr size_t kFrames = 3 * 48000;  // three seconds of call
// The loopback device hands a frame back from its input two cycles after it was played into it.
constexpr double kLoopbackSeconds = 2 * 512 / 48000.0;
// What one trim drops: all but the newest 40 ms once more than 120 ms have piled up, which takes
// at least one sample more than 80 ms and at most one capture cycle (512 frames) more.
constexpr size_t kTrimLeast = 3841, kTrimMost = 3840 + 512;
// The longest a heard frame may have waited since the tap captured it while the tap keeps pace:
// the ring holds at most 120 ms after a push, the output queue its three 10 ms buffers, and the
// first frame of a capture piece (512 frames) was there a piece earlier than the piece.
constexpr double kRingAndQueue = 0.120 + 0.030 + 512 / 48000.0;
// A tap that runs late (on a busy machine it waits for a CPU, or for its pages while the disk
// flushes) holds every frame behind it that much longer, and lets the ring pile up. The speakers
// hear that lateness: their queue plays its three 10 ms buffers, then silence until the tap
// catches up. A silence this long is more than the ring's running dry between two capture pieces
// (10.7 ms apart), so the speakers' recording tells how late the tap ran, and when; a tap late by
// less than the queue and such a silence is heard as nothing, and is allowed for everywhere.
constexpr double kQueued = 0.030;
constexpr double kLate = 0.020;
constexpr double kUnheardLateness = kQueued + kLate;

// Frame n as played: a value no other frame has, and exactly representable through the mix.
float frameValue(size_t n) { return 0.25f + float(n) * 0x1p-25f; }

// The frame a sample carries, or -1 for silence; -2 for anything a frame never was.
int64_t frameOf(float left, float right) {
  if (left == 0.0f && right == 0.0f) return -1;
  int64_t n = std::llround((double(left) - 0.25) * 0x1p25);
  return n >= 0 && size_t(n) < kFrames && frameValue(size_t(n)) == left && right == -left ? n : -2;
}

// A recording of one device: each cycle's frames with the host time the cycle was due.
struct Recording {
  std::mutex mutex;
  std::vector<std::pair<uint64_t, std::vector<float>>> cycles;
  double lateness = 0;  // the longest a cycle came after it was due, in seconds
  void add(const float* s, uint32_t frames, uint64_t due) {
    // Host time is the monotonic clock in nanoseconds, as the steady clock is here.
    double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    std::lock_guard l(mutex);
    cycles.emplace_back(due, std::vector<float>(s, s + 2 * frames));
    lateness = std::max(lateness, now - double(due) / 1e9);
  }
  // Calls f(frame number or -1 or -2, the host time it was due at in seconds), in order; a cycle
  // lasts 512 frames of the device's clock.
  template <typename F>
  void each(double framesPerSecond, F&& f) {
    std::lock_guard l(mutex);
    for (auto& [due, s] : cycles) {
      for (size_t j = 0; 2 * j + 1 < s.size(); ++j)
        f(frameOf(s[2 * j], s[2 * j + 1]), double(due) / 1e9 + double(j) / framesPerSecond);
    }
  }
};

// Plays the numbered call into the default output in one go, so the player never runs short, and
// returns once all of it has been played.
bool playCall(audiohost::Client& c) {
  AudioStreamBasicDescription stereo{};
  stereo.mSampleRate = 48000;
  stereo.mFormatID = kAudioFormatLinearPCM;
  stereo.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  stereo.mBytesPerPacket = stereo.mBytesPerFrame = 8;
  stereo.mFramesPerPacket = 1;
  stereo.mChannelsPerFrame = 2;
  stereo.mBitsPerChannel = 32;
  constexpr size_t kBufferFrames = 4800;
  std::atomic<size_t> played{0};
  audiohost::Client::QueueRef q;
  if (c.queueNewOutput(
          stereo, dispatch::serialQueue("e2e.call"), [&](AudioQueueBuffer*) { ++played; }, q) != 0)
    return false;
  size_t buffers = 0;
  for (size_t at = 0; at < kFrames; at += kBufferFrames, ++buffers) {
    AudioQueueBuffer* b = nullptr;
    if (c.queueAllocateBuffer(q, kBufferFrames * 8, b) != 0) return false;
    auto* out = static_cast<float*>(b->mAudioData);
    for (size_t j = 0; j < kBufferFrames; ++j) out[2 * j + 1] = -(out[2 * j] = frameValue(at + j));
    b->mAudioDataByteSize = b->mAudioDataBytesCapacity;
    if (c.queueEnqueueBuffer(q, b) != 0) return false;
  }
  if (c.queueStart(q) != 0) return false;
  auto until = Clock::now() + 30s;
  while (played < buffers && Clock::now() < until) std::this_thread::sleep_for(20ms);
  return c.queueDispose(q, true) == 0 && played == buffers;
}

}  // namespace drift

TEST_F(World, ADriftingOutputKeepsTheDelayShortAndLosesAudioOnlyToTrims) {
  using namespace drift;
  const struct {
    int ppm;
    bool trims;  // a slow output piles the call up until the ring trims it
  } cases[] = {{50000, false}, {-50000, true}};
  daemon->signal(SIGTERM);
  daemon->wait(10s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ppm);
    const std::string devices = folder + "/drifting.json";
    std::ofstream(devices) << R"({"devices": [{"uid": "spk", "name": "Built-in Speakers", )"
                           << R"("transport": "bltn", "output": 2, "drift": )" << c.ppm << "}]}";
    startDaemon(devices);
    startTap();
    ASSERT_EQ(nextLine(), "READY device=\"Built-in Speakers\" via=\"Quorvane Audio\"");
    ASSERT_EQ(ctl({"volume", kLoopUID, "1"}), 0);
    Recording loop, speakers;
    {
      audiohost::Client player(socket);
      auto q = dispatch::serialQueue("e2e.record");
      ASSERT_EQ(player.record(kLoopUID, q,
                              [&](const float* s, uint32_t n, uint64_t t) { loop.add(s, n, t); }),
                0);
      ASSERT_EQ(
          player.record("spk", q,
                        [&](const float* s, uint32_t n, uint64_t t) { speakers.add(s, n, t); }),
          0);
      ASSERT_TRUE(playCall(player));
      std::this_thread::sleep_for(500ms);  // what the ring still holds plays out
      dispatch::barrierSync(q);
    }
    tap->signal(SIGTERM);
    EXPECT_EQ(finishTap(), 0);

    // When the tap captured each frame: two cycles after it was played into the loopback device.
    std::vector<double> captured(kFrames, -1);
    size_t strange = 0;
    loop.each(48000, [&](int64_t n, double t) {
      strange += n == -2;
      if (n >= 0) captured[size_t(n)] = t + kLoopbackSeconds;
    });
    ASSERT_EQ(strange, 0u) << "samples that are no frame of the call";
    ASSERT_EQ(std::count(captured.begin(), captured.end(), -1), 0) << "frames never played";

    // The frames heard, in order, and the silences in between that show the tap ran late.
    std::vector<std::pair<int64_t, double>> heard;  // frame, when
    std::vector<std::pair<double, double>> late;    // silence from, to
    size_t disordered = 0;
    speakers.each(48000 * (1 + c.ppm / 1e6), [&](int64_t n, double t) {
      strange += n == -2;
      if (n < 0) return;  // silence: the ring ran dry, and nothing is lost for it
      if (!heard.empty() && n <= heard.back().first) {
        ++disordered;
        return;
      }
      if (!heard.empty() && t - heard.back().second >= kLate)
        late.emplace_back(heard.back().second, t);
      heard.emplace_back(n, t);
    });
    EXPECT_EQ(strange, 0u) << "samples that are no frame of the call";
    EXPECT_EQ(disordered, 0u) << "frames heard again or out of order";
    ASSERT_FALSE(heard.empty());
    // Nothing heard of the call for long after its start: the tap was late from the start.
    if (heard.front().second - captured[0] >= kUnheardLateness)
      late.emplace(late.begin(), captured[0], heard.front().second);
    // A host that stalls catches up with a burst of cycles, and hands the tap that much of the
    // call at once: the ring trims it down with no silence heard, and the speakers, caught up in
    // the same burst, hear the rest late. The recording of the loopback device, served alike,
    // shows how late the host ran (a cycle is handed over once it has run: 10.7 ms after due).
    const double hostLate = std::max(0.0, loop.lateness - 512 / 48000.0);
    const double hostAllowance = hostLate >= kLate ? hostLate + kQueued : 0;

    // Frames from to to were not heard: a trim drops a whole run of the ring, but where the call
    // starts or ends that run holds silence too, and so fewer frames of the call. A tap that ran
    // late in between may trim again before the speakers hear the next frame: one longer run, of
    // no more than what came in while the tap was late. A fast output keeps the ring nearly
    // empty, so there a trim needs a backlog that only a late tap leaves.
    size_t trims = 0, unexplained = 0;
    auto lost = [&](int64_t from, int64_t to, double silence, double when) {
      size_t count = size_t(to - from + 1);
      bool edge = from == 0 || to == int64_t(kFrames) - 1;
      if (count == 0) return;
      double behind = std::max(silence >= kLate ? silence + kQueued : 0, hostAllowance);
      if ((edge || count >= kTrimLeast) && count <= kTrimMost + size_t(behind * 48000)) {
        ++trims;
        unexplained +=
            !c.trims && hostAllowance == 0 && (late.empty() || late.front().first >= when);
      } else {
        ADD_FAILURE() << "frames " << from << " to " << to << " lost";
      }
    };
    // The longest delay a frame may see: what the ring and the queue hold, and each time the tap
    // ran late while the frame waited. A ring that holds too much is heard without silence.
    double longest = 0, longestOver = -1;
    int64_t last = -1;
    double lastAt = 0;
    for (auto [n, t] : heard) {
      lost(last + 1, n - 1, last < 0 ? 0 : t - lastAt, t);
      last = n, lastAt = t;
      double delay = t - captured[size_t(n)], allowance = kUnheardLateness + hostAllowance;
      for (auto [from, to] : late)
        if (to > captured[size_t(n)] && from < t) allowance += to - from + kQueued;
      longest = std::max(longest, delay);
      longestOver = std::max(longestOver, delay - kRingAndQueue - allowance);
    }
    lost(last + 1, int64_t(kFrames) - 1, 0, heard.back().second + 1);
    if (c.trims) {
      EXPECT_GT(trims, 0u) << "a slow output piles the call up until the ring trims it";
    }
    EXPECT_EQ(unexplained, 0u) << trims << " trims on a fast output that the tap kept pace with";
    EXPECT_LE(longestOver, 0.0) << "a frame waited that much longer than the ring and the queue "
                                   "hold and the tap ran late; the longest delay was "
                                << longest * 1000 << " ms";
    double silent = 0;
    for (auto [from, to] : late) silent += to - from;
    std::printf(
        "drift %+d ppm: %zu trims, %zu of %zu frames heard, longest delay %.1f ms, "
        "%zu silences of %.1f ms in all, host late by %.1f ms\n",
        c.ppm, trims, heard.size(), kFrames, longest * 1000, late.size(), silent * 1000,
        hostLate * 1000);

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(10s).status(), 0);
    daemon.reset();
  }
}

}  // namespace
