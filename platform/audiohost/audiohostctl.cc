// audiohostctl: the audio host's control tool. Lists devices, plugs and unplugs simulated ones,
// moves the default output, sets volume and mute, plays a WAV file into the default output like
// any application, records what a device plays, and arms failures of chosen operations.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sndfile.h>
#include <nlohmann/json.hpp>

#include "audiohost/client.h"
#include "audiohost/protocol.h"
#include "dispatch/dispatch.h"

using namespace audiohost;

namespace {

// Asked for with --help, the usage goes to standard output with status 0; after a command line
// that cannot be used, to standard error with status 2.
int usage(bool asked = false) {
  fprintf(
      asked ? stdout : stderr,
      "usage: audiohostctl [--socket PATH] COMMAND\n"
      "  list                          devices: id, uid, name, transport, default, volume, mute\n"
      "  plug UID [--default]          plug a simulated device in (and make it the default)\n"
      "  unplug UID                    unplug a simulated device\n"
      "  default UID                   make a device the default output\n"
      "  volume UID VALUE              set a device's output volume, 0 to 1\n"
      "  mute UID on|off               set a device's output mute\n"
      "  play FILE [--device UID]      play a sound file into the default output (or UID)\n"
      "  record UID FILE [--seconds N] record what a device plays as a float WAV file,\n"
      "                                for N seconds or until interrupted\n"
      "  fail OPERATION STATUS         make the next call of OPERATION fail with STATUS\n"
      "                                (a number or a four-character code such as 'nope')\n"
      "  wait [SECONDS]                wait until the daemon answers (default 5 s)\n");
  return asked ? 0 : 2;
}

std::string statusText(OSStatus s) {
  std::string text = std::to_string(s);
  std::string code = fourCCText(uint32_t(s));
  if (code.find('?') == std::string::npos || code == "who?" || code == "fmt?") {
    text += " '" + code + "'";
  }
  return text;
}

int fail(const char* what, OSStatus s, const nlohmann::json& reply = {}) {
  std::string why = reply.is_object() ? reply.value("error", "") : "";
  if (s == kAudioHardwareNotRunningError && why.empty()) why = "no audio host answers";
  fprintf(stderr, "audiohostctl: %s failed (%s)%s%s\n", what, statusText(s).c_str(),
          why.empty() ? "" : ": ", why.c_str());
  return 1;
}

std::vector<uint32_t> devices(Client& c, OSStatus& s) {
  uint32_t size = 0;
  s = c.getPropertyDataSize(kAudioObjectSystemObject,
                            {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0},
                            size);
  if (s != kAudioHardwareNoError) return {};
  std::vector<uint32_t> ids(size / 4);
  size = uint32_t(ids.size() * 4);
  s = c.getPropertyData(kAudioObjectSystemObject,
                        {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0}, size,
                        ids.data());
  ids.resize(size / 4);
  return ids;
}

// The id of the device with this UID, or 0.
uint32_t byUID(Client& c, const std::string& uid, OSStatus& s) {
  for (uint32_t id : devices(c, s)) {
    std::string u;
    if (c.getStringProperty(id, {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0},
                            u) == kAudioHardwareNoError &&
        u == uid) {
      return id;
    }
  }
  if (s == kAudioHardwareNoError) s = kAudioHardwareBadDeviceError;
  return 0;
}

// A property a device does not have, or that cannot be read, is shown as its absence: 0 or "".
uint32_t readUInt32(Client& c, uint32_t id, const AudioObjectPropertyAddress& address) {
  uint32_t value = 0, size = sizeof value;
  return c.getPropertyData(id, address, size, &value) == kAudioHardwareNoError ? value : 0;
}

std::string readString(Client& c, uint32_t id, const AudioObjectPropertyAddress& address) {
  std::string value;
  return c.getStringProperty(id, address, value) == kAudioHardwareNoError ? value : "";
}

int list(Client& c) {
  OSStatus s;
  std::vector<uint32_t> ids = devices(c, s);
  if (s != kAudioHardwareNoError) return fail("list", s);
  const uint32_t def =
      readUInt32(c, kAudioObjectSystemObject,
                 {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0});
  printf("%-4s %-32s %-28s %-5s %-7s %-6s %s\n", "ID", "UID", "NAME", "TRAN", "DEFAULT", "VOLUME",
         "MUTE");
  for (uint32_t id : ids) {
    const std::string uid =
        readString(c, id, {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0});
    const std::string name =
        readString(c, id, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0});
    const uint32_t transport =
        readUInt32(c, id, {kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, 0});
    uint32_t mute = 0, size = 4;
    float volume = 0;
    bool hasVolume = c.getPropertyData(
                         id, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0},
                         size, &volume) == 0;
    size = 4;
    bool hasMute =
        c.getPropertyData(id, {kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0}, size,
                          &mute) == 0;
    char vol[16] = "-";
    if (hasVolume) snprintf(vol, sizeof vol, "%.2f", volume);
    printf("%-4u %-32s %-28s %-5s %-7s %-6s %s\n", id, uid.c_str(), name.c_str(),
           fourCCText(transport).c_str(), id == def ? "*" : "", vol,
           hasMute ? (mute ? "on" : "off") : "-");
  }
  return 0;
}

// A sound file read whole, as 48 kHz interleaved floats of one or two channels.
struct Sound {
  std::vector<float> samples;
  uint32_t channels = 0;
};

bool load(const std::string& path, Sound& sound) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    fprintf(stderr, "audiohostctl: cannot read %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  if (info.channels < 1 || info.frames < 0 || info.samplerate < 1 ||
      info.frames > int64_t(kRate) * 3600) {
    fprintf(stderr, "audiohostctl: %s: unsupported layout or too long\n", path.c_str());
    sf_close(f);
    return false;
  }
  std::vector<float> all(size_t(info.frames) * info.channels);
  sf_count_t got = sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  uint32_t in = uint32_t(info.channels);
  sound.channels = std::min<uint32_t>(in, 2);
  std::vector<float> kept(size_t(got) * sound.channels);
  for (sf_count_t i = 0; i < got; ++i) {
    for (uint32_t c = 0; c < sound.channels; ++c) kept[i * sound.channels + c] = all[i * in + c];
  }
  if (info.samplerate == int(kRate)) {
    sound.samples = std::move(kept);
    return true;
  }
  // Straight-line interpolation to the device rate: plain, and enough for a test tone or speech.
  double step = double(info.samplerate) / kRate;
  size_t outFrames = size_t(double(got) / step);
  sound.samples.resize(outFrames * sound.channels);
  for (size_t i = 0; i < outFrames; ++i) {
    double pos = double(i) * step;
    size_t a = size_t(pos);
    size_t b = std::min<size_t>(a + 1, size_t(got) - 1);
    float t = float(pos - double(a));
    for (uint32_t c = 0; c < sound.channels; ++c) {
      float x = kept[a * sound.channels + c], y = kept[b * sound.channels + c];
      sound.samples[i * sound.channels + c] = x + (y - x) * t;
    }
  }
  return true;
}

int play(Client& c, const std::string& path, const std::string& deviceUID) {
  Sound sound;
  if (!load(path, sound)) return 1;
  const uint32_t framesPerBuffer = 2048;
  AudioStreamBasicDescription f{};
  FillOutASBDForLPCM(f, kRate, sound.channels, 32, 32, true, false);
  const uint32_t bytesPerFrame = f.mBytesPerFrame;

  std::mutex mutex;  // position and outstanding, touched by the callback queue and main
  size_t position = 0;
  int outstanding = 0;
  dispatch::Semaphore finished;
  Client::QueueRef queue;
  // Fills a buffer with what is left; false at the end.
  auto fill = [&](AudioQueueBuffer* b) {
    size_t frames = sound.samples.size() / sound.channels;
    size_t n = std::min<size_t>(b->mAudioDataBytesCapacity / bytesPerFrame, frames - position);
    if (n == 0) return false;
    memcpy(b->mAudioData, sound.samples.data() + position * sound.channels, n * bytesPerFrame);
    b->mAudioDataByteSize = uint32_t(n * bytesPerFrame);
    position += n;
    return true;
  };
  auto played = [&](AudioQueueBuffer* b) {
    std::lock_guard l(mutex);
    if (fill(b) && c.queueEnqueueBuffer(queue, b) == kAudioHardwareNoError) return;
    if (--outstanding == 0) finished.signal();
  };
  OSStatus s = c.queueNewOutput(f, dispatch::serialQueue("audiohostctl.play"), played, queue);
  if (s != kAudioHardwareNoError) return fail("creating the output queue", s);
  if (!deviceUID.empty()) {
    s = c.queueSetCurrentDevice(queue, deviceUID);
    if (s != kAudioHardwareNoError) return fail("choosing the device", s);
  }
  {
    std::lock_guard l(mutex);
    // Half a second queued ahead: a player that a busy machine lets run late still never runs
    // dry, so what it plays comes out whole, as the tests that play through it expect.
    for (int i = 0; i < 12; ++i) {
      AudioQueueBuffer* b = nullptr;
      if (c.queueAllocateBuffer(queue, framesPerBuffer * bytesPerFrame, b) != kAudioHardwareNoError)
        break;
      if (!fill(b)) break;
      if ((s = c.queueEnqueueBuffer(queue, b)) != kAudioHardwareNoError)
        return fail("enqueueing", s);
      ++outstanding;
    }
  }
  if (outstanding == 0) {
    // Nothing was played, so a queue the host cannot dispose of leaves nothing behind to hear.
    (void)c.queueDispose(queue, true);
    return 0;  // nothing to play
  }
  s = c.queueStart(queue);
  if (s != kAudioHardwareNoError) return fail("starting the queue", s);
  double seconds = double(sound.samples.size() / sound.channels) / kRate;
  bool done = finished.wait(seconds + 5.0);
  // The sound has played, or the host stopped answering, which the line below reports: either
  // way a refusal to stop or dispose of the queue changes nothing the user hears.
  (void)c.queueStop(queue, true);
  (void)c.queueDispose(queue, true);
  if (!done) {
    fprintf(stderr, "audiohostctl: playing did not finish; the audio host stopped answering\n");
    return 1;
  }
  return 0;
}

int record(Client& c, const std::string& uid, const std::string& path, double seconds) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = kBusChannels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    fprintf(stderr, "audiohostctl: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return 1;
  }
  const uint64_t limit = seconds > 0 ? uint64_t(seconds * kRate) : UINT64_MAX;
  std::atomic<uint64_t> written{0};
  std::atomic<bool> full{false};
  auto queue = dispatch::serialQueue("audiohostctl.record");
  std::string error;
  OSStatus s = c.record(
      uid, queue,
      [&](const float* samples, uint32_t frames, uint64_t) {
        uint64_t have = written.load();
        if (have >= limit) return;
        uint64_t n = std::min<uint64_t>(frames, limit - have);
        sf_writef_float(f, samples, sf_count_t(n));
        written = have + n;
        if (have + n >= limit) full = true;
      },
      &error);
  if (s != kAudioHardwareNoError) {
    sf_close(f);
    return fail("recording", s, nlohmann::json{{"error", error}});
  }
  printf("recording\n");  // tells a caller reading our output that capture has begun
  fflush(stdout);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  timespec tick{0, 50 * 1000 * 1000};
  while (!full) {
    int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  dispatch::barrierSync(queue);
  full = true;
  uint64_t frames = written.load();
  written = limit;  // anything still arriving is ignored
  dispatch::barrierSync(queue);
  sf_close(f);
  fprintf(stderr, "audiohostctl: recorded %llu frames to %s\n", (unsigned long long)frames,
          path.c_str());
  return 0;
}

// Until the daemon answers a ping, for up to limit seconds.
int waitForDaemon(Client& c, double limit) {
  for (double waited = 0; waited <= limit; waited += 0.05) {
    if (c.control({{"op", op::kPing}}) == kAudioHardwareNoError) return 0;
    timespec ts{0, 50 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return fail("waiting for the audio host", kAudioHardwareNotRunningError);
}

int setDefaultOutput(Client& c, const std::string& uid) {
  OSStatus s = kAudioHardwareNoError;
  uint32_t id = byUID(c, uid, s);
  if (!id) return fail("finding the device", s, {{"error", "no device " + uid}});
  s = c.setPropertyData(
      kAudioObjectSystemObject,
      {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0}, 4, &id);
  return s == kAudioHardwareNoError ? 0 : fail("setting the default output", s);
}

// cmd is "volume" (value 0 to 1) or "mute" (value on or off).
int setControl(Client& c, const std::string& cmd, const std::string& uid,
               const std::string& value) {
  OSStatus s = kAudioHardwareNoError;
  uint32_t id = byUID(c, uid, s);
  if (!id) return fail("finding the device", s, {{"error", "no device " + uid}});
  if (cmd == "volume") {
    char* end = nullptr;
    float v = strtof(value.c_str(), &end);
    if (*end || !(v >= 0.0f && v <= 1.0f)) return usage();
    s = c.setPropertyData(
        id, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0}, 4, &v);
  } else {
    if (value != "on" && value != "off") return usage();
    uint32_t v = value == "on";
    s = c.setPropertyData(id, {kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0}, 4,
                          &v);
  }
  return s == kAudioHardwareNoError ? 0 : fail(("setting " + cmd).c_str(), s);
}

// status is a signed 32-bit number or a four-character code.
int armFailure(Client& c, const std::string& operation, const std::string& status) {
  uint32_t code = 0;
  char* end = nullptr;
  long long n = strtoll(status.c_str(), &end, 10);
  if (!status.empty() && !*end && n >= INT32_MIN && n <= INT32_MAX) {
    code = uint32_t(int32_t(n));
  } else if (!parseFourCC(status, code)) {
    return usage();
  }
  nlohmann::json reply;
  OSStatus s =
      c.control({{"op", op::kFail}, {"what", operation}, {"status", int32_t(code)}}, &reply);
  return s == kAudioHardwareNoError ? 0 : fail("arming the failure", s, reply);
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so record reads them with sigtimedwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) return usage(true);
  std::string socketPath;
  if (args.size() >= 2 && args[0] == "--socket") {
    socketPath = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  const std::string cmd = args[0];
  Client c(socketPath);

  if (cmd == "list" && args.size() == 1) return list(c);
  if (cmd == "wait" && args.size() <= 2) {
    return waitForDaemon(c, args.size() == 2 ? atof(args[1].c_str()) : 5.0);
  }
  if ((cmd == "plug" && (args.size() == 2 || (args.size() == 3 && args[2] == "--default"))) ||
      (cmd == "unplug" && args.size() == 2)) {
    nlohmann::json reply;
    OSStatus s = c.control({{"op", cmd}, {"uid", args[1]}, {"default", args.size() == 3}}, &reply);
    return s == kAudioHardwareNoError ? 0 : fail(cmd.c_str(), s, reply);
  }
  if (cmd == "default" && args.size() == 2) return setDefaultOutput(c, args[1]);
  if ((cmd == "volume" || cmd == "mute") && args.size() == 3) {
    return setControl(c, cmd, args[1], args[2]);
  }
  if (cmd == "play" && (args.size() == 2 || (args.size() == 4 && args[2] == "--device"))) {
    return play(c, args[1], args.size() == 4 ? args[3] : "");
  }
  if (cmd == "record" && (args.size() == 3 || (args.size() == 5 && args[3] == "--seconds"))) {
    double seconds = 0;
    if (args.size() == 5) {
      char* end = nullptr;
      seconds = strtod(args[4].c_str(), &end);
      // Counted in frames of 64 bits: a length past them (or infinite) has no frame count.
      if (*end || !(seconds > 0 && seconds * kRate < 0x1p64)) return usage();
    }
    return record(c, args[1], args[2], seconds);
  }
  if (cmd == "fail" && args.size() == 3) return armFailure(c, args[1], args[2]);
  return usage();
}
