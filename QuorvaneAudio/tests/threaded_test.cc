// The factory and the IO path under concurrent callers, for ThreadSanitizer as much as for the
// results.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bundle.h"

namespace {

TEST(Threaded, RacingFirstFactoryCallsBuildOneDriver) {
  CFPlugInFactoryFunction factory = bundleFactory();
  ASSERT_NE(factory, nullptr);
  std::atomic<int> ready{0};
  std::vector<void*> refs(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < 8) {
      }
      refs[i] = factory(nullptr, kAudioServerPlugInTypeUUID);
    });
  for (auto& t : threads) t.join();
  ASSERT_NE(refs[0], nullptr);
  for (void* r : refs) EXPECT_EQ(r, refs[0]);

  Server s;
  ASSERT_TRUE(s.open());
  EXPECT_EQ(s.ref, refs[0]);
  EXPECT_EQ(s.ids(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList).size(), 1u);
}

// Several IO threads, each with its own stretch of the ring, while other threads start and stop
// a second client, turn the controls and read properties. Every thread must get back exactly
// what it wrote: no lost, torn or cleared frames.
TEST(Threaded, IOFromSeveralThreadsKeepsEachThreadsFrames) {
  Server s;
  ASSERT_TRUE(s.open());
  ASSERT_EQ(s.t->StartIO(s.ref, s.device, 1), 0);

  constexpr int kWriters = 4;
  constexpr UInt32 kFrames = 512;
  constexpr int kCycles = 300;
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, failures{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      std::vector<Float32> mix(kFrames * 2), got(kFrames * 2);
      for (int c = 0; c < kCycles; ++c) {
        // Stretches of 16,384 slots per thread never meet on the 65,536-slot ring.
        Float64 time = w * 16384.0 + (c % 32) * kFrames + 65536.0 * c;
        for (UInt32 i = 0; i < mix.size(); ++i)
          mix[i] = static_cast<Float32>(w * 1e6 + c * 1e3 + i);
        if (s.io(kAudioServerPlugInIOOperationWriteMix, s.output, time, mix.data(), kFrames) ||
            s.io(kAudioServerPlugInIOOperationReadInput, s.input, time, got.data(), kFrames))
          failures.fetch_add(1);
        if (std::memcmp(mix.data(), got.data(), mix.size() * sizeof(Float32)) != 0)
          mismatches.fetch_add(1);
      }
    });
  threads.emplace_back([&] {
    while (!done.load()) {
      if (s.t->StartIO(s.ref, s.device, 2) || s.t->StopIO(s.ref, s.device, 2))
        failures.fetch_add(1);
      Float64 zero;
      UInt64 host, seed;
      if (s.t->GetZeroTimeStamp(s.ref, s.device, 2, &zero, &host, &seed)) failures.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    for (UInt32 i = 0; !done.load(); ++i) {
      if (s.set(s.volume, kAudioLevelControlPropertyScalarValue, Float32(i % 2)) ||
          s.set(s.mute, kAudioBooleanControlPropertyValue, UInt32(i % 2)))
        failures.fetch_add(1);
      if (s.text(s.device, kAudioDevicePropertyDeviceUID) != "co.quorvane.audio.device")
        failures.fetch_add(1);
      s.u32(s.device, kAudioDevicePropertyDeviceIsRunning);
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done.store(true);
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(s.t->StopIO(s.ref, s.device, 1), 0);
}

}  // namespace
