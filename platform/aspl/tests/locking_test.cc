// Property requests racing the IO cycle. A mixer reading properties may allocate, but never
// while it holds the device's IO lock, or the real-time thread would wait on the allocator; and
// the IO cycle itself allocates nothing. Every allocation and free in this program is hooked:
// while the reader allocates, the hook checks that the IO cycle still gets through.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "aspl/Driver.hpp"

namespace {

std::atomic<uint64_t> cycles{0};
std::atomic<int> readerAllocations{0};
std::atomic<int> heldUpCycles{0};  // reader allocations during which the IO cycle stood still
std::atomic<int> ioAllocations{0};
thread_local bool reading = false;  // this thread runs the request under test
thread_local bool inIO = false;     // this thread runs the IO cycle
thread_local bool probing = false;

// On each allocation or free of the reader: does a whole IO cycle still run meanwhile?
void Probe() {
  if (inIO) ioAllocations.fetch_add(1);
  if (!reading || probing) return;
  probing = true;
  readerAllocations.fetch_add(1);
  const uint64_t seen = cycles.load();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (cycles.load() < seen + 2) {  // one that began after this allocation, and ended
    if (std::chrono::steady_clock::now() > until) {
      heldUpCycles.fetch_add(1);
      break;
    }
    std::this_thread::yield();
  }
  probing = false;
}

}  // namespace

void* operator new(std::size_t size) {
  Probe();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) Probe();
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  if (p) Probe();
  std::free(p);
}

namespace {

struct Graph {
  Graph() {
    aspl::DeviceParameters params;
    params.Name = "A device racing its IO cycle";  // too long to fit inside a std::string
    params.DeviceUID = "racing";
    device = std::make_shared<aspl::Device>(context, params);
    output = device->AddStreamWithControlsAsync(aspl::Direction::Output);
    input = device->AddStreamAsync(aspl::Direction::Input);
    plugin->AddDevice(device);
    driver = std::make_shared<aspl::Driver>(context, plugin);
    ref = driver->GetReference();
  }
  std::shared_ptr<aspl::Context> context = std::make_shared<aspl::Context>();
  std::shared_ptr<aspl::Plugin> plugin = std::make_shared<aspl::Plugin>(context);
  std::shared_ptr<aspl::Device> device;
  std::shared_ptr<aspl::Stream> output, input;
  std::shared_ptr<aspl::Driver> driver;
  AudioServerPlugInDriverRef ref;
};

TEST(Locking, PropertyRequestsNeverAllocateUnderTheIOLock) {
  Graph g;
  auto* t = *g.ref;
  const AudioObjectID dev = g.device->GetID();
  ASSERT_EQ(t->StartIO(g.ref, dev, 1), 0);

  std::atomic<bool> stop{false};
  std::thread io([&] {
    inIO = true;
    Float32 frames[2 * 512] = {};
    AudioServerPlugInIOCycleInfo cycle{};
    while (!stop.load()) {
      Float64 sampleTime;
      UInt64 hostTime, seed;
      t->GetZeroTimeStamp(g.ref, dev, 1, &sampleTime, &hostTime, &seed);
      t->DoIOOperation(g.ref, dev, g.output->GetID(), 1, kAudioServerPlugInIOOperationWriteMix, 512,
                       &cycle, frames, nullptr);
      t->DoIOOperation(g.ref, dev, g.input->GetID(), 1, kAudioServerPlugInIOOperationReadInput, 512,
                       &cycle, frames, nullptr);
      cycles.fetch_add(1);
    }
    inIO = false;  // the thread's own bookkeeping is freed as it ends
  });

  auto read = [&](AudioObjectID object, AudioObjectPropertySelector selector) {
    AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal,
                                 kAudioObjectPropertyElementMain};
    alignas(8) unsigned char data[256];
    UInt32 size = 0;
    OSStatus status = t->GetPropertyDataSize(g.ref, object, 0, &a, 0, nullptr, &size);
    if (status == 0)
      status = t->GetPropertyData(g.ref, object, 0, &a, 0, nullptr, sizeof data, &size, data);
    if (status == 0 && size == sizeof(CFStringRef) &&
        (selector == kAudioObjectPropertyName || selector == kAudioDevicePropertyDeviceUID)) {
      CFStringRef s;
      std::memcpy(&s, data, sizeof s);
      CFRelease(s);
    }
    return status;
  };
  CFStringRef bundle =
      CFStringCreateWithCString(nullptr, "co.example.mixer", kCFStringEncodingUTF8);
  struct Request {
    const char* what;
    std::function<OSStatus()> run;
  } requests[] = {
      {"name", [&] { return read(dev, kAudioObjectPropertyName); }},
      {"streams", [&] { return read(dev, kAudioDevicePropertyStreams); }},
      {"controls", [&] { return read(dev, kAudioObjectPropertyControlList); }},
      {"owned objects", [&] { return read(dev, kAudioObjectPropertyOwnedObjects); }},
      {"running", [&] { return read(dev, kAudioDevicePropertyDeviceIsRunning); }},
      {"stream format", [&] { return read(g.input->GetID(), kAudioStreamPropertyVirtualFormat); }},
      {"volume",
       [&] {
         return read(g.output->GetVolumeControl()->GetID(), kAudioLevelControlPropertyScalarValue);
       }},
      {"add client",
       [&] {
         AudioServerPlugInClientInfo info{7, 1234, true, bundle};
         return t->AddDeviceClient(g.ref, dev, &info);
       }},
      {"remove client",
       [&] {
         AudioServerPlugInClientInfo info{7, 1234, true, bundle};
         return t->RemoveDeviceClient(g.ref, dev, &info);
       }},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(r.what);
    const int allocationsBefore = readerAllocations.load();
    const int heldUpBefore = heldUpCycles.load();
    reading = true;
    OSStatus status = r.run();
    reading = false;
    EXPECT_EQ(status, 0);
    EXPECT_GT(readerAllocations.load(), allocationsBefore);  // the probe did look
    EXPECT_EQ(heldUpCycles.load() - heldUpBefore, 0);
  }

  // Finding an object is a walk, not a copy of the device list.
  const int before = readerAllocations.load();
  reading = true;
  auto found = g.plugin->FindObject(g.output->GetVolumeControl()->GetID());
  reading = false;
  EXPECT_NE(found, nullptr);
  EXPECT_EQ(readerAllocations.load(), before);

  stop = true;
  io.join();
  EXPECT_GT(cycles.load(), 0u);
  EXPECT_EQ(ioAllocations.load(), 0);
  CFRelease(bundle);
  EXPECT_EQ(t->StopIO(g.ref, dev, 1), 0);
}

}  // namespace
