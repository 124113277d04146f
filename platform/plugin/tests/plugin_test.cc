/*
 * Checks the object functions, the constants and the PCM format helper through their public
 * interface. The UUID and string tests build objects, compare them by value and by pointer, and
 * release what they created, while constant UUIDs are left alone. The later tests compare
 * constants with their numeric values and run a table of sample shapes through FillOutASBDForLPCM.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "plugin/AudioServerPlugIn.h"

TEST(CFUUID, EqualityIsByValueAndConstantsAreInterned) {
  CFUUIDRef type = kAudioServerPlugInTypeUUID;
  EXPECT_EQ(type, kAudioServerPlugInTypeUUID);

  CFStringRef text = CFStringCreateWithCString(nullptr, "443abab8-e7b3-491a-b985-beb9187030db",
                                               kCFStringEncodingUTF8);
  CFUUIDRef parsed = CFUUIDCreateFromString(nullptr, text);
  ASSERT_NE(parsed, nullptr);
  // Parsing makes a fresh object, so its pointer differs from the constant's although CFEqual
  // finds the same bytes.
  EXPECT_NE(parsed, type);
  EXPECT_TRUE(CFEqual(parsed, type));
  EXPECT_FALSE(CFEqual(parsed, kAudioServerPlugInDriverInterfaceUUID));
  // The string spells the same UUID, yet objects of different types never compare equal.
  EXPECT_FALSE(CFEqual(parsed, text));
  EXPECT_FALSE(CFEqual(parsed, nullptr));

  // The input was lower case, so this also shows that printing gives upper-case digits.
  CFStringRef printed = CFUUIDCreateString(nullptr, parsed);
  EXPECT_STREQ(CFStringGetCStringPtr(printed, kCFStringEncodingUTF8),
               "443ABAB8-E7B3-491A-B985-BEB9187030DB");
  CFUUIDRef copy = CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDGetUUIDBytes(type));
  EXPECT_TRUE(CFEqual(copy, parsed));
  CFRelease(copy);
  CFRelease(printed);
  CFRelease(parsed);
  CFRelease(text);
}

TEST(CFUUID, MalformedStringsGiveNull) {
  // In order: empty, 32 digits without dashes, a last digit outside the hex range, one character
  // too many, and a plus sign where the first dash belongs. The first, second and fourth fail on
  // length alone.
  for (const char* bad :
       {"", "443ABAB8E7B3491AB985BEB9187030DB", "443ABAB8-E7B3-491A-B985-BEB9187030DG",
        "443ABAB8-E7B3-491A-B985-BEB9187030DB0", "443ABAB8+E7B3-491A-B985-BEB9187030DB"}) {
    CFStringRef s = CFStringCreateWithCString(nullptr, bad, kCFStringEncodingUTF8);
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, s), nullptr) << bad;
    CFRelease(s);
  }
}

TEST(CFString, CountsCopiesAndCompares) {
  CFStringRef a =
      CFStringCreateWithCString(nullptr, "Quorvane \xF0\x9F\x8E\xA7", kCFStringEncodingUTF8);
  CFStringRef b =
      CFStringCreateWithCString(nullptr, "Quorvane \xF0\x9F\x8E\xA7", kCFStringEncodingUTF8);
  EXPECT_TRUE(CFEqual(a, b));
  EXPECT_EQ(CFStringGetLength(a), 11);  // the emoji is a surrogate pair

  // The text needs 13 bytes and a zero, so it cannot fit in 5; the buffer must come back empty,
  // not cut short.
  char small[5];
  EXPECT_FALSE(CFStringGetCString(a, small, sizeof small, kCFStringEncodingUTF8));
  EXPECT_STREQ(small, "");
  char big[64];
  EXPECT_TRUE(CFStringGetCString(a, big, sizeof big, kCFStringEncodingUTF8));
  // Nine one-byte characters and a four-byte emoji make 13 bytes, against 11 UTF-16 units.
  EXPECT_EQ(std::strlen(big), 13u);

  EXPECT_EQ(CFRetain(a), a);
  EXPECT_EQ(CFGetRetainCount(a), 2);
  CFRelease(a);
  EXPECT_EQ(CFGetRetainCount(a), 1);
  CFRelease(a);
  CFRelease(b);
  CFRelease(nullptr);
}

TEST(Constants, FourCharCodesHaveThePlatformValues) {
  // Each byte is one ASCII letter: 75 6E 6F 70 spells "unop".
  EXPECT_EQ(kAudioHardwareUnsupportedOperationError, 0x756E6F70);
  EXPECT_EQ(kAudioObjectPropertyScopeGlobal, 0x676C6F62u);
  EXPECT_EQ(kAudioServerPlugInIOOperationWriteMix, 0x72697465u);
  EXPECT_EQ(kAudioFormatFlagsNativeFloatPacked, 9u);
}

TEST(CFString, FromUTF16HasNoDirectPointerButCopiesOut) {
  // The D83C DFA7 pair must become one character, while D800 is followed by '!' and so has no
  // partner.
  const UniChar units[] = {'h', 0x00E9, ' ', 0xD83C, 0xDFA7, ' ', 0xD800, '!'};  // lone surrogate
  CFStringRef s = CFStringCreateWithCharacters(nullptr, units, 8);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CFStringGetCStringPtr(s, kCFStringEncodingUTF8), nullptr);
  char text[32];
  ASSERT_TRUE(CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8));
  // The pair comes out as F0 9F 8E A7 and the lone surrogate as EF BF BD, with the '!' after it
  // kept.
  EXPECT_STREQ(text, "h\xC3\xA9 \xF0\x9F\x8E\xA7 \xEF\xBF\xBD!");
  CFStringRef same = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
  // Equality looks only at the text, so the missing direct pointer makes no difference.
  EXPECT_TRUE(CFEqual(s, same));
  CFRelease(same);
  CFRelease(s);
}

TEST(Formats, LinearPCMIsFilledOutFromItsShape) {
  struct Case {
    UInt32 channels, valid, total;
    bool isFloat, bigEndian, nonInterleaved;
    AudioFormatFlags flags;
    UInt32 bytesPerFrame;
  };
  // Interleaved frames hold all channels, so 2 channels of 32 bits take 8 bytes; non-interleaved
  // ones count a single channel, hence 4. With 24 valid bits in 32 the sample is aligned high
  // instead of packed.
  const Case cases[] = {
      {2, 32, 32, true, false, false, kAudioFormatFlagsNativeFloatPacked, 8},
      {1, 32, 32, true, false, false, kAudioFormatFlagsNativeFloatPacked, 4},
      {2, 16, 16, false, true, false,
       kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsPacked, 4},
      {2, 24, 32, false, false, false,
       kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsAlignedHigh, 8},
      {2, 32, 32, true, false, true,
       kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved, 4},
  };
  for (const Case& c : cases) {
    AudioStreamBasicDescription f{};
    // A non-zero marker, to show that the helper leaves the reserved field untouched.
    f.mReserved = 7;
    FillOutASBDForLPCM(f, 48000.0, c.channels, c.valid, c.total, c.isFloat, c.bigEndian,
                       c.nonInterleaved);
    EXPECT_EQ(f.mSampleRate, 48000.0);
    EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(f.mFormatFlags, c.flags);
    EXPECT_EQ(f.mBytesPerFrame, c.bytesPerFrame);
    EXPECT_EQ(f.mBytesPerPacket, c.bytesPerFrame);
    EXPECT_EQ(f.mFramesPerPacket, 1u);
    EXPECT_EQ(f.mChannelsPerFrame, c.channels);
    EXPECT_EQ(f.mBitsPerChannel, c.valid);
    EXPECT_EQ(f.mReserved, 7u);
  }
}
