// The audio host's cost and delay while a call runs through it, as the tap runs it: one player
// into the default output (the loopback device), one capture from the loopback device, and one
// play-through from that capture to the speaker.
//
// Figures: the daemon's CPU as a share of one core, as a ratio to the 3% goal and to this client
// process's own CPU over the same seconds; and the delay from a client's enqueue to the cycle
// that plays it on a speaker, and to the cycle whose input hands it back from the loopback device,
// in cycles (1 is the very next cycle).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audiohost/client.h"
#include "support/child_process.h"
#include "support/temp_folder.h"

using namespace audiohost;

namespace {

const AudioObjectPropertyAddress kDefaultAddr{kAudioHardwarePropertyDefaultOutputDevice,
                                              kAudioObjectPropertyScopeGlobal, 0};
const char* kSpeaker = "BuiltInSpeakerDevice";
const char* kLoop = "co.quorvane.audio.device";

double processSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // up to utime, field 14
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double selfSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

uint32_t deviceID(Client& c, const std::string& uid) {
  uint32_t ids[64], size = sizeof ids;
  if (c.getPropertyData(kAudioObjectSystemObject,
                        {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0}, size,
                        ids) != kAudioHardwareNoError)
    return 0;
  for (uint32_t i = 0; i < size / 4; ++i) {
    std::string u;
    if (c.getStringProperty(ids[i],
                            {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0},
                            u) == kAudioHardwareNoError &&
        u == uid) {
      return ids[i];
    }
  }
  return 0;
}

AudioStreamBasicDescription stereoFloat() {
  return {double(kRate),
          kAudioFormatLinearPCM,
          kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
          8,
          1,
          8,
          2,
          32,
          0};
}

// Cycles counted by a stream that delivers one message per cycle, and the first that had sound.
struct CycleWatch {
  std::atomic<uint64_t> cycles{0};
  std::atomic<int64_t> soundAt{-1};
  void see(const float* s, uint32_t frames, uint32_t channels) {
    uint64_t k = cycles++;
    for (uint32_t i = 0; i < frames * channels; ++i) {
      if (s[i] != 0.0f) {
        int64_t none = -1;
        soundAt.compare_exchange_strong(none, int64_t(k));
        break;
      }
    }
  }
};

// A failed call makes every figure after it meaningless, so the run ends there, from whichever
// thread met it.
void must(OSStatus status, const char* what) {
  if (status == kAudioHardwareNoError) return;
  fprintf(stderr, "bench_audiohostd: %s failed (%d)\n", what, int(status));
  std::_Exit(1);
}

// Enqueues one short click on a fresh queue and returns how many cycles later watch saw it.
double clickDelay(Client& c, const std::string& uid, CycleWatch& watch) {
  Client::QueueRef q;
  auto queue = dispatch::serialQueue("bench.click");
  if (c.queueNewOutput(
          stereoFloat(), queue, [](AudioQueueBuffer*) {}, q) != kAudioHardwareNoError)
    return NAN;
  must(c.queueSetCurrentDevice(q, uid), "queueSetCurrentDevice");
  AudioQueueBuffer* b = nullptr;
  must(c.queueAllocateBuffer(q, 64 * 8, b), "queueAllocateBuffer");
  std::fill_n(static_cast<float*>(b->mAudioData), 128, 0.5f);
  b->mAudioDataByteSize = b->mAudioDataBytesCapacity;
  must(c.queueStart(q), "queueStart");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  watch.soundAt = -1;
  uint64_t before = watch.cycles;
  must(c.queueEnqueueBuffer(q, b), "queueEnqueueBuffer");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (watch.soundAt < 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  must(c.queueDispose(q, true), "queueDispose");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the click pass
  return watch.soundAt < 0 ? NAN : double(watch.soundAt - int64_t(before) + 1);
}

// The delay from an enqueue to the cycle that plays it on a speaker, and to the cycle whose input
// hands it back from the loopback device, in cycles, over ten clicks each on a quiet host.
struct Delays {
  double speaker = 0, loop = 0;
};

Delays measureDelays(Client& c, uint32_t loop) {
  CycleWatch speaker, input;
  auto watchQueue = dispatch::serialQueue("bench.watch");
  must(c.record(kSpeaker, watchQueue,
                [&](const float* s, uint32_t frames, uint64_t) { speaker.see(s, frames, 2); }),
       "record");
  uint64_t proc = 0;
  must(c.createIOProc(
           loop, watchQueue,
           [&](const float* s, uint32_t frames, uint32_t ch) { input.see(s, frames, ch); }, proc),
       "createIOProc");
  must(c.deviceStart(loop, proc), "deviceStart");
  Delays d;
  const int kClicks = 10;
  for (int i = 0; i < kClicks; ++i) d.speaker += clickDelay(c, kSpeaker, speaker) / kClicks;
  for (int i = 0; i < kClicks; ++i) d.loop += clickDelay(c, kLoop, input) / kClicks;
  must(c.deviceStop(loop, proc), "deviceStop");
  must(c.destroyIOProc(loop, proc), "destroyIOProc");
  return d;
}

// The daemon's and this process's CPU, as shares of one core, while a call runs through the host:
// player -> loopback -> capture -> ring -> play-through -> speaker.
struct Shares {
  double daemon = 0, client = 0;
};

Shares measureCall(Client& c, uint32_t loop, pid_t daemon, double seconds) {
  uint64_t proc = 0;
  must(c.setPropertyData(kAudioObjectSystemObject, kDefaultAddr, 4, &loop), "setPropertyData");
  std::mutex ringMutex;
  std::deque<float> ring;
  auto capture = dispatch::serialQueue("bench.capture");
  auto play = dispatch::serialQueue("bench.play");
  must(c.createIOProc(
           loop, capture,
           [&](const float* s, uint32_t frames, uint32_t ch) {
             std::lock_guard l(ringMutex);
             ring.insert(ring.end(), s, s + frames * ch);
             while (ring.size() > 2 * kRate / 10) ring.pop_front();
           },
           proc),
       "createIOProc");
  must(c.deviceStart(loop, proc), "deviceStart");
  Client::QueueRef through, player;
  must(c.queueNewOutput(
           stereoFloat(), play,
           [&](AudioQueueBuffer* b) {
             float* out = static_cast<float*>(b->mAudioData);
             std::lock_guard l(ringMutex);
             for (uint32_t i = 0; i < b->mAudioDataBytesCapacity / 4; ++i) {
               out[i] = ring.empty() ? 0.0f : ring.front();
               if (!ring.empty()) ring.pop_front();
             }
             b->mAudioDataByteSize = b->mAudioDataBytesCapacity;
             // Refused only once the queue is being disposed at the end of the run.
             (void)c.queueEnqueueBuffer(through, b);
           },
           through),
       "queueNewOutput");
  must(c.queueSetCurrentDevice(through, kSpeaker), "queueSetCurrentDevice");
  double phase = 0;
  auto tone = [&](AudioQueueBuffer* b) {
    float* out = static_cast<float*>(b->mAudioData);
    for (uint32_t i = 0; i < b->mAudioDataBytesCapacity / 8; ++i, phase += 2 * M_PI * 440 / kRate) {
      out[2 * i] = out[2 * i + 1] = 0.3f * float(std::sin(phase));
    }
    b->mAudioDataByteSize = b->mAudioDataBytesCapacity;
    (void)c.queueEnqueueBuffer(player, b);  // as the play-through's
  };
  must(c.queueNewOutput(stereoFloat(), dispatch::serialQueue("bench.player"), tone, player),
       "queueNewOutput");
  for (auto q : {through, player}) {
    for (int i = 0; i < 3; ++i) {
      AudioQueueBuffer* b = nullptr;
      must(c.queueAllocateBuffer(q, 480 * 8, b), "queueAllocateBuffer");
      b->mAudioDataByteSize = b->mAudioDataBytesCapacity;
      must(c.queueEnqueueBuffer(q, b), "queueEnqueueBuffer");
    }
    must(c.queueStart(q), "queueStart");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double d0 = processSeconds(daemon), s0 = selfSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Shares shares{(processSeconds(daemon) - d0) / seconds * 100,
                (selfSeconds() - s0) / seconds * 100};
  must(c.queueDispose(player, true), "queueDispose");
  must(c.queueDispose(through, true), "queueDispose");
  must(c.deviceStop(loop, proc), "deviceStop");
  return shares;
}

}  // namespace

int main() {
#ifndef QUORVANE_AUDIO_BUNDLE
  printf("bench_audiohostd: skipped, the loopback driver is not part of this build\n");
  return 0;
#else
  testing_support::TempFolder dir("audiohost-bench");
  std::string socket = dir / "s.sock";
  testing_support::ChildOptions quiet;
  quiet.errors = testing_support::Stream::null;
  testing_support::ChildProcess daemon(
      {AUDIOHOSTD, "--socket", socket, "--driver", QUORVANE_AUDIO_BUNDLE}, quiet);
  if (!daemon.started()) {
    fprintf(stderr, "bench_audiohostd: cannot start %s\n", AUDIOHOSTD);
    return 1;
  }
  Client c(socket);
  for (int i = 0; i < 200 && c.control({{"op", "ping"}}) != kAudioHardwareNoError; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  uint32_t loop = deviceID(c, kLoop);
  if (!loop) {
    fprintf(stderr, "bench_audiohostd: the loopback device is missing\n");
    return 1;
  }

  const Delays delays = measureDelays(c, loop);
  const double kSeconds = 5;
  const Shares shares = measureCall(c, loop, daemon.pid(), kSeconds);
  daemon.signal(SIGTERM);
  daemon.wait(std::chrono::seconds(10));

  printf("daemon CPU with a player, a capture and a play-through: %.2f%% of one core\n",
         shares.daemon);
  printf("  ratio to the 3%% goal: %.2f\n", shares.daemon / 3.0);
  printf("  ratio to the client process over the same %.0f s (%.2f%%): %.2f\n", kSeconds,
         shares.client, shares.client > 0 ? shares.daemon / shares.client : 0.0);
  printf("delay from enqueue to a speaker's output: %.2f cycles (1 = the next cycle)\n",
         delays.speaker);
  printf("delay from enqueue into the loopback device to its input: %.2f cycles\n", delays.loop);
  printf("  ratio of the loopback delay to the speaker's: %.2f\n", delays.loop / delays.speaker);
  return 0;
#endif
}
