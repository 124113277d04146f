/*
 * Drives the built bundle through its plug-in function table, the way the audio server would, and
 * checks identity, formats, controls, error statuses and the audio loop. The fixture opens a
 * Server and registers client 1; audio then travels from write() through the WriteMix operation
 * into the ring, and back through ReadInput to read(). The factory hands out one driver per
 * process, so control values and notification counts carry over between tests that share a
 * process. For the same reason, a test that starts IO has to stop it again before the next one
 * begins.
 */
#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "bundle.h"
#include "plugin/HostTime.h"

namespace {

using Frames = std::vector<Float32>;  // interleaved stereo

// Restates the ring length in frames, since these tests reach the loop only through the bundle. It
// has to equal Loopback::kFrames, or the wrap tests would aim at the wrong slots.
constexpr UInt32 kRing = 65536;

// Each sample sits 0.25 above the one before, so a shifted, swapped or repeated frame shows up.
// With seed 0 the samples run -3.0, -2.75, -2.5 and so on; frame n holds samples 2n and 2n + 1.
// Different seeds keep two blocks apart.
Frames pattern(UInt32 frames, Float32 seed) {
  Frames f(frames * 2);
  for (UInt32 i = 0; i < f.size(); ++i) f[i] = seed + static_cast<Float32>(i) * 0.25f - 3.0f;
  return f;
}

// Compares bytes because == would call a NaN different from itself and -0.0 equal to 0.0. The size
// check comes first, so memcmp stays within both buffers.
bool bitIdentical(const Frames& a, const Frames& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Float32)) == 0;
}

// Accepts only positive zero, the bit pattern a cleared slot holds. An empty block counts as zero
// too.
bool allZero(const Frames& f) {
  for (Float32 x : f)
    if (x != 0.0f || std::signbit(x)) return false;
  return true;
}

// gtest builds a fresh fixture for each test, but the Server inside it opens the same driver every
// time.
class Bundle : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use the IDs in s without
  // checking them. The client is number 1 because start(), stop() and the direct calls below use
  // that number.
  void SetUp() override {
    ASSERT_TRUE(s.open());
    AudioServerPlugInClientInfo client{1, 4242, true, nullptr};
    ASSERT_EQ(s.t->AddDeviceClient(s.ref, s.device, &client), 0);
  }

  // Takes the block by value because io() wants a mutable pointer; the caller's copy stays intact
  // for the later comparison. The vector counts samples and the interface counts frames, hence the
  // division by two. The status goes back to the caller to check.
  OSStatus write(Float64 time, Frames frames) {
    return s.io(kAudioServerPlugInIOOperationWriteMix, s.output, time, frames.data(),
                frames.size() / 2);
  }
  // Prefills the buffer with 99 so that samples the driver failed to write cannot pass for
  // silence. Reading also clears the slots, so a second read of the same time gives zeros.
  Frames read(Float64 time, UInt32 frames) {
    Frames out(frames * 2, 99.0f);
    EXPECT_EQ(s.io(kAudioServerPlugInIOOperationReadInput, s.input, time, out.data(), frames), 0);
    return out;
  }
  // A failed ASSERT in a helper leaves only the helper; the calling test carries on.
  void start() { ASSERT_EQ(s.t->StartIO(s.ref, s.device, 1), 0); }
  void stop() { ASSERT_EQ(s.t->StopIO(s.ref, s.device, 1), 0); }

  Server s;
};

// ---- the factory and the bundle ----

TEST(Factory, AnswersOnlyThePlugInTypeAndAlwaysWithTheSameDriver) {
  CFPlugInFactoryFunction factory = bundleFactory();
  ASSERT_NE(factory, nullptr);
  // Being an interface UUID is not enough: the factory answers to the plug-in type alone.
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  EXPECT_EQ(factory(nullptr, IUnknownUUID), nullptr);
  EXPECT_EQ(factory(nullptr, nullptr), nullptr);

  // A UUID made at run time, not the interned constant: equality is by value.
  CFStringRef text = CFStringCreateWithCString(nullptr, "443abab8-e7b3-491a-b985-beb9187030db",
                                               kCFStringEncodingUTF8);
  CFUUIDRef type = CFUUIDCreateFromString(nullptr, text);
  void* first = factory(nullptr, type);
  void* second = factory(nullptr, kAudioServerPlugInTypeUUID);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  CFRelease(type);
  CFRelease(text);

  auto ref = static_cast<AudioServerPlugInDriverRef>(first);
  LPVOID out = nullptr;
  EXPECT_EQ(
      (*ref)->QueryInterface(ref, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &out),
      S_OK);
  // The interface handed out is the driver reference itself. A successful query adds a reference,
  // which the Release below gives back.
  EXPECT_EQ(out, first);
  (*ref)->Release(ref);
  // The type UUID selects a factory and is not an interface. Since out still holds the pointer
  // from the first query, finding null afterwards shows that the refused query cleared it.
  EXPECT_EQ((*ref)->QueryInterface(ref, CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID), &out),
            E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

TEST(Factory, IsTheBundlesOnlyExportAndNamedInItsPlist) {
  EXPECT_EQ(factoryNameFromPlist(), "QuorvaneAudioEntryPoint");
  void* handle = bundleHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(dlsym(handle, "QuorvaneAudioEntryPoint"), nullptr);
  // dlsym also searches the libraries the handle depends on, so a CF function visible in any of
  // them would be found here too.
  for (const char* hidden : {"CFEqual", "CFRelease", "CreateDriver"})
    EXPECT_EQ(dlsym(handle, hidden), nullptr) << hidden;
}

// ---- what the device publishes ----

TEST_F(Bundle, PublishesTheLoopbackIdentity) {
  EXPECT_EQ(s.text(s.device, kAudioObjectPropertyName), "Quorvane Audio");
  EXPECT_EQ(s.text(s.device, kAudioObjectPropertyManufacturer), "Quorvane");
  EXPECT_EQ(s.text(s.device, kAudioDevicePropertyDeviceUID), "co.quorvane.audio.device");
  EXPECT_EQ(s.text(s.device, kAudioDevicePropertyModelUID), "co.quorvane.audio.model");
  // CreateDriver sets neither a serial number nor any plug-in parameters, so this value and the
  // plug-in's manufacturer below are the kit's defaults.
  EXPECT_EQ(s.text(s.device, kAudioObjectPropertySerialNumber), "");
  EXPECT_EQ(s.f64(s.device, kAudioDevicePropertyNominalSampleRate), 48000.0);
  EXPECT_EQ(s.text(kAudioObjectPlugInObject, kAudioObjectPropertyManufacturer), "libASPL");

  // The two default-device rows mirror CanBeDefault and CanBeDefaultForSystemSounds in
  // CreateDriver. The running row holds only while no earlier test has left IO started.
  struct {
    AudioObjectPropertySelector selector;
    UInt32 value;
  } table[] = {
      {kAudioObjectPropertyClass, kAudioDeviceClassID},
      {kAudioObjectPropertyOwner, kAudioObjectPlugInObject},
      {kAudioDevicePropertyTransportType, kAudioDeviceTransportTypeVirtual},
      {kAudioDevicePropertyDeviceIsAlive, 1},
      {kAudioDevicePropertyIsHidden, 0},
      {kAudioDevicePropertyDeviceIsRunning, 0},
      {kAudioDevicePropertyDeviceCanBeDefaultDevice, 1},
      {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, 0},
      {kAudioDevicePropertyLatency, 0},
      {kAudioDevicePropertySafetyOffset, 0},
      {kAudioDevicePropertyZeroTimeStampPeriod, 48000},
      {kAudioDevicePropertyClockDomain, 0},
      {kAudioDevicePropertyClockIsStable, 1},
      {kAudioDevicePropertyClockAlgorithm, kAudioDeviceClockAlgorithmSimpleIIR},
  };
  for (auto& row : table)
    EXPECT_EQ(s.u32(s.device, row.selector), row.value) << std::hex << row.selector;
  // The server asks the default-device questions per direction; the answers do not change.
  for (auto scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
    EXPECT_EQ(s.u32(s.device, kAudioDevicePropertyDeviceCanBeDefaultDevice, scope), 1u);
    EXPECT_EQ(s.u32(s.device, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, scope), 0u);
  }

  // Room for four ranges although one is expected: a driver offering more rates would return a
  // larger size and fail the check below.
  AudioValueRange rates[4]{};
  AudioObjectPropertyAddress a{kAudioDevicePropertyAvailableNominalSampleRates,
                               kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  ASSERT_EQ(s.t->GetPropertyData(s.ref, s.device, 0, &a, 0, nullptr, sizeof rates, &size, rates),
            0);
  ASSERT_EQ(size, sizeof(AudioValueRange));
  EXPECT_EQ(rates[0].mMinimum, 48000.0);
  EXPECT_EQ(rates[0].mMaximum, 48000.0);

  UInt32 stereo[2]{};
  ASSERT_EQ(s.get(s.device, kAudioDevicePropertyPreferredChannelsForStereo, stereo), 0);
  EXPECT_EQ(stereo[0], 1u);
  EXPECT_EQ(stereo[1], 2u);

  // The icon is published, and empty.
  CFURLRef icon = reinterpret_cast<CFURLRef>(&size);
  // The pointer starts out non-null and is never followed, so the null checked next can only have
  // come from the call.
  ASSERT_EQ(s.get(s.device, kAudioDevicePropertyIcon, icon), 0);
  EXPECT_EQ(icon, nullptr);

  // Found by its UID, the way the tap finds it, also when the string hands out no direct text.
  const char* ourUID = "co.quorvane.audio.device";
  // Widening char by char is enough because the UID is plain ASCII.
  std::vector<UniChar> units(ourUID, ourUID + std::strlen(ourUID));
  for (CFStringRef uid :
       {CFStringCreateWithCString(nullptr, ourUID, kCFStringEncodingUTF8),
        CFStringCreateWithCharacters(nullptr, units.data(), static_cast<CFIndex>(units.size()))}) {
    AudioObjectPropertyAddress tr{kAudioPlugInPropertyTranslateUIDToDevice,
                                  kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    AudioObjectID found = 0;
    // The qualifier is the string reference itself, so the call gets the address of the pointer
    // and the pointer's size, not the characters and their length.
    ASSERT_EQ(s.t->GetPropertyData(s.ref, kAudioObjectPlugInObject, 0, &tr, sizeof uid, &uid,
                                   sizeof found, &size, &found),
              0);
    EXPECT_EQ(found, s.device);
    CFRelease(uid);
  }
}

TEST_F(Bundle, BothStreamsCarryInterleavedStereoFloatAt48k) {
  // The output stream comes first because CreateDriver adds it first.
  EXPECT_EQ(s.ids(s.device, kAudioDevicePropertyStreams),
            (std::vector<AudioObjectID>{s.output, s.input}));
  for (AudioObjectID stream : {s.output, s.input}) {
    SCOPED_TRACE(stream);
    EXPECT_EQ(s.u32(stream, kAudioObjectPropertyClass), kAudioStreamClassID);
    EXPECT_EQ(s.u32(stream, kAudioObjectPropertyOwner), s.device);
    // In this property 1 stands for input and 0 for output.
    EXPECT_EQ(s.u32(stream, kAudioStreamPropertyDirection), stream == s.input ? 1u : 0u);
    EXPECT_EQ(s.u32(stream, kAudioStreamPropertyStartingChannel), 1u);
    EXPECT_EQ(s.u32(stream, kAudioStreamPropertyIsActive), 1u);
    EXPECT_EQ(s.u32(stream, kAudioStreamPropertyLatency), 0u);
    for (auto selector : {kAudioStreamPropertyVirtualFormat, kAudioStreamPropertyPhysicalFormat}) {
      AudioStreamBasicDescription f{};
      ASSERT_EQ(s.get(stream, selector, f), 0);
      EXPECT_EQ(f.mSampleRate, 48000.0);
      EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
      // 9 is the float flag (1) plus the packed flag (8). The big-endian (2) and non-interleaved
      // (32) bits must be clear, because the loop copies whole stereo frames as they are.
      EXPECT_EQ(f.mFormatFlags, 9u);
      // Two channels of four bytes make 8 bytes a frame, and linear PCM has one frame per packet.
      // Loopback::kBytesPerFrame relies on the same figure.
      EXPECT_EQ(f.mBytesPerPacket, 8u);
      EXPECT_EQ(f.mFramesPerPacket, 1u);
      EXPECT_EQ(f.mBytesPerFrame, 8u);
      EXPECT_EQ(f.mChannelsPerFrame, 2u);
      EXPECT_EQ(f.mBitsPerChannel, 32u);
    }
    AudioStreamRangedDescription ranged[2]{};
    AudioObjectPropertyAddress a{kAudioStreamPropertyAvailableVirtualFormats,
                                 kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    ASSERT_EQ(s.t->GetPropertyData(s.ref, stream, 0, &a, 0, nullptr, sizeof ranged, &size, ranged),
              0);
    ASSERT_EQ(size, sizeof(AudioStreamRangedDescription));
    EXPECT_EQ(ranged[0].mSampleRateRange.mMinimum, 48000.0);
    EXPECT_EQ(ranged[0].mFormat.mBytesPerFrame, 8u);
  }
}

TEST_F(Bundle, OutputHasVolumeAtFullAndMuteOffInputHasNoControls) {
  EXPECT_EQ(s.u32(s.volume, kAudioObjectPropertyBaseClass), kAudioLevelControlClassID);
  EXPECT_EQ(s.u32(s.mute, kAudioObjectPropertyBaseClass), kAudioBooleanControlClassID);
  for (AudioObjectID c : {s.volume, s.mute}) {
    EXPECT_EQ(s.u32(c, kAudioControlPropertyScope), kAudioObjectPropertyScopeOutput);
    EXPECT_EQ(s.u32(c, kAudioControlPropertyElement), kAudioObjectPropertyElementMain);
    EXPECT_EQ(s.u32(c, kAudioObjectPropertyOwner), s.device);
  }
  // These are the starting values, so they hold only while nothing in this process has set the
  // controls yet. The changes made further down are not undone.
  EXPECT_EQ(s.f32(s.volume, kAudioLevelControlPropertyScalarValue), 1.0f);
  EXPECT_EQ(s.f32(s.volume, kAudioLevelControlPropertyDecibelValue), 0.0f);
  AudioValueRange range{};
  ASSERT_EQ(s.get(s.volume, kAudioLevelControlPropertyDecibelRange, range), 0);
  EXPECT_EQ(range.mMinimum, -96.0);
  EXPECT_EQ(range.mMaximum, 0.0);
  EXPECT_EQ(s.u32(s.mute, kAudioBooleanControlPropertyValue), 0u);
  // Only the stream is owned on the input side; a control there would appear as an extra ID.
  EXPECT_EQ(s.ids(s.device, kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeInput),
            std::vector<AudioObjectID>{s.input});

  // Others may change them; the server hears about it.
  EXPECT_EQ(s.set(s.volume, kAudioLevelControlPropertyDecibelValue, Float32(-48.0f)), 0);
  // -48 dB lies halfway along the -96 to 0 range: (-48 + 96) / 96 = 0.5.
  EXPECT_EQ(s.f32(s.volume, kAudioLevelControlPropertyScalarValue), 0.5f);
  EXPECT_EQ(s.set(s.mute, kAudioBooleanControlPropertyValue, UInt32(1)), 0);
  EXPECT_EQ(s.u32(s.mute, kAudioBooleanControlPropertyValue), 1u);
  // The counts add up over the whole process and are never reset, so a lower bound is all that can
  // be asked. Setting the decibel value has to announce the scalar one as well.
  EXPECT_GE(notificationsFor(kAudioLevelControlPropertyScalarValue), 1);
  EXPECT_GE(notificationsFor(kAudioBooleanControlPropertyValue), 1);
  // NaN fails every ordered comparison, so a plain range clamp could let it through; the driver
  // has to refuse it outright.
  EXPECT_EQ(s.set(s.volume, kAudioLevelControlPropertyScalarValue,
                  std::numeric_limits<Float32>::quiet_NaN()),
            kAudioHardwareIllegalOperationError);
}

TEST_F(Bundle, OnlyTheNominalRate48000IsAccepted) {
  Boolean settable = false;
  AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate,
                               kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  // The property reports itself settable even though a single value is accepted.
  ASSERT_EQ(s.t->IsPropertySettable(s.ref, s.device, 0, &a, &settable), 0);
  EXPECT_TRUE(settable);
  for (Float64 rate :
       {44100.0, 96000.0, 0.0, -48000.0, std::numeric_limits<Float64>::quiet_NaN()}) {
    EXPECT_EQ(s.set(s.device, kAudioDevicePropertyNominalSampleRate, rate),
              kAudioHardwareUnsupportedOperationError)
        << rate;
    // A refused rate must leave the old one in force, so it is read back after each attempt.
    EXPECT_EQ(s.f64(s.device, kAudioDevicePropertyNominalSampleRate), 48000.0);
  }
  EXPECT_EQ(s.set(s.device, kAudioDevicePropertyNominalSampleRate, 48000.0), 0);
  // A short buffer is refused, not read past.
  EXPECT_EQ(s.t->SetPropertyData(s.ref, s.device, 0, &a, 0, nullptr, 4, "abcd"),
            kAudioHardwareBadPropertySizeError);
}

TEST_F(Bundle, BadCallsGetAStatusNotACrash) {
  AudioObjectPropertyAddress name{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                  kAudioObjectPropertyElementMain};
  AudioObjectPropertyAddress unknown{kAudioFourCC('z', 'z', 'z', 'z'),
                                     kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  char small[2];
  EXPECT_FALSE(s.t->HasProperty(s.ref, 9999, 0, &name));
  EXPECT_FALSE(s.t->HasProperty(s.ref, s.device, 0, &unknown));
  EXPECT_FALSE(s.t->HasProperty(s.ref, s.device, 0, nullptr));
  EXPECT_EQ(s.t->GetPropertyData(s.ref, 9999, 0, &name, 0, nullptr, 8, &size, small),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(s.t->GetPropertyData(s.ref, s.device, 0, &unknown, 0, nullptr, 8, &size, small),
            kAudioHardwareUnknownPropertyError);
  // The name is returned as a CFStringRef, a pointer, which cannot fit in two bytes.
  EXPECT_EQ(s.t->GetPropertyData(s.ref, s.device, 0, &name, 0, nullptr, sizeof small, &size, small),
            kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(s.t->CreateDevice(s.ref, nullptr, nullptr, nullptr),
            kAudioHardwareUnsupportedOperationError);
  // The ID is valid but names a stream, and only a device can start IO.
  EXPECT_EQ(s.t->StartIO(s.ref, s.output, 1), kAudioHardwareBadObjectError);
  // This test never starts IO, so stopping and asking for a time stamp both have to report that
  // the device is not running.
  EXPECT_EQ(s.t->StopIO(s.ref, s.device, 1), kAudioHardwareNotRunningError);
  Float64 time;
  UInt64 host, seed;
  EXPECT_EQ(s.t->GetZeroTimeStamp(s.ref, s.device, 1, &time, &host, &seed),
            kAudioHardwareNotRunningError);
  Frames buffer(16);
  // A control's ID in place of a stream's: the operation has to check what kind of object it was
  // given.
  EXPECT_EQ(s.io(kAudioServerPlugInIOOperationWriteMix, s.volume, 0, buffer.data(), 8),
            kAudioHardwareBadStreamError);
  EXPECT_EQ(s.io(kAudioServerPlugInIOOperationWriteMix, s.output, 0, nullptr, 8),
            kAudioHardwareIllegalOperationError);
}

// ---- IO ----

TEST_F(Bundle, DoesTheMixedOutputAndInputOperationsOnly) {
  // The four operations marked true are the ones the cycle test below runs.
  struct {
    UInt32 op;
    bool yes;
  } table[] = {
      {kAudioServerPlugInIOOperationReadInput, true},
      {kAudioServerPlugInIOOperationProcessInput, true},
      {kAudioServerPlugInIOOperationProcessMix, true},
      {kAudioServerPlugInIOOperationWriteMix, true},
      {kAudioServerPlugInIOOperationMixOutput, false},
      {kAudioServerPlugInIOOperationProcessOutput, false},
      {kAudioServerPlugInIOOperationConvertInput, false},
      {kAudioServerPlugInIOOperationConvertMix, false},
      {kAudioServerPlugInIOOperationThread, false},
      {kAudioServerPlugInIOOperationCycle, false},
  };
  for (auto& row : table) {
    // willDo starts nonzero, so a row that expects false passes only if the call really writes a
    // zero.
    Boolean willDo = 7, inPlace = 7;
    ASSERT_EQ(s.t->WillDoIOOperation(s.ref, s.device, 1, row.op, &willDo, &inPlace), 0);
    EXPECT_EQ(willDo != 0, row.yes) << std::hex << row.op;
    EXPECT_TRUE(inPlace);
  }
}

TEST_F(Bundle, ACycleLoopsTheMixBackOnceAtTheSameSampleTime) {
  // Taken before IO starts, so the zero time stamp's host time can be bracketed between this
  // reading and a later one.
  const UInt64 before = AudioGetCurrentHostTime();
  start();
  EXPECT_EQ(s.u32(s.device, kAudioDevicePropertyDeviceIsRunning), 1u);
  // Starts at -1 so that the expected 0.0 has to come from the call.
  Float64 zero = -1;
  UInt64 host = 0, seed = 0;
  ASSERT_EQ(s.t->GetZeroTimeStamp(s.ref, s.device, 1, &zero, &host, &seed), 0);
  EXPECT_EQ(zero, 0.0);
  EXPECT_EQ(seed, 1u);
  EXPECT_GE(host, before);
  EXPECT_LE(host, AudioGetCurrentHostTime());

  EXPECT_TRUE(allZero(read(1000, 512))) << "nothing written yet";

  // Values a processing step would clamp or scale must come back exactly, signs and payloads too.
  Frames mix = pattern(512, 0.0f);
  // These six samples fill frames 0 to 2; the rest of the block keeps the ordinary pattern.
  mix[0] = 7.5f;
  mix[1] = -1e30f;
  mix[2] = -0.0f;
  mix[3] = std::numeric_limits<Float32>::denorm_min();
  mix[4] = std::numeric_limits<Float32>::infinity();
  UInt32 nan = 0x7FC01234;
  // Copies the bits in directly so that no floating-point operation gets a chance to alter the
  // NaN's payload.
  std::memcpy(&mix[5], &nan, sizeof nan);
  // Processing works in place, so it gets a copy and mix stays as the reference for both
  // comparisons.
  Frames processed = mix;
  ASSERT_EQ(s.io(kAudioServerPlugInIOOperationProcessMix, s.output, 1000, processed.data(), 512),
            0);
  EXPECT_TRUE(bitIdentical(processed, mix));
  ASSERT_EQ(write(1000, processed), 0);

  Frames got = read(1000, 512);
  // Input processing runs on the buffer just read, in the order a real cycle has, and must leave
  // it unchanged too.
  ASSERT_EQ(s.io(kAudioServerPlugInIOOperationProcessInput, s.input, 1000, got.data(), 512), 0);
  EXPECT_TRUE(bitIdentical(got, mix));
  EXPECT_TRUE(allZero(read(1000, 512))) << "delivered once";
  stop();
  EXPECT_EQ(s.u32(s.device, kAudioDevicePropertyDeviceIsRunning), 0u);
  // One notification for the start and one for the stop; earlier runs in the same process may have
  // added more.
  EXPECT_GE(notificationsFor(kAudioDevicePropertyDeviceIsRunning), 2);
}

TEST_F(Bundle, VolumeAndMuteDoNotTouchTheLoop) {
  start();
  // The rows try volume at zero alone, mute alone, both together, and a partial volume, so a
  // failure points to the control that leaked into the audio.
  struct {
    Float32 scalar;
    UInt32 muted;
  } table[] = {{0.0f, 0}, {1.0f, 1}, {0.0f, 1}, {0.3f, 0}};
  Float64 time = 0;
  for (auto& row : table) {
    ASSERT_EQ(s.set(s.volume, kAudioLevelControlPropertyScalarValue, row.scalar), 0);
    ASSERT_EQ(s.set(s.mute, kAudioBooleanControlPropertyValue, row.muted), 0);
    // The seeds come out as 0, 2, 1 and 0.3, so audio left over from another row cannot match.
    Frames mix = pattern(256, row.scalar + row.muted), buffer = mix;
    ASSERT_EQ(s.io(kAudioServerPlugInIOOperationProcessMix, s.output, time, buffer.data(), 256), 0);
    ASSERT_EQ(write(time, buffer), 0);
    EXPECT_TRUE(bitIdentical(read(time, 256), mix)) << row.scalar << " " << row.muted;
    // Moves on to slots that no earlier row has used.
    time += 256;
  }
  stop();
}

TEST_F(Bundle, SlotsWrapAt65536) {
  start();
  Frames mix = pattern(1024, 1.0f);
  // Slot 65,000 leaves 536 frames before the ring's end (65,536 - 65,000), so this write splits
  // into runs of 536 and 488.
  ASSERT_EQ(write(65000, mix), 0);
  // Frames 536.. landed in slots 0.., which is also where sample time 65,536 lives.
  Frames tail = read(kRing, 488);
  // Frame 536 begins at sample 1,072, hence the factor of two.
  EXPECT_TRUE(bitIdentical(tail, Frames(mix.begin() + 536 * 2, mix.end())));
  Frames head = read(65000, 536);
  EXPECT_TRUE(bitIdentical(head, Frames(mix.begin(), mix.begin() + 536 * 2)));
  // A single read across the ring's end finds both parts already cleared by the two reads above.
  EXPECT_TRUE(allZero(read(65000, 1024)));

  // Unread output is still there a lap later, and overwritten by the next lap's write.
  Frames a = pattern(64, 10.0f), b = pattern(64, 20.0f);
  ASSERT_EQ(write(300, a), 0);
  // 300 + 3 * 65,536 = 196,908, which is slot 300 again.
  EXPECT_TRUE(bitIdentical(read(300 + 3 * kRing, 64), a));
  // Written afresh because the read above emptied the slots; b then has unread audio to overwrite.
  ASSERT_EQ(write(300, a), 0);
  ASSERT_EQ(write(300 + kRing, b), 0);
  EXPECT_TRUE(bitIdentical(read(300, 64), b));
  // Both times share the same slots, so the read at 300 has already taken b.
  EXPECT_TRUE(allZero(read(300 + kRing, 64)));

  // Input times just after a start are negative; they keep their place on the ring.
  ASSERT_EQ(write(-512, a), 0);
  // -512 modulo 65,536 is 65,024, the same slot as the positive time 65,536 - 512.
  EXPECT_TRUE(bitIdentical(read(kRing - 512, 64), a));
  // Fractional times truncate toward zero.
  ASSERT_EQ(write(700.9, a), 0);
  EXPECT_TRUE(bitIdentical(read(700, 64), a));
  stop();
}

TEST_F(Bundle, ARestartForgetsTheLastRunButAnotherClientStartingDoesNot) {
  start();
  Frames mix = pattern(128, 5.0f);
  ASSERT_EQ(write(2048, mix), 0);
  // A second client joins while IO runs: no fresh start, the ring is kept.
  ASSERT_EQ(s.t->StartIO(s.ref, s.device, 2), 0);
  ASSERT_EQ(s.t->StopIO(s.ref, s.device, 2), 0);
  // Client 1 is still running when client 2 stops, so neither call begins a new run and the ring
  // is not cleared.
  EXPECT_TRUE(bitIdentical(read(2048, 128), mix));

  // The read just above emptied these slots, so the block is written again and left unread across
  // the restart.
  ASSERT_EQ(write(2048, mix), 0);
  stop();
  start();
  Float64 zero = -1;
  UInt64 host = 0, seed = 0;
  ASSERT_EQ(s.t->GetZeroTimeStamp(s.ref, s.device, 1, &zero, &host, &seed), 0);
  EXPECT_EQ(zero, 0.0);
  // Sample time 2048 falls on the same slots in the new run. If the start did not clear the ring,
  // the old block would come back here.
  EXPECT_TRUE(allZero(read(2048, 128)));
  stop();
}

}  // namespace
