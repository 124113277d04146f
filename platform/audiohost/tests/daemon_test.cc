// The audio host across processes: a daemon on a temporary socket with two simulated speakers and
// the built loopback driver, driven by this process through the client library and by the control
// tool as a separate application.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "audiohost/client.h"
#include "audiohost/protocol.h"
#include "audiohost/wire.h"
#include "dispatch/dispatch.h"
#include "support/child_process.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

namespace audiohost {
namespace {

// Must match the UID the loopback driver gives its device, since id() finds devices by exact text.
// In a daemon that serves no such device, id(kLoopUID) comes back as 0.
const char* kLoopUID = "co.quorvane.audio.device";
// Both addresses name properties of the system object, so they go with kAudioObjectSystemObject,
// never with a device id. The trailing 0 is the element, the one that stands for the whole object.
const AudioObjectPropertyAddress kDefaultAddr{kAudioHardwarePropertyDefaultOutputDevice,
                                              kAudioObjectPropertyScopeGlobal, 0};
const AudioObjectPropertyAddress kDevicesAddr{kAudioHardwarePropertyDevices,
                                              kAudioObjectPropertyScopeGlobal, 0};

// Tests lean on the differences between these entries. spk-a has volume and mute controls and
// starts as the default. spk-b has neither key, so a volume read on it fails, and its "dflt" entry
// makes the can-be-default read fail as well. mic has no output channels, so it can't become the
// default output.
const char* kDevicesFile = R"({"devices": [
  {"uid": "spk-a", "name": "Speakers A", "transport": "bltn", "output": 2, "volume": 1.0,
   "mute": false},
  {"uid": "spk-b", "name": "Speakers B", "transport": "usb ", "output": 2, "dflt": "unreadable"},
  {"uid": "mic", "name": "Microphone", "transport": "usb ", "output": 0, "input": 1}],
  "defaultOutput": "spk-a"})";

// Polls done every 10 ms and returns as soon as it holds. done runs many times, so it must bear
// repeating. The time limit is checked between calls and doesn't interrupt one that is running.
bool waitFor(const std::function<bool()>& done, double seconds = 10.0) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and done runs at least once even when seconds is 0.
  return done();
}

using testing_support::ChildOptions;
using testing_support::ChildProcess;
using testing_support::Stream;

// Standard error into the file errPath; standard output nowhere.
ChildOptions loggingTo(const std::string& errPath) {
  ChildOptions options;
  options.output = Stream::null;
  options.errors = Stream::file;
  options.errorsFile = errPath;
  return options;
}

// How a program ended, as a shell tells it; long enough for any tool here on a busy machine.
int finish(ChildProcess& program) { return program.wait(std::chrono::seconds(60)).status(); }

using testing_support::slurp;

// Noise without a single zero sample, so where it starts and ends in a stream is plain to see.
std::vector<float> noise(size_t frames, unsigned seed) {
  // A fixed seed gives one build the same noise on each run. Tests compare what they hear with
  // this very vector, not with stored numbers, so the sequence itself doesn't matter.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> mag(0.01f, 0.9f);
  // Interleaved stereo, so the vector holds two samples per frame: 100 frames make 200 samples.
  std::vector<float> s(frames * 2);
  // The sign is drawn apart from the magnitude, which is at least 0.01. Values thus lie in about
  // -0.9 to -0.01 or 0.01 to 0.9, and firstSound can't mistake a played frame for silence.
  for (size_t i = 0; i < s.size(); ++i) s[i] = (gen() & 1 ? 1.0f : -1.0f) * mag(gen);
  return s;
}

// Expects interleaved stereo at the daemon's rate. A failed open ends this helper with a fatal
// failure before anything is written.
void writeWav(const std::string& path, const std::vector<float>& stereo) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  // 32-bit float samples reach the file unrounded. An integer format would quantise them and break
  // the exact comparison in expectExactlyOnce.
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  // libsndfile's writef calls count frames, not samples, hence the division by two channels.
  sf_writef_float(f, stereo.data(), sf_count_t(stereo.size() / 2));
  sf_close(f);
}

// Where the first non-zero frame of a stream is, or npos.
size_t firstSound(const std::vector<float>& s) {
  // Steps a frame at a time and returns an index in samples, so the result is even and points at a
  // left channel. For {0, 0, 0, 0.3} it is 2, because the right sample alone makes that frame
  // audible. An empty or silent stream gives npos.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] != 0.0f || s[i + 1] != 0.0f) return i;
  }
  return std::string::npos;
}

// The played samples appear once, whole, in order; everything around them is silence.
void expectExactlyOnce(const std::vector<float>& got, const std::vector<float>& played) {
  // What precedes this index is silent by the definition of firstSound. As noise() has no zeros,
  // it is also where the first played sample must be: if the start was lost, the comparison below
  // fails at sample 0.
  size_t at = firstSound(got);
  ASSERT_NE(at, std::string::npos) << "nothing came out";
  ASSERT_GE(got.size(), at + played.size()) << "the stream ended early";
  // Exact equality, not a tolerance: the path under test may not scale, resample or round. With
  // got {0, 0, a, b, c, d, 0, 0} and played {a, b, c, d}, at is 2, indices 2 to 5 are compared
  // here and 6 and 7 must be zero below.
  for (size_t i = 0; i < played.size(); ++i) {
    ASSERT_EQ(got[at + i], played[i]) << "sample " << i << " of " << played.size();
  }
  // This part only proves something if the capture runs on past the end of the sound, so callers
  // wait for several more cycles before they take the samples.
  for (size_t i = at + played.size(); i < got.size(); ++i) {
    ASSERT_EQ(got[i], 0.0f) << "a repeat or stray sample " << (i - at - played.size())
                            << " after the end";
  }
}

// Gives each test its own daemon process, socket, temporary folder and client, so a test may
// unplug devices or change the default output without disturbing the next. Captured audio,
// listeners and refills arrive on queue_, while the test body waits on its own thread.
class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_ + "/s.sock";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the daemon is started with its path.
    std::ofstream(dir_ + "/devices.json") << kDevicesFile;
    std::vector<std::string> args = {AUDIOHOSTD, "--socket", socket_, "--devices",
                                     dir_ + "/devices.json"};
#ifdef QUORVANE_AUDIO_BUNDLE
    args.insert(args.end(), {"--driver", QUORVANE_AUDIO_BUNDLE});
#endif
    daemon_ = std::make_unique<ChildProcess>(args, loggingTo(dir_ + "/daemon.log"));
    ASSERT_TRUE(daemon_->started());
    // A started process is not yet listening. Connecting until it works is the readiness check,
    // and each probe is closed at once so that it leaves no idle client behind. The daemon's log
    // explains a timeout.
    ASSERT_TRUE(waitFor([&] {
      int fd = connectTo(socket_);
      if (fd >= 0) close(fd);
      return fd >= 0;
    })) << slurp(dir_ + "/daemon.log");
    client_ = std::make_unique<Client>(socket_);
  }

  void TearDown() override {
    // No block may run after this: the client is gone, and what it had queued has run.
    client_.reset();
    // The queue is serial, so once the barrier returns, the blocks queued before it have finished.
    // It has to follow the reset: while the client lives it can still queue more.
    dispatch::barrierSync(queue_);
    if (daemon_) {
      daemon_->signal(SIGTERM);
      // Asks for an orderly exit: a daemon that the signal simply killed, or that had crashed
      // during the test, would not report 0.
      EXPECT_EQ(finish(*daemon_), 0) << slurp(dir_ + "/daemon.log");
    }
  }

  std::string log() { return slurp(dir_ + "/daemon.log"); }

  // Runs the control tool to its end and returns its exit status. The tests here expect 0 for
  // done, 1 for a request that was refused and 2 for a command line it can't use. Its error output
  // is left in ctl.log.
  int ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {AUDIOHOSTCTL, "--socket", socket_});
    ChildProcess tool(args, loggingTo(dir_ + "/ctl.log"));
    return finish(tool);
  }

  // Looks a device up by UID by asking for the device list and then each device's UID. Returns 0
  // if none matches or the list can't be read, so 0 serves as "not there" in the tests.
  uint32_t id(const std::string& uid) {
    uint32_t size = 0;
    if (client_->getPropertyDataSize(kAudioObjectSystemObject, kDevicesAddr, size) != 0) return 0;
    // The property is an array of 4-byte object ids: a size of 16 means four devices.
    std::vector<uint32_t> ids(size / 4);
    if (client_->getPropertyData(kAudioObjectSystemObject, kDevicesAddr, size, ids.data()) != 0)
      return 0;
    // The second call sets size to what it really wrote, which can be less than the first answer
    // if a device went away in between. Trimming keeps the unused zeros out of the search.
    ids.resize(size / 4);
    // A device whose UID can't be read is passed over, so one that vanishes during the search
    // doesn't end it.
    for (uint32_t i : ids) {
      std::string u;
      if (client_->getStringProperty(
              i, {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0}, u) ==
              kAudioHardwareNoError &&
          u == uid) {
        return i;
      }
    }
    return 0;
  }

  // Returns the id of the current default output, or 0 if the read fails. It asks the daemon anew
  // on each call, so a change made by the control tool shows too.
  uint32_t defaultOutput() {
    uint32_t value = 0, size = 4;
    if (client_->getPropertyData(kAudioObjectSystemObject, kDefaultAddr, size, &value) != 0)
      return 0;
    return value;
  }

  void requireDriver() {
#ifndef QUORVANE_AUDIO_BUNDLE
    GTEST_SKIP() << "the loopback driver is not part of this build";
#endif
    ASSERT_NE(id(kLoopUID), 0u) << log();
  }

  // Everything a device plays from now on, gathered in this process.
  struct Capture {
    // Guards samples: blocks on queue_ append while the test thread reads.
    std::mutex mutex;
    std::vector<float> samples;
    // Returns a copy, so a test can search or trim it without holding the lock and stalling the
    // block that appends.
    std::vector<float> take() {
      std::lock_guard l(mutex);
      return samples;
    }
    // Counts samples, not frames or cycles. One cycle of stereo adds kCycleFrames * 2, the unit in
    // which the tests' waits are written.
    size_t size() {
      std::lock_guard l(mutex);
      return samples.size();
    }
  };
  // Owned by the fixture, so a block still on its way after a test's body never writes into a
  // stack frame that has gone.
  Capture& capture() { return captures_.emplace_back(); }
  // A list keeps its elements in place as it grows, so the references handed out stay good when a
  // test asks for another. A vector would not do: it moves its elements, and an atomic can't be
  // moved.
  std::atomic<int>& counter() { return counters_.emplace_back(0); }

  // c is held by reference in the block for as long as the recording runs, so it must come from
  // capture() and not be a local of the test.
  void record(const std::string& uid, Capture& c) {
    ASSERT_EQ(client_->record(uid, queue_,
                              [&c](const float* s, uint32_t frames, uint64_t) {
                                std::lock_guard l(c.mutex);
                                // The block receives interleaved stereo, so frames * 2 samples
                                // follow s. They are copied here, under the lock, so nothing keeps
                                // the pointer after the block returns.
                                c.samples.insert(c.samples.end(), s, s + frames * 2);
                              }),
              kAudioHardwareNoError);
  }

  testing_support::TempFolder folder_{"audiohost-test"};
  // Built from folder_, which must therefore stay declared before it.
  std::string dir_ = folder_.path(), socket_;
  std::unique_ptr<ChildProcess> daemon_;
  std::list<Capture> captures_;
  std::list<std::atomic<int>> counters_;
  std::unique_ptr<Client> client_;
  dispatch::QueueRef queue_ = dispatch::serialQueue("audiohost.test");
};

TEST_F(Daemon, PublishesSimulatedHardwareAndTheDriversDevice) {
  uint32_t a = id("spk-a"), b = id("spk-b"), mic = id("mic");
  // id() gives 0 for a missing device, so this one test covers all three.
  ASSERT_TRUE(a && b && mic);
  EXPECT_EQ(defaultOutput(), a);
  std::string name;
  EXPECT_EQ(client_->getStringProperty(
                a, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0}, name),
            kAudioHardwareNoError);
  EXPECT_EQ(name, "Speakers A");

  uint32_t value = 0, size = 4;
  // One row per kind of answer: a value that exists, a property the device lacks, a control asked
  // for on element 1 when it sits on element 0, a selector unknown to the device, and an object id
  // that doesn't exist. The last has its own status, apart from the unknown property.
  const struct {
    uint32_t device;
    AudioObjectPropertyAddress address;
    OSStatus status;
    uint32_t value;
  } reads[] = {
      {a,
       {kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, 0},
       kAudioHardwareNoError,
       fourCC("bltn")},
      {a,
       {kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioObjectPropertyScopeOutput, 0},
       kAudioHardwareNoError,
       1},
      {a,
       {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0},
       kAudioHardwareNoError,
       1},
      {a, {kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0}, kAudioHardwareNoError, 0},
      {b,
       {kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioObjectPropertyScopeOutput, 0},
       kAudioHardwareUnknownPropertyError,
       0},
      {b,
       {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0},
       kAudioHardwareUnknownPropertyError,
       0},
      {a,
       {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1},
       kAudioHardwareUnknownPropertyError,
       0},
      {a,
       {fourCC("zzzz"), kAudioObjectPropertyScopeGlobal, 0},
       kAudioHardwareUnknownPropertyError,
       0},
      {999,
       {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0},
       kAudioHardwareBadObjectError,
       0},
  };
  for (const auto& r : reads) {
    // size goes in as the room available and comes out as the bytes written, so it is set again
    // before each read. value is cleared so that a result can't be left over from the row before.
    size = 4;
    value = 0;
    EXPECT_EQ(client_->getPropertyData(r.device, r.address, size, &value), r.status)
        << fourCCText(r.address.mSelector) << " of " << r.device;
    if (r.status == kAudioHardwareNoError) {
      EXPECT_EQ(value, r.value) << fourCCText(r.address.mSelector);
    }
  }
  EXPECT_EQ(client_->getPropertyDataSize(
                mic, {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput, 0}, size),
            kAudioHardwareNoError);
  // No output streams is an empty list read with success, not an error. spk-a below has one
  // stream, hence one 4-byte id.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(client_->getPropertyDataSize(
                a, {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput, 0}, size),
            kAudioHardwareNoError);
  EXPECT_EQ(size, 4u);

  // A device that can't play is refused as the default output; a short room is refused too.
  EXPECT_EQ(client_->setPropertyData(kAudioObjectSystemObject, kDefaultAddr, 4, &mic),
            kAudioHardwareIllegalOperationError);
  // mic would be refused for its own sake as well, as just shown. The size error here means the
  // length is checked before the value is looked at.
  EXPECT_EQ(client_->setPropertyData(kAudioObjectSystemObject, kDefaultAddr, 2, &mic),
            kAudioHardwareBadPropertySizeError);
  size = 2;
  EXPECT_EQ(client_->getPropertyData(kAudioObjectSystemObject, kDefaultAddr, size, &value),
            kAudioHardwareBadPropertySizeError);

  requireDriver();
  uint32_t loop = id(kLoopUID);
  EXPECT_EQ(client_->getStringProperty(
                loop, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0}, name),
            kAudioHardwareNoError);
  EXPECT_EQ(name, "Quorvane Audio");
  size = 4;
  EXPECT_EQ(client_->getPropertyData(
                loop, {kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, 0}, size,
                &value),
            0);
  EXPECT_EQ(value, fourCC("virt"));
}

TEST_F(Daemon, VolumeAndMuteReachTheDriverAndItsListeners) {
  requireDriver();
  uint32_t loop = id(kLoopUID);
  std::atomic<int>& volumeSeen = counter();
  std::atomic<int>& muteSeen = counter();
  // Both listeners go in before the control tool runs, so neither change can slip by unnoticed.
  ASSERT_EQ(client_->addPropertyListener(
                loop, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0},
                queue_, [&] { ++volumeSeen; }),
            kAudioHardwareNoError);
  ASSERT_EQ(client_->addPropertyListener(
                loop, {kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0}, queue_,
                [&] { ++muteSeen; }),
            kAudioHardwareNoError);
  // Another application changes them, as a user would.
  EXPECT_EQ(ctl({"volume", kLoopUID, "0.5"}), 0);
  EXPECT_EQ(ctl({"mute", kLoopUID, "on"}), 0);
  // The notices come through the daemon and then queue_, so they can arrive after the tool has
  // exited. More than zero is enough here: a control may announce one change more than once.
  EXPECT_TRUE(waitFor([&] { return volumeSeen > 0 && muteSeen > 0; }));
  float volume = 0;
  uint32_t mute = 0, size = 4;
  EXPECT_EQ(client_->getPropertyData(
                loop, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0}, size,
                &volume),
            0);
  // The value makes a round trip through the driver, which may store it in another form, so a
  // difference of up to 0.01 is accepted.
  EXPECT_NEAR(volume, 0.5f, 0.01f);
  size = 4;
  EXPECT_EQ(client_->getPropertyData(
                loop, {kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0}, size, &mute),
            0);
  EXPECT_EQ(mute, 1u);
  // Only the elements that have a control answer, as on real hardware.
  size = 4;
  // The same property answered on element 0 above. Element 1 is a single channel, for which this
  // device has no separate volume.
  EXPECT_EQ(client_->getPropertyData(
                loop, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1}, size,
                &volume),
            kAudioHardwareUnknownPropertyError);
}

TEST_F(Daemon, PlayingIntoASpeakerComesOutUnchanged) {
  std::vector<float> played = noise(kRate / 2 + 77, 1);  // not a whole number of cycles
  writeWav(dir_ + "/noise.wav", played);
  Capture& speaker = capture();
  // Recording starts before the player does, so the first played sample can't be missed. The
  // speaker's clock runs without a player, and the capture begins with silence.
  record("spk-a", speaker);
  // No device is named, so the sound goes to the default output, which is spk-a at full volume and
  // not muted. That is why the samples can be expected back unscaled.
  EXPECT_EQ(ctl({"play", dir_ + "/noise.wav"}), 0) << slurp(dir_ + "/ctl.log");
  size_t after = speaker.size();
  // Four more cycles after the tool has exited, so that a buffer played twice or a stray tail
  // would be in the capture when it is checked.
  ASSERT_TRUE(waitFor([&] { return speaker.size() > after + 4 * kCycleFrames * 2; }));
  expectExactlyOnce(speaker.take(), played);
}

TEST_F(Daemon, QueuesFollowTheDefaultOutputAndMixScaledByTheirVolume) {
  // Two endless queues on the default output: float stereo at half volume, and 16-bit mono.
  struct Endless {
    // Filled in by queueNewOutput after the refill block has been made. The block reaches it
    // through the shared Endless, so it sees the queue once there is one.
    Client::QueueRef queue;
    std::vector<uint8_t> pattern;
  };
  // Shared with the refill blocks, which may outlive this frame if an assertion ends it early.
  auto loud = std::make_shared<Endless>(), quiet = std::make_shared<Endless>();
  std::vector<float> half(2 * 2048, 0.5f);  // deep enough that a late refill never starves it
  loud->pattern.assign(reinterpret_cast<uint8_t*>(half.data()),
                       reinterpret_cast<uint8_t*>(half.data() + half.size()));
  // 2048 mono frames of two bytes make 4096 bytes, against 2048 * 2 * 4 = 16384 for the float
  // pattern. Both cover the same stretch of time.
  std::vector<int16_t> quarter(2048, 8192);
  quiet->pattern.assign(reinterpret_cast<uint8_t*>(quarter.data()),
                        reinterpret_cast<uint8_t*>(quarter.data() + quarter.size()));
  // Bytes per frame must agree with channels and bits: 2 x 32 bits is 8 bytes for the first, 1 x
  // 16 bits is 2 for the second. With one frame per packet, bytes per packet are the same number.
  const AudioStreamBasicDescription formats[] = {
      {double(kRate), kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8,
       1, 8, 2, 32, 0},
      {double(kRate), kAudioFormatLinearPCM,
       kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 2, 1, 2, 1, 16, 0}};
  std::shared_ptr<Endless> queues[] = {loud, quiet};
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<Endless> e = queues[i];
    // Called with a buffer the queue has finished with: it fills it again and hands it straight
    // back, which is what makes the queue endless. The shared pointer is captured by value so that
    // the pattern outlives this loop.
    auto refill = [this, e](AudioQueueBuffer* b) {
      memcpy(b->mAudioData, e->pattern.data(), e->pattern.size());
      b->mAudioDataByteSize = uint32_t(e->pattern.size());
      (void)client_->queueEnqueueBuffer(e->queue, b);  // refused only once disposed
    };
    ASSERT_EQ(client_->queueNewOutput(formats[i], queue_, refill, e->queue), kAudioHardwareNoError);
    // Three buffers are queued before the start, so two are still waiting while one is being
    // refilled.
    for (int k = 0; k < 3; ++k) {
      AudioQueueBuffer* b = nullptr;
      ASSERT_EQ(client_->queueAllocateBuffer(e->queue, uint32_t(e->pattern.size()), b), 0);
      memcpy(b->mAudioData, e->pattern.data(), e->pattern.size());
      b->mAudioDataByteSize = b->mAudioDataBytesCapacity;
      ASSERT_EQ(client_->queueEnqueueBuffer(e->queue, b), kAudioHardwareNoError);
      // The queue hasn't started, so the buffer can't have been played and returned yet. It is
      // certainly still queued, and the second enqueue must be refused.
      EXPECT_EQ(client_->queueEnqueueBuffer(e->queue, b), kAudioQueueErr_BufferEnqueuedTwice);
    }
  }
  EXPECT_EQ(client_->queueSetVolume(loud->queue, 0.5f), kAudioHardwareNoError);
  // A refused device must leave the queue as it was, still following the default output. The move
  // to speaker B below depends on that.
  EXPECT_EQ(client_->queueSetCurrentDevice(loud->queue, "no-such-device"),
            kAudioQueueErr_InvalidDevice);
  AudioStreamBasicDescription odd = formats[0];
  odd.mSampleRate = 44100;
  Client::QueueRef refused;
  EXPECT_EQ(client_->queueNewOutput(
                odd, queue_, [](AudioQueueBuffer*) {}, refused),
            kAudioFormatUnsupportedDataFormatError);

  Capture& a = capture();
  Capture& b = capture();
  record("spk-a", a);
  record("spk-b", b);
  ASSERT_EQ(client_->queueStart(loud->queue), kAudioHardwareNoError);
  ASSERT_EQ(client_->queueStart(quiet->queue), kAudioHardwareNoError);
  // Waits for sound of any level: loud starts first, so speaker A may hear it alone, at 0.25,
  // before quiet joins in.
  ASSERT_TRUE(waitFor([&] { return firstSound(a.take()) != std::string::npos; }));
  uint32_t spkB = id("spk-b");
  ASSERT_EQ(client_->setPropertyData(kAudioObjectSystemObject, kDefaultAddr, 4, &spkB),
            kAudioHardwareNoError);
  ASSERT_TRUE(waitFor([&] { return firstSound(b.take()) != std::string::npos; }));
  // Taken once speaker B is already sounding, so it marks a point in A's stream near the move. The
  // silence check further down counts from here.
  size_t moved = a.size();
  ASSERT_TRUE(waitFor([&] { return b.size() > firstSound(b.take()) + 8 * kCycleFrames * 2; }));

  // Once moved, speaker B hears 0.5 x 0.5 + 8192/32768 in both channels, cycle after cycle, and
  // speaker A goes quiet.
  std::vector<float> heard = b.take();
  // Drops what precedes the first sound and two cycles more, because the queues may not arrive in
  // the same cycle. Of the eight cycles waited for, two are skipped and the next four are judged.
  heard.erase(heard.begin(), heard.begin() + firstSound(heard) + 2 * kCycleFrames * 2);
  heard.resize(4 * kCycleFrames * 2);
  // Exact equality holds because 0.25, 0.25 and their sum 0.5 have exact binary forms, so the mix
  // has nothing to round.
  for (float s : heard) ASSERT_EQ(s, 0.5f);
  std::vector<float> left = a.take();
  // Speaker A's clock goes on without queues, so its capture still grows. Four cycles are allowed
  // to pass and the last two are checked, which leaves room for sound that was under way at the
  // move.
  ASSERT_TRUE(waitFor([&] { return a.size() > moved + 4 * kCycleFrames * 2; }));
  left = a.take();
  left.erase(left.begin(), left.end() - 2 * kCycleFrames * 2);
  EXPECT_EQ(firstSound(left), std::string::npos);

  EXPECT_EQ(client_->queueStop(loud->queue, true), kAudioHardwareNoError);
  EXPECT_EQ(client_->queueDispose(loud->queue, true), kAudioHardwareNoError);
  // This queue is still running: an immediate dispose needs no stop before it.
  EXPECT_EQ(client_->queueDispose(quiet->queue, true), kAudioHardwareNoError);
  EXPECT_EQ(client_->queueStart(loud->queue), kAudioQueueErr_InvalidParameter);  // gone
}

// A rate the daemon does not play is an unsupported format, whatever the number; those JSON
// cannot carry (NaN, infinities) too, and the client's connection goes on serving it.
TEST_F(Daemon, AQueueAtAnyOtherRateIsAnUnsupportedFormat) {
  AudioStreamBasicDescription f{double(kRate),
                                kAudioFormatLinearPCM,
                                kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                8,
                                1,
                                8,
                                2,
                                32,
                                0};
  const double rates[] = {NAN, INFINITY, -INFINITY, 0.0, -48000.0, 44100.0, 48000.5, 1e300};
  // The format is otherwise valid, the same one that is accepted after the loop, so the rate alone
  // can be the cause of each refusal.
  for (double rate : rates) {
    SCOPED_TRACE(rate);
    f.mSampleRate = rate;
    Client::QueueRef refused;
    EXPECT_EQ(client_->queueNewOutput(
                  f, queue_, [](AudioQueueBuffer*) {}, refused),
              kAudioFormatUnsupportedDataFormatError);
  }
  f.mSampleRate = kRate;
  Client::QueueRef made;
  // The same client makes a queue after all the refusals, which shows that none of them cost it
  // its connection.
  EXPECT_EQ(client_->queueNewOutput(
                f, queue_, [](AudioQueueBuffer*) {}, made),
            kAudioHardwareNoError);
  EXPECT_EQ(client_->queueDispose(made, true), kAudioHardwareNoError);
}

TEST_F(Daemon, TheLoopbackDeviceHandsBackWhatIsPlayedExactlyOnce) {
  requireDriver();
  uint32_t loop = id(kLoopUID);
  // With the loopback as default, the control tool plays into it, while the IO proc below reads
  // its input side in this process.
  ASSERT_EQ(client_->setPropertyData(kAudioObjectSystemObject, kDefaultAddr, 4, &loop),
            kAudioHardwareNoError);
  Capture& input = capture();
  std::atomic<int>& badCalls = counter();
  uint64_t proc = 0;
  ASSERT_EQ(client_->createIOProc(
                loop, queue_,
                [&](const float* s, uint32_t frames, uint32_t channels) {
                  // Bad calls are counted here and checked at the end on the test thread, so one
                  // wrong cycle doesn't flood the output.
                  if (channels != 2 || frames != kCycleFrames) ++badCalls;
                  std::lock_guard l(input.mutex);
                  input.samples.insert(input.samples.end(), s, s + frames * channels);
                },
                proc),
            kAudioHardwareNoError);
  // The proc runs before anything is played, so the capture starts in silence and holds the very
  // first sample.
  ASSERT_EQ(client_->deviceStart(loop, proc), kAudioHardwareNoError);

  std::vector<float> played = noise(kRate + 300, 2);
  writeWav(dir_ + "/noise.wav", played);
  EXPECT_EQ(ctl({"play", dir_ + "/noise.wav"}), 0) << slurp(dir_ + "/ctl.log");
  size_t after = input.size();
  ASSERT_TRUE(waitFor([&] { return input.size() > after + 6 * kCycleFrames * 2; }));
  EXPECT_EQ(client_->deviceStop(loop, proc), kAudioHardwareNoError);
  EXPECT_EQ(client_->destroyIOProc(loop, proc), kAudioHardwareNoError);
  // Blocks already queued when the proc was destroyed finish here, so the count and the samples
  // are final when they are read.
  dispatch::barrierSync(queue_);
  EXPECT_EQ(badCalls, 0);
  expectExactlyOnce(input.take(), played);
}

// IO blocks run on the thread that reads the daemon's replies, so a call from one cannot be
// answered: it fails at once, and the audio keeps coming, instead of the cycle stalling for the
// whole reply timeout.
TEST_F(Daemon, ACallFromAnIOBlockFailsAtOnceAndTheAudioGoesOn) {
  requireDriver();
  uint32_t loop = id(kLoopUID);
  // These are locals captured by reference, so the proc must be destroyed and the queue drained
  // before the test returns.
  std::atomic<int> cycles{0};
  std::atomic<OSStatus> status{0};
  std::atomic<int64_t> tookMs{-1};
  uint64_t proc = 0;
  ASSERT_EQ(client_->createIOProc(
                loop, queue_,
                [&](const float*, uint32_t, uint32_t) {
                  // Only the first cycle makes the call; later ones just count and so show that
                  // audio still arrives.
                  if (cycles++ != 0) return;
                  uint32_t value = 0, size = sizeof value;
                  auto start = std::chrono::steady_clock::now();
                  status = client_->getPropertyData(kAudioObjectSystemObject, kDefaultAddr, size,
                                                    &value);
                  tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
                },
                proc),
            kAudioHardwareNoError);
  ASSERT_EQ(client_->deviceStart(loop, proc), kAudioHardwareNoError);
  // The queue is serial, so a later cycle runs only after the first block has returned. Past 20
  // cycles, status and tookMs have surely been stored.
  ASSERT_TRUE(waitFor([&] { return cycles > 20; }));
  EXPECT_NE(status.load(), kAudioHardwareNoError);
  // Half the client's reply timeout (5 s), which a call that waited for its answer would take
  // whole; what is left is room for a busy machine.
  EXPECT_LT(tookMs.load(), 2500);
  EXPECT_EQ(client_->destroyIOProc(loop, proc), kAudioHardwareNoError);
  dispatch::barrierSync(queue_);
}

TEST_F(Daemon, UnpluggingTheDefaultOutputTellsTheListeners) {
  // Ids are kept from before the unplugging: a is needed again to show that it stops answering.
  uint32_t a = id("spk-a"), b = id("spk-b");
  std::atomic<int>& devicesSeen = counter();
  std::atomic<int>& defaultSeen = counter();
  ASSERT_EQ(client_->addPropertyListener(kAudioObjectSystemObject, kDevicesAddr, queue_,
                                         [&] {
                                           EXPECT_TRUE(dispatch::isCurrent(queue_));
                                           ++devicesSeen;
                                         }),
            kAudioHardwareNoError);
  ASSERT_EQ(client_->addPropertyListener(kAudioObjectSystemObject, kDefaultAddr, queue_,
                                         [&] { ++defaultSeen; }),
            kAudioHardwareNoError);
  EXPECT_EQ(ctl({"unplug", "spk-a"}), 0);
  // Exactly one notice for each listener: a single unplug changes both the device list and the
  // default output, and neither may be told twice.
  EXPECT_TRUE(waitFor([&] { return devicesSeen == 1 && defaultSeen == 1; }));
  EXPECT_EQ(id("spk-a"), 0u);
  // Only spk-b is left that can play among the simulated devices, as mic has no output.
  EXPECT_EQ(defaultOutput(), b);
  uint32_t alive = 0, size = 4;
  EXPECT_EQ(
      client_->getPropertyData(
          a, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0}, size, &alive),
      kAudioHardwareBadObjectError);

  // Plugged back as the new default, the way headphones take over.
  EXPECT_EQ(ctl({"plug", "spk-a", "--default"}), 0);
  EXPECT_TRUE(waitFor([&] { return devicesSeen == 2 && defaultSeen == 2; }));
  // a is the id from before the unplugging, so the device has returned under the same number.
  EXPECT_EQ(defaultOutput(), a);
  // Setting what already holds changes nothing and tells no one.
  EXPECT_EQ(client_->setPropertyData(kAudioObjectSystemObject, kDefaultAddr, 4, &a),
            kAudioHardwareNoError);
  EXPECT_EQ(ctl({"unplug", "mic"}), 0);
  // This unplug also gives the check below something to wait for: a notice wrongly sent for the
  // set above would come earlier and be counted by then. mic was not the default, so defaultSeen
  // must stay at 2.
  EXPECT_TRUE(waitFor([&] { return devicesSeen == 3; }));
  EXPECT_EQ(defaultSeen, 2);
  EXPECT_EQ(ctl({"unplug", "mic"}), 1);     // not plugged
  EXPECT_EQ(ctl({"plug", "nothing"}), 1);   // no such device
  EXPECT_EQ(ctl({"unplug", kLoopUID}), 1);  // only simulated hardware comes and goes
}

TEST_F(Daemon, AKilledOrBrokenClientLeavesTheOthersPlaying) {
  Capture& speaker = capture();
  record("spk-a", speaker);
  // Twenty seconds of sound, so the player is still in the middle of it when it is killed.
  writeWav(dir_ + "/long.wav", noise(kRate * 20, 3));
  ChildOptions quiet;
  quiet.output = quiet.errors = Stream::null;
  ChildProcess player({AUDIOHOSTCTL, "--socket", socket_, "play", dir_ + "/long.wav"}, quiet);
  ASSERT_TRUE(player.started());
  ASSERT_TRUE(waitFor([&] { return firstSound(speaker.take()) != std::string::npos; }));
  player.signal(SIGKILL);
  // Reaps the killed player. Its status is of no interest, since the kill was deliberate.
  finish(player);

  // Clients that send garbage, or vanish halfway through a message.
  int garbage = connectTo(socket_);
  ASSERT_GE(garbage, 0);
  // The length 13 is given because the text contains zero bytes: without it the string would end
  // after the first byte. 8 bytes come before the 5 of "hello".
  ASSERT_TRUE(writeAll(garbage, std::string("\x05\x00\x00\x00\x00\x00\x00\x00hello", 13)));
  int half = connectTo(socket_);
  ASSERT_GE(half, 0);
  std::string frame = encode({{"op", "ping"}, {"seq", 1}});
  // Half of a valid message and then a hang-up: the daemon is left with a message that can never
  // be completed.
  ASSERT_TRUE(writeAll(half, frame.substr(0, frame.size() / 2)));
  close(half);
  char byte;
  // Blocks until the daemon acts. A result of 0 is end of stream, so the daemon closed the
  // connection without sending a byte.
  EXPECT_EQ(read(garbage, &byte, 1), 0);  // the daemon hung up on it
  close(garbage);
  // A well-formed message with nonsense in it gets an error, and the client stays.
  nlohmann::json reply;
  EXPECT_EQ(client_->control({{"op", "iostart"}, {"dev", "x"}}, &reply),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(client_->control({{"op", "teleport"}}, &reply), kAudioHardwareIllegalOperationError);
  EXPECT_NE(reply.value("error", "").find("unknown operation"), std::string::npos);

  // The speaker's clock runs on, now silent: the dead player's queue went with it.
  size_t before = speaker.size();
  ASSERT_TRUE(waitFor([&] { return speaker.size() > before + 8 * kCycleFrames * 2; }));
  std::vector<float> tail = speaker.take();
  // Eight cycles pass and the last four are checked, so sound mixed before the daemon noticed the
  // player's death doesn't count.
  tail.erase(tail.begin(), tail.end() - 4 * kCycleFrames * 2);
  EXPECT_EQ(firstSound(tail), std::string::npos);
  EXPECT_NE(id("spk-a"), 0u);
  EXPECT_NE(log().find("dropped: sent a malformed message"), std::string::npos) << log();
}

TEST_F(Daemon, InjectedFailuresComeBackOnceWithTheirStatus) {
  requireDriver();
  uint32_t loop = id(kLoopUID), b = id("spk-b");
  // A status that means nothing in particular, so getting it back shows that the number itself
  // travels from the tool through the daemon to this client.
  const OSStatus kOdd = -12345;
  uint64_t proc = 0;
  ASSERT_EQ(client_->createIOProc(
                loop, queue_, [](const float*, uint32_t, uint32_t) {}, proc),
            0);
  AudioStreamBasicDescription f{double(kRate),
                                kAudioFormatLinearPCM,
                                kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                8,
                                1,
                                8,
                                2,
                                32,
                                0};
  Client::QueueRef q;
  ASSERT_EQ(client_->queueNewOutput(
                f, queue_, [](AudioQueueBuffer*) {}, q),
            kAudioHardwareNoError);

  // Each call must be repeatable: the loop makes it twice, first to meet the injected failure and
  // then to succeed.
  const struct {
    const char* operation;
    std::function<OSStatus()> call;
  } cases[] = {
      {"deviceStart", [&] { return client_->deviceStart(loop, proc); }},
      {"queueStart", [&] { return client_->queueStart(q); }},
      {"setDefaultOutput",
       [&] { return client_->setPropertyData(kAudioObjectSystemObject, kDefaultAddr, 4, &b); }},
      {"queueNew",
       [&] {
         Client::QueueRef other;
         OSStatus s = client_->queueNewOutput(
             f, queue_, [](AudioQueueBuffer*) {}, other);
         // Set only when a queue was made. The successful second call disposes of it here, so the
         // case leaves nothing behind.
         if (other) {
           EXPECT_EQ(client_->queueDispose(other, true), kAudioHardwareNoError);
         }
         return s;
       }},
  };
  for (const auto& c : cases) {
    // The failure is set by another process yet hits this client's call, so it is held in the
    // daemon and not tied to a connection. The first matching call uses it up.
    ASSERT_EQ(ctl({"fail", c.operation, std::to_string(kOdd)}), 0) << c.operation;
    EXPECT_EQ(c.call(), kOdd) << c.operation;
    EXPECT_EQ(c.call(), kAudioHardwareNoError) << c.operation << " fails only once";
  }
  // A status can also be given as a four-character code, the form in which many Core Audio errors
  // are defined.
  EXPECT_EQ(ctl({"fail", "deviceStart", "nope"}), 0);
  EXPECT_EQ(client_->deviceStart(loop, proc), kAudioHardwareIllegalOperationError);  // 'nope'
  EXPECT_EQ(ctl({"fail", "teleport", "1"}), 1);
  // 0 is the success status, so it can't be injected as a failure. Like the unknown operation
  // above it gives 1, while an unknown command is a usage error and gives 2.
  EXPECT_EQ(ctl({"fail", "deviceStart", "0"}), 1);
  EXPECT_EQ(ctl({"bogus"}), 2);
  EXPECT_EQ(client_->queueDispose(q, true), kAudioHardwareNoError);
}

TEST_F(Daemon, BadBundlesAreSkippedAndTheRestServed) {
  std::string base = dir_ + "/drivers";
  // Null.driver loads but its factory gives no driver, NoFactory.driver names no factory, and
  // Empty.driver has no Info.plist at all.
  for (const auto& [bundle, plist] :
       {std::pair{"Null", NULL_PLIST}, {"NoFactory", NO_FACTORY_PLIST}}) {
    const std::filesystem::path contents = base + "/" + bundle + ".driver/Contents";
    ASSERT_TRUE(std::filesystem::create_directories(contents / "MacOS"));
    // Both bundles carry the same binary, so what sets them apart is the Info.plist alone.
    std::filesystem::copy_file(NULL_DRIVER, contents / "MacOS/NullDriver");
    std::filesystem::copy_file(plist, contents / "Info.plist");
  }
  ASSERT_TRUE(std::filesystem::create_directories(base + "/Empty.driver"));
  std::string other = dir_ + "/other.sock";
  ChildProcess d({AUDIOHOSTD, "--socket", other, "--drivers", base},
                 loggingTo(dir_ + "/other.log"));
  Client c(other);
  // The client may be created before the daemon listens. Each failed ping leaves it able to try
  // again, so the loop ends once the socket is up.
  EXPECT_TRUE(waitFor([&] { return c.control({{"op", "ping"}}) == kAudioHardwareNoError; }));
  uint32_t size = 0;
  EXPECT_EQ(c.getPropertyDataSize(kAudioObjectSystemObject, kDevicesAddr, size),
            kAudioHardwareNoError);
  EXPECT_EQ(size, 4u);  // the built-in speaker alone
  d.signal(SIGTERM);
  // The log is read after the process has ended, so everything it wrote is there.
  EXPECT_EQ(finish(d), 0);
  std::string out = slurp(dir_ + "/other.log");
  EXPECT_NE(out.find("Null.driver: factory NullDriverEntryPoint returned no driver"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("names no factory for the audio server plug-in type"), std::string::npos);
  EXPECT_NE(out.find("Empty.driver/Contents/Info.plist"), std::string::npos);

  // A bad device file stops the daemon before it listens, with the reason.
  std::ofstream(dir_ + "/bad.json") << R"({"devices": [{"uid": 5}]})";
  ChildProcess bad({AUDIOHOSTD, "--socket", dir_ + "/bad.sock", "--devices", dir_ + "/bad.json"},
                   loggingTo(dir_ + "/bad.log"));
  // The daemon ends by itself with status 1 and is sent no signal. finish() would wait up to a
  // minute for one that kept running.
  EXPECT_EQ(finish(bad), 1);
  EXPECT_NE(slurp(dir_ + "/bad.log").find("devices[0]: \"uid\""), std::string::npos);
  // A second daemon on a socket already served refuses to take it over.
  ChildProcess twin({AUDIOHOSTD, "--socket", socket_}, loggingTo(dir_ + "/twin.log"));
  EXPECT_EQ(finish(twin), 1);
  EXPECT_NE(slurp(dir_ + "/twin.log").find("already serves"), std::string::npos);
}

// No fixture, so no daemon is started. Creating the client succeeds even so, and the failure shows
// in each call made through it.
TEST(NoDaemon, EveryCallFailsWithNotRunning) {
  Client c("/nonexistent/audiohost.sock");
  uint32_t size = 4, value = 0;
  std::string s;
  uint64_t proc = 0;
  Client::QueueRef q;
  auto queue = dispatch::serialQueue("audiohost.none");
  EXPECT_EQ(c.getPropertyDataSize(kAudioObjectSystemObject, kDevicesAddr, size),
            kAudioHardwareNotRunningError);
  EXPECT_EQ(c.getPropertyData(kAudioObjectSystemObject, kDefaultAddr, size, &value),
            kAudioHardwareNotRunningError);
  EXPECT_EQ(
      c.getStringProperty(2, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0}, s),
      kAudioHardwareNotRunningError);
  EXPECT_EQ(c.setPropertyData(kAudioObjectSystemObject, kDefaultAddr, 4, &value),
            kAudioHardwareNotRunningError);
  EXPECT_EQ(c.addPropertyListener(kAudioObjectSystemObject, kDefaultAddr, queue, [] {}),
            kAudioHardwareNotRunningError);
  EXPECT_EQ(c.createIOProc(
                2, queue, [](const float*, uint32_t, uint32_t) {}, proc),
            kAudioHardwareNotRunningError);
  // Device 2 and proc 1 were never made, and the format below is all zeros. That the status is
  // still "not running" shows the missing daemon is reported ahead of any fault in the arguments.
  EXPECT_EQ(c.deviceStart(2, 1), kAudioHardwareNotRunningError);
  EXPECT_EQ(c.queueNewOutput(
                {}, queue, [](AudioQueueBuffer*) {}, q),
            kAudioHardwareNotRunningError);
  EXPECT_EQ(c.control({{"op", "ping"}}), kAudioHardwareNotRunningError);
}

// The tools answer --help with their usage on standard output and status 0, and a command line
// they cannot use with the usage on standard error and status 2.
TEST(Tools, HelpOnStandardOutputAndUsageErrorsOnStandardError) {
  for (const char* tool : {AUDIOHOSTD, AUDIOHOSTCTL}) {
    SCOPED_TRACE(tool);
    testing_support::ProcessResult help = testing_support::runProcess({tool, "--help"});
    EXPECT_EQ(help.status(), 0);
    // rfind with position 0 can match only at the start, so this asks that the text begins with
    // "usage: ".
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    testing_support::ProcessResult wrong = testing_support::runProcess({tool, "--no-such-option"});
    EXPECT_EQ(wrong.status(), 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err.rfind("usage: ", 0), 0u) << wrong.err;
  }
}

// A recording lasts a number of frames: a length that is not a positive number of them, an
// infinite one included, is a command line the tool cannot use.
TEST(Tools, RecordTakesAFiniteLength) {
  // One way of being wrong each: infinite, not a number, finite but far too large to count in
  // frames, zero, negative, and a number with text after it.
  for (const char* seconds : {"inf", "nan", "1e300", "0", "-1", "2s"}) {
    SCOPED_TRACE(seconds);
    // No daemon is running and the folder doesn't exist, but the status must still be the usage
    // error. The length is therefore judged before the tool connects or opens the file.
    testing_support::ProcessResult r = testing_support::runProcess(
        {AUDIOHOSTCTL, "record", "spk-a", "/nonexistent/out.wav", "--seconds", seconds});
    EXPECT_EQ(r.status(), 2);
    EXPECT_EQ(r.err.rfind("usage: ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace audiohost
