// Cost of one loopback IO cycle as the server drives it, against the least work the cycle has
// to do: copy 512 frames in, copy them out, clear them. Prints both and their ratio
// (reference / cycle; 1.0 would mean the cycle costs no more than the bare copies).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "plugin/AudioServerPlugIn.h"

namespace {

constexpr UInt32 kFrames = 512;
constexpr size_t kBytes = kFrames * 8;
constexpr int kBatch = 2000;
constexpr int kRounds = 25;

inline void keep(void* p) { asm volatile("" : : "r"(p) : "memory"); }

template <typename F>
double bestNanosPerCall(F&& f) {
  double best = 1e18;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) f(i);
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch);
  }
  return best;
}

std::vector<AudioObjectID> list(AudioServerPlugInDriverRef ref, AudioObjectID object,
                                AudioObjectPropertySelector selector,
                                AudioObjectPropertyScope scope) {
  AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
  std::vector<AudioObjectID> ids(8);
  UInt32 size = 0;
  (*ref)->GetPropertyData(ref, object, 0, &a, 0, nullptr, ids.size() * sizeof(AudioObjectID), &size,
                          ids.data());
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

}  // namespace

int main() {
  const char* path = QUORVANE_AUDIO_BUNDLE "/Contents/MacOS/QuorvaneAudio";
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  auto factory =
      handle ? reinterpret_cast<CFPlugInFactoryFunction>(dlsym(handle, "QuorvaneAudioEntryPoint"))
             : nullptr;
  if (!factory) {
    std::fprintf(stderr, "bench_QuorvaneAudio: cannot load %s\n", path);
    return 1;
  }
  auto ref = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, kAudioServerPlugInTypeUUID));
  auto* t = *ref;
  auto devices = list(ref, kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList,
                      kAudioObjectPropertyScopeGlobal);
  if (devices.size() != 1) return 1;
  AudioObjectID device = devices[0];
  AudioObjectID output =
      list(ref, device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput)[0];
  AudioObjectID input =
      list(ref, device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput)[0];
  AudioServerPlugInClientInfo client{1, 1, true, nullptr};
  t->AddDeviceClient(ref, device, &client);
  t->StartIO(ref, device, 1);

  std::vector<Float32> mix(kFrames * 2), got(kFrames * 2);
  for (size_t i = 0; i < mix.size(); ++i) mix[i] = static_cast<Float32>(i) * 1e-3f;
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mNominalIOBufferFrameSize = kFrames;

  double cycleNs = bestNanosPerCall([&](int i) {
    Float64 time = static_cast<Float64>(i) * kFrames;
    cycle.mOutputTime.mSampleTime = cycle.mInputTime.mSampleTime = time;
    t->DoIOOperation(ref, device, output, 1, kAudioServerPlugInIOOperationWriteMix, kFrames, &cycle,
                     mix.data(), nullptr);
    t->DoIOOperation(ref, device, input, 1, kAudioServerPlugInIOOperationReadInput, kFrames, &cycle,
                     got.data(), nullptr);
    keep(got.data());
  });

  // The same bytes on a ring of the same size, at the same positions.
  std::vector<Float32> ring(65536 * 2);
  double referenceNs = bestNanosPerCall([&](int i) {
    Float32* slot = &ring[(static_cast<size_t>(i) * kFrames % 65536) * 2];
    std::memcpy(slot, mix.data(), kBytes);
    keep(slot);
    std::memcpy(got.data(), slot, kBytes);
    std::memset(slot, 0, kBytes);
    keep(slot);
    keep(got.data());
  });

  t->StopIO(ref, device, 1);
  if (std::memcmp(mix.data(), got.data(), kBytes) != 0) {
    std::fprintf(stderr, "bench_QuorvaneAudio: the loop did not return the mix\n");
    return 1;
  }
  std::printf("loopback cycle (write-mix + read-input, %u frames): %.1f ns\n", kFrames, cycleNs);
  std::printf("memcpy in + memcpy out + memset, %zu bytes each:    %.1f ns\n", kBytes, referenceNs);
  std::printf("ratio (reference / cycle): %.2f\n", referenceNs / cycleNs);
  return 0;
}
