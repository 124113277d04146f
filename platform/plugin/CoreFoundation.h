/* The few CoreFoundation types the audio server plug-in interface passes across its C boundary:
 * reference-counted UUIDs and strings, plus opaque names for the types we never look inside.
 *
 * Every object carries its own reference count and its own destroy routine, so an object made in
 * the host and released in a driver (or the other way round) is freed by the code that made it,
 * even when each side links its own copy of these functions. Counts are atomic: retain and release
 * are safe from any thread. Constant UUIDs are interned for the life of the process and ignore
 * retain and release. Strings hold UTF-8. */
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef int8_t SInt8;
typedef int16_t SInt16;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef unsigned char Boolean;
typedef SInt32 OSStatus;
typedef UInt32 FourCharCode;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef UInt32 CFStringEncoding;
typedef UInt16 UniChar;

typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFUUID* CFUUIDRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFURL* CFURLRef;
typedef CFTypeRef CFPropertyListRef;

#define kCFAllocatorDefault ((CFAllocatorRef)0)
#define kCFAllocatorSystemDefault ((CFAllocatorRef)0)

enum { kCFStringEncodingUTF8 = 0x08000100 };

typedef struct CFUUIDBytes {
  UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;

/* The plug-in factory's COM-like conventions. */
typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
typedef CFUUIDBytes REFIID;

#define S_OK ((HRESULT)0x00000000)
#define E_NOTIMPL ((HRESULT)0x80000001)
#define E_OUTOFMEMORY ((HRESULT)0x80000002)
#define E_INVALIDARG ((HRESULT)0x80000003)
#define E_NOINTERFACE ((HRESULT)0x80000004)
#define E_POINTER ((HRESULT)0x80000005)
#define E_FAIL ((HRESULT)0x80000008)

/* Generic object operations. CFRelease and CFRetain accept null and do nothing with it.
 * CFEqual compares by value: UUIDs by their 16 bytes, strings by their UTF-8 bytes; objects of
 * different types, and null with anything, are unequal. */
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);

/* UUIDs. */
CFTypeID CFUUIDGetTypeID(void);
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes);
/* Accepts "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in either case; anything else gives null. */
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef alloc, CFStringRef uuidString);
CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);
/* The same object for the same bytes, for the life of the process; never released. */
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 byte0, UInt8 byte1,
                                         UInt8 byte2, UInt8 byte3, UInt8 byte4, UInt8 byte5,
                                         UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9,
                                         UInt8 byte10, UInt8 byte11, UInt8 byte12, UInt8 byte13,
                                         UInt8 byte14, UInt8 byte15);

/* Strings. Only UTF-8 is supported; other encodings give null or false. */
CFTypeID CFStringGetTypeID(void);
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding);
/* From UTF-16 code units; a lone surrogate becomes U+FFFD. Such a string is kept, as far as
 * callers can tell, in UTF-16: CFStringGetCStringPtr gives null for it, as the platform's often
 * does, and only CFStringGetCString hands out its text. */
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar* chars,
                                         CFIndex numChars);
/* Copies the text and a terminating zero; false (and an empty buffer) if it does not fit. */
Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
/* The text itself, valid while the string lives; null when the string keeps no UTF-8 text of
 * its own (see CFStringCreateWithCharacters). */
const char* CFStringGetCStringPtr(CFStringRef str, CFStringEncoding encoding);
/* Length in UTF-16 code units, as the platform counts it. */
CFIndex CFStringGetLength(CFStringRef str);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);

#ifdef __cplusplus
}
#endif
