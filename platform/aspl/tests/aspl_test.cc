/*
 * Exercises the kit both through its C++ objects and through the driver's function table, the way
 * an audio server calls it. Graph builds a connected context, plug-in, device and driver; Host
 * plays the server where a test needs one, and the handler subclasses record callbacks. Until a
 * test passes a Host to Initialize, added streams take effect at once; after that they wait for a
 * configuration change that the test performs or aborts itself.
 */
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aspl/Driver.hpp"

namespace {

// A host that records notifications and holds configuration changes until the test runs them.
struct Host {
  // Filled by position. The three null entries are the host's storage calls, so a test must not
  // reach code that uses them.
  AudioServerPlugInHostInterface table{PropertiesChanged, nullptr, nullptr, nullptr, RequestChange};
  // Action numbers in the order the device asked for them; a test hands them back to perform or
  // abort the matching change.
  std::vector<UInt64> requested;
  std::map<AudioObjectPropertySelector, int> notified;

  Host() { current = this; }
  ~Host() { current = nullptr; }
  // The host interface takes plain function pointers, which cannot capture an object, so the
  // callbacks find the Host through this pointer. That allows one Host at a time.
  static inline Host* current = nullptr;
  static Host& of(AudioServerPlugInHostRef) { return *current; }
  static OSStatus PropertiesChanged(AudioServerPlugInHostRef h, AudioObjectID, UInt32 n,
                                    const AudioObjectPropertyAddress* a) {
    // One call can carry several addresses. They are counted by selector alone, whatever the
    // object or scope.
    for (UInt32 i = 0; i < n; ++i) ++of(h).notified[a[i].mSelector];
    return 0;
  }
  static OSStatus RequestChange(AudioServerPlugInHostRef h, AudioObjectID, UInt64 action, void*) {
    of(h).requested.push_back(action);
    return 0;
  }
};

// Counts starts and stops. A test sets result to choose what OnStartIO returns, and so can make a
// start fail.
struct Counting : aspl::ControlRequestHandler {
  int starts = 0, stops = 0;
  OSStatus result = 0;
  OSStatus OnStartIO() override {
    ++starts;
    return result;
  }
  void OnStopIO() override { ++stops; }
};

struct Graph {
  // The context and plug-in already exist here, built by their member initializers. The device is
  // added before there is a driver to initialize, so no host is attached yet.
  explicit Graph(aspl::DeviceParameters params = {}) {
    device = std::make_shared<aspl::Device>(context, params);
    plugin->AddDevice(device);
    driver = std::make_shared<aspl::Driver>(context, plugin);
    ref = driver->GetReference();
  }
  UInt32 willDo(UInt32 op) {
    Boolean yes = 0, inPlace = 0;
    // The in-place answer has to be received but is not checked.
    EXPECT_EQ((*ref)->WillDoIOOperation(ref, device->GetID(), 1, op, &yes, &inPlace), 0);
    return yes;
  }
  std::shared_ptr<aspl::Context> context = std::make_shared<aspl::Context>();
  std::shared_ptr<aspl::Plugin> plugin = std::make_shared<aspl::Plugin>(context);
  std::shared_ptr<aspl::Device> device;
  std::shared_ptr<aspl::Driver> driver;
  AudioServerPlugInDriverRef ref;
};

TEST(Device, StartIOCallsTheHandlerOnlyFromStoppedAndAFailureKeepsItStopped) {
  Graph g;
  auto handler = std::make_shared<Counting>();
  g.device->SetControlHandler(handler);
  handler->result = kAudioHardwareNotReadyError;
  EXPECT_EQ(g.device->StartIO(1), kAudioHardwareNotReadyError);
  EXPECT_FALSE(g.device->IsRunning());
  Float64 t;
  UInt64 h, seed;
  // A failed start leaves no clock running, so a time stamp is refused.
  EXPECT_EQ(g.device->GetZeroTimeStamp(&t, &h, &seed), kAudioHardwareNotRunningError);

  handler->result = 0;
  EXPECT_EQ(g.device->StartIO(1), 0);
  // The second client joins a device that is already running, so the handler is not called again.
  EXPECT_EQ(g.device->StartIO(2), 0);
  EXPECT_EQ(handler->starts, 2);  // the failed try and the first real start
  // With client 1 still running, this stop does not reach the handler; the stop of the last client
  // does.
  EXPECT_EQ(g.device->StopIO(2), 0);
  EXPECT_EQ(handler->stops, 0);
  EXPECT_TRUE(g.device->IsRunning());
  EXPECT_EQ(g.device->StopIO(1), 0);
  EXPECT_EQ(handler->stops, 1);
  // A stop with no start left to match it is an error, and does not call the handler.
  EXPECT_EQ(g.device->StopIO(1), kAudioHardwareNotRunningError);
}

TEST(Device, ZeroTimeStampsStepByWholePeriodsFromTheAnchor) {
  aspl::DeviceParameters params;
  params.SampleRate = 48000;
  params.ZeroTimeStampPeriod = 48;  // one millisecond
  Graph g(params);
  ASSERT_EQ(g.device->StartIO(1), 0);
  Float64 first = -1, later = -1;
  UInt64 host1 = 0, host2 = 0, seed = 0;
  ASSERT_EQ(g.device->GetZeroTimeStamp(&first, &host1, &seed), 0);
  usleep(5000);
  ASSERT_EQ(g.device->GetZeroTimeStamp(&later, &host2, &seed), 0);
  EXPECT_EQ(seed, 1u);
  // Five milliseconds cover at least five periods of 48 frames; asking for four leaves one period
  // of slack.
  EXPECT_GE(later - first, 4 * 48.0);
  // Stamps fall on whole periods. Exact comparison works because whole numbers of this size are
  // exact in a Float64.
  EXPECT_EQ(std::fmod(later, 48.0), 0.0);
  // Both stamps lie on one line: 48 frames per million host ticks.
  EXPECT_NEAR(static_cast<double>(host2 - host1), (later - first) / 48.0 * 1e6, 1.0);
  ASSERT_EQ(g.device->StopIO(1), 0);
}

TEST(Device, DefaultProcessingAppliesVolumeAndMute) {
  Graph g;
  auto stream = g.device->AddStreamWithControlsAsync(aspl::Direction::Output);
  // The rows cover full and half volume, clamping at both ends, mute and zero volume. The values
  // are exact in binary floating point, so the results can be compared with EXPECT_EQ.
  struct {
    Float32 scalar;
    bool muted;
    Float32 in, out;
  } table[] = {
      {1.0f, false, 0.5f, 0.5f},   {0.5f, false, 0.5f, 0.25f}, {1.0f, false, 3.0f, 1.0f},
      {1.0f, false, -3.0f, -1.0f}, {1.0f, true, 0.5f, 0.0f},   {0.0f, false, 0.5f, 0.0f},
  };
  AudioServerPlugInIOCycleInfo cycle{};
  for (auto& row : table) {
    ASSERT_EQ(stream->GetVolumeControl()->SetScalarValue(row.scalar), 0);
    stream->GetMuteControl()->SetIsMuted(row.muted);
    // One frame of the default stereo format, which the operation changes in place.
    Float32 frame[2] = {row.in, row.in};
    ASSERT_EQ(g.device->DoIOOperation(stream->GetID(), 1, kAudioServerPlugInIOOperationProcessMix,
                                      1, &cycle, frame, nullptr),
              0);
    EXPECT_EQ(frame[0], row.out) << row.scalar << row.muted << row.in;
  }
}

TEST(Device, IOOperationsFollowTheMixingFlagAndTheStreams) {
  for (bool mixing : {true, false}) {
    aspl::DeviceParameters params;
    params.EnableMixing = mixing;
    Graph g(params);
    // With no stream yet there is nothing to write to, whatever the flag says.
    EXPECT_EQ(g.willDo(kAudioServerPlugInIOOperationWriteMix), 0u);
    g.device->AddStreamAsync(aspl::Direction::Output);
    // With mixing on, the device takes WriteMix and ProcessMix; with it off, MixOutput instead.
    // The bool compares as the 0 or 1 that willDo returns.
    EXPECT_EQ(g.willDo(kAudioServerPlugInIOOperationWriteMix), mixing);
    EXPECT_EQ(g.willDo(kAudioServerPlugInIOOperationProcessMix), mixing);
    EXPECT_EQ(g.willDo(kAudioServerPlugInIOOperationMixOutput), !mixing);
    // An output stream alone must not switch on the input operations. Once an input stream exists
    // they are on for both values of the flag.
    EXPECT_EQ(g.willDo(kAudioServerPlugInIOOperationReadInput), 0u);
    g.device->AddStreamAsync(aspl::Direction::Input);
    EXPECT_EQ(g.willDo(kAudioServerPlugInIOOperationReadInput), 1u);
    EXPECT_EQ(g.willDo(kAudioServerPlugInIOOperationProcessInput), 1u);
  }
}

TEST(Device, StreamsAddedAfterPublicationWaitForTheServersConfigurationChange) {
  Graph g;
  Host host;
  // Attaches the host. From here on AddStreamAsync returns the new stream but leaves it out of the
  // device until its change is performed.
  ASSERT_EQ((*g.ref)->Initialize(g.ref, &host.table), 0);
  auto kept = g.device->AddStreamAsync(aspl::Direction::Output);
  auto dropped = g.device->AddStreamAsync(aspl::Direction::Input);
  ASSERT_EQ(host.requested.size(), 2u);
  EXPECT_TRUE(g.device->GetStreams().empty());

  // The second change is aborted while the first is still pending, so each has to be found by its
  // own action number rather than by its place in a queue.
  EXPECT_EQ((*g.ref)->AbortDeviceConfigurationChange(g.ref, g.device->GetID(), host.requested[1],
                                                     nullptr),
            0);
  EXPECT_EQ((*g.ref)->PerformDeviceConfigurationChange(g.ref, g.device->GetID(), host.requested[0],
                                                       nullptr),
            0);
  // An aborted change is gone and cannot be performed later.
  EXPECT_EQ((*g.ref)->PerformDeviceConfigurationChange(g.ref, g.device->GetID(), host.requested[1],
                                                       nullptr),
            kAudioHardwareIllegalOperationError);
  ASSERT_EQ(g.device->GetStreams().size(), 1u);
  EXPECT_EQ(g.device->GetStreams()[0], kept);
  // One change was performed, so one notification: the requests, the abort and the refused change
  // add none.
  EXPECT_EQ(host.notified[kAudioDevicePropertyStreams], 1);
}

TEST(Properties, OwnedObjectsFilterByClassAndArraysCutToTheBuffer) {
  Graph g;
  g.device->AddStreamWithControlsAsync(aspl::Direction::Output);
  g.device->AddStreamAsync(aspl::Direction::Input);
  auto* t = *g.ref;
  AudioObjectPropertyAddress owned{kAudioObjectPropertyOwnedObjects,
                                   kAudioObjectPropertyScopeGlobal,
                                   kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  ASSERT_EQ(t->GetPropertyDataSize(g.ref, g.device->GetID(), 0, &owned, 0, nullptr, &size), 0);
  // The four are two streams, a volume control and a mute control.
  EXPECT_EQ(size, 4 * sizeof(AudioObjectID));

  // The qualifier lists the classes wanted. The volume control has the level control class as its
  // base class, not its own, so finding it shows that base classes match too.
  AudioClassID only[] = {kAudioLevelControlClassID};
  ASSERT_EQ(t->GetPropertyDataSize(g.ref, g.device->GetID(), 0, &owned, sizeof only, only, &size),
            0);
  EXPECT_EQ(size, sizeof(AudioObjectID));

  AudioObjectID ids[4] = {};
  // Six bytes hold one and a half 4-byte IDs, so a single whole ID is delivered.
  ASSERT_EQ(t->GetPropertyData(g.ref, g.device->GetID(), 0, &owned, 0, nullptr, 6, &size, ids), 0);
  EXPECT_EQ(size, sizeof(AudioObjectID));

  // An unknown UID is answered with no object, not an error.
  CFStringRef uid = CFStringCreateWithCString(nullptr, "nobody", kCFStringEncodingUTF8);
  AudioObjectPropertyAddress tr{kAudioPlugInPropertyTranslateUIDToDevice,
                                kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  // Preset to something other than kAudioObjectUnknown, so the check below fails if the call
  // leaves the buffer untouched.
  AudioObjectID found = 77;
  ASSERT_EQ(t->GetPropertyData(g.ref, kAudioObjectPlugInObject, 0, &tr, sizeof uid, &uid,
                               sizeof found, &size, &found),
            0);
  EXPECT_EQ(found, kAudioObjectUnknown);
  CFRelease(uid);
}

// What the server hands in: a string with a direct UTF-8 pointer, one kept in UTF-16 (no
// pointer, as the platform often gives), or none at all.
CFStringRef MakeString(const char* text, bool utf16) {
  if (!text) return nullptr;
  // Both creating calls return a reference that the caller must release.
  if (!utf16) return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
  std::vector<UniChar> units(text, text + std::strlen(text));  // ASCII only
  return CFStringCreateWithCharacters(nullptr, units.data(), static_cast<CFIndex>(units.size()));
}

struct ClientRecorder : aspl::ControlRequestHandler {
  std::vector<std::string> bundles;
  OSStatus OnAddClient(const std::shared_ptr<aspl::Client>& client) override {
    bundles.push_back(client->BundleID);
    return 0;
  }
};

TEST(Properties, StringsWithoutADirectPointerStillConvert) {
  aspl::DeviceParameters params;
  params.DeviceUID = "co.example.device";
  Graph g(params);
  auto* t = *g.ref;
  auto recorder = std::make_shared<ClientRecorder>();
  g.device->SetControlHandler(recorder);
  // The same text serves as device UID and as client bundle ID, so a case tests both conversions:
  // device is the expected lookup result, bundle the text the handler should receive.
  struct Case {
    const char* text;
    bool utf16;
    AudioObjectID device;
    std::string bundle;
  } cases[] = {
      {"co.example.device", false, g.device->GetID(), "co.example.device"},
      {"co.example.device", true, g.device->GetID(), "co.example.device"},
      {nullptr, false, kAudioObjectUnknown, ""},
  };
  AudioObjectPropertyAddress tr{kAudioPlugInPropertyTranslateUIDToDevice,
                                kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  // Goes up with each case, since the clients added earlier are not removed.
  UInt32 clientID = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "null");
    SCOPED_TRACE(c.utf16);
    CFStringRef s = MakeString(c.text, c.utf16);
    AudioObjectID found = 77;
    UInt32 size = 0;
    ASSERT_EQ(t->GetPropertyData(g.ref, kAudioObjectPlugInObject, 0, &tr, sizeof s, &s,
                                 sizeof found, &size, &found),
              0);
    EXPECT_EQ(found, c.device);
    AudioServerPlugInClientInfo info{clientID++, 42, true, s};
    ASSERT_EQ(t->AddDeviceClient(g.ref, g.device->GetID(), &info), 0);
    EXPECT_EQ(recorder->bundles.back(), c.bundle);
    // CFRelease must not be given null, which the last case has.
    if (s) CFRelease(s);
  }
}

TEST(Properties, TheIconIsPublishedEmpty) {
  Graph g;
  auto* t = *g.ref;
  AudioObjectPropertyAddress icon{kAudioDevicePropertyIcon, kAudioObjectPropertyScopeGlobal,
                                  kAudioObjectPropertyElementMain};
  EXPECT_TRUE(t->HasProperty(g.ref, g.device->GetID(), 0, &icon));
  CFURLRef url = reinterpret_cast<CFURLRef>(&icon);  // anything but null, to see it overwritten
  UInt32 size = 0;
  ASSERT_EQ(
      t->GetPropertyData(g.ref, g.device->GetID(), 0, &icon, 0, nullptr, sizeof url, &size, &url),
      0);
  // Empty means a null reference of full pointer size, not a missing property or a size of 0.
  EXPECT_EQ(size, sizeof(CFURLRef));
  EXPECT_EQ(url, nullptr);
}

TEST(Properties, VolumeConversionsAnswerInPlace) {
  Graph g;
  auto stream = g.device->AddStreamWithControlsAsync(aspl::Direction::Output);
  auto* t = *g.ref;
  AudioObjectPropertyAddress conv{kAudioLevelControlPropertyConvertScalarToDecibels,
                                  kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  // Over the default range of -96 to 0 dB this gives -96 + 0.25 * 96 = -72, and the way back is
  // (-72 + 96) / 96 = 0.25.
  Float32 value = 0.25f;
  UInt32 size = 0;
  ASSERT_EQ(t->GetPropertyData(g.ref, stream->GetVolumeControl()->GetID(), 0, &conv, 0, nullptr,
                               sizeof value, &size, &value),
            0);
  EXPECT_EQ(value, -72.0f);
  conv.mSelector = kAudioLevelControlPropertyConvertDecibelsToScalar;
  // The buffer still holds -72 from the first call, which is the input here.
  ASSERT_EQ(t->GetPropertyData(g.ref, stream->GetVolumeControl()->GetID(), 0, &conv, 0, nullptr,
                               sizeof value, &size, &value),
            0);
  EXPECT_EQ(value, 0.25f);
}

}  // namespace
