/*
 * Implements reference-counted UUID and string objects whose handles are plain pointers to a
 * common header. Functions that take a handle first pass it through asBase, asUUID or asString,
 * which turn a null, unmarked or wrongly typed one into null, and then give a neutral answer such
 * as 0, false or null. newUUID and newString build objects with a count of 1, and CFRelease calls
 * the destroy routine stored in the header when the last reference goes. Contents stay fixed once
 * an object is handed out, so only the count and the table of constant UUIDs need synchronising.
 */
#include "plugin/CoreFoundation.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// The layout below is shared by every copy of this file linked into one process (the host's and
// each driver's), which is why it is plain data with fixed type numbers.
namespace {

constexpr UInt32 kMagic = 0x43466f62;  // 'CFob'
constexpr CFTypeID kUUIDType = 1;
constexpr CFTypeID kStringType = 2;

// Must stay the first member of UUID and String: the casts between a handle, a Base and the full
// object rely on all three sharing one address.
struct Base {
  UInt32 magic;
  CFTypeID type;
  std::atomic<CFIndex> refs;
  bool constant;
  void (*destroy)(Base*);
};

struct UUID {
  Base base;
  CFUUIDBytes bytes;
};

struct String {
  Base base;
  CFIndex size;  // bytes of UTF-8, without the terminating zero
  char* text;    // points just past this header, inside the same allocation
  bool direct;   // CFStringGetCStringPtr may hand out text
};

// Reads the mark through the pointer, so a non-null handle must point at readable memory; the
// check only sorts out objects of another kind.
Base* asBase(CFTypeRef cf) {
  auto* b = static_cast<Base*>(const_cast<void*>(cf));
  return (b && b->magic == kMagic) ? b : nullptr;
}

const UUID* asUUID(CFTypeRef cf) {
  Base* b = asBase(cf);
  return (b && b->type == kUUIDType) ? reinterpret_cast<const UUID*>(b) : nullptr;
}

const String* asString(CFTypeRef cf) {
  Base* b = asBase(cf);
  return (b && b->type == kStringType) ? reinterpret_cast<const String*>(b) : nullptr;
}

// Pairs with the new in newUUID, as destroyString pairs with malloc in newString; the two routines
// are not interchangeable.
void destroyUUID(Base* b) { delete reinterpret_cast<UUID*>(b); }

void destroyString(Base* b) {
  auto* s = reinterpret_cast<String*>(b);
  s->base.magic = 0;
  std::free(s);
}

UUID* newUUID(const CFUUIDBytes& bytes, bool constant) {
  auto* u = new (std::nothrow) UUID;
  if (!u) return nullptr;
  u->base.magic = kMagic;
  u->base.type = kUUIDType;
  // Relaxed is enough, since no other thread can see the object yet.
  u->base.refs.store(1, std::memory_order_relaxed);
  u->base.constant = constant;
  u->base.destroy = destroyUUID;
  u->bytes = bytes;
  return u;
}

CFStringRef newString(const char* text, size_t size) {
  // Header, text and terminating zero share one block, so a 36-byte text takes sizeof(String) + 37
  // bytes and a single free releases everything.
  void* block = std::malloc(sizeof(String) + size + 1);
  if (!block) return nullptr;
  auto* s = static_cast<String*>(block);
  s->base.magic = kMagic;
  s->base.type = kStringType;
  // malloc returns raw memory, so the atomic has to be constructed in place before anything counts
  // with it.
  new (&s->base.refs) std::atomic<CFIndex>(1);
  s->base.constant = false;
  s->base.destroy = destroyString;
  s->size = static_cast<CFIndex>(size);
  s->text = static_cast<char*>(block) + sizeof(String);
  std::memcpy(s->text, text, size);
  s->text[size] = '\0';
  s->direct = true;
  return reinterpret_cast<CFStringRef>(s);
}

// Shifts bind tighter than the ors here. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9;
// U+1F3A7 takes the last branch and gives F0 9F 8E A7.
void appendUTF8(std::string& out, UInt32 c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

CFTypeRef CFRetain(CFTypeRef cf) {
  Base* b = asBase(cf);
  // The caller already holds a reference, so the increment needs no ordering with other memory.
  if (b && !b->constant) b->refs.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  Base* b = asBase(cf);
  if (!b || b->constant) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes every other thread's earlier use of the object finish before it is
  // destroyed.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) b->destroy(b);
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  Base* b = asBase(cf);
  if (!b) return 0;
  return b->constant ? 1 : b->refs.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
  Base* b = asBase(cf);
  return b ? b->type : 0;
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  // Comes before the pointer comparison so that two nulls count as unequal.
  if (!asBase(a) || !asBase(b)) return false;
  if (a == b) return true;
  if (const UUID* ua = asUUID(a)) {
    const UUID* ub = asUUID(b);
    return ub && std::memcmp(&ua->bytes, &ub->bytes, sizeof(CFUUIDBytes)) == 0;
  }
  if (const String* sa = asString(a)) {
    const String* sb = asString(b);
    // Sizes are compared first, which keeps memcmp inside both texts.
    return sb && sa->size == sb->size && std::memcmp(sa->text, sb->text, sa->size) == 0;
  }
  return false;
}

CFTypeID CFUUIDGetTypeID(void) { return kUUIDType; }

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  return reinterpret_cast<CFUUIDRef>(newUUID(bytes, false));
}

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef alloc, CFStringRef uuidString) {
  const String* s = asString(uuidString);
  // The exact length keeps the reads of text[i + 1] below in range and fixes the digit count at
  // 32, which fills out exactly.
  if (!s || s->size != 36) return nullptr;
  UInt8 out[16];
  int n = 0;
  for (CFIndex i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s->text[i] != '-') return nullptr;
      ++i;
      continue;
    }
    // Two digits make one byte: "3a" gives 3 << 4 | 10, which is 0x3A. hexValue returns -1 for
    // anything that is not a hex digit, a misplaced dash included.
    int hi = hexValue(s->text[i]), lo = hexValue(s->text[i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    out[n++] = static_cast<UInt8>(hi << 4 | lo);
    i += 2;
  }
  CFUUIDBytes bytes;
  std::memcpy(&bytes, out, sizeof bytes);
  return CFUUIDCreateFromUUIDBytes(alloc, bytes);
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  const UUID* u = asUUID(uuid);
  if (!u) return nullptr;
  const auto* b = reinterpret_cast<const UInt8*>(&u->bytes);
  static const char hex[] = "0123456789ABCDEF";
  // 32 digits and 4 dashes fill 36 places. The text is not terminated here because newString gets
  // the length and adds its own zero.
  char text[37];
  int pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[pos++] = '-';
    text[pos++] = hex[b[i] >> 4];
    text[pos++] = hex[b[i] & 15];
  }
  return newString(text, 36);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  const UUID* u = asUUID(uuid);
  CFUUIDBytes none{};
  return u ? u->bytes : none;
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3,
                                         UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9,
                                         UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14,
                                         UInt8 b15) {
  // Interned forever: callers compare and pass these around without retaining them.
  static std::mutex lock;
  // Allocated and never deleted, so no static destructor removes the table while code running at
  // exit may still call in.
  static auto* table = new std::vector<UUID*>;
  CFUUIDBytes bytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  // Held over both the search and the insertion; otherwise two threads asking first for the same
  // bytes could each add an object.
  std::lock_guard<std::mutex> hold(lock);
  for (UUID* u : *table)
    if (std::memcmp(&u->bytes, &bytes, sizeof bytes) == 0) return reinterpret_cast<CFUUIDRef>(u);
  UUID* u = newUUID(bytes, true);
  if (!u) return nullptr;
  table->push_back(u);
  return reinterpret_cast<CFUUIDRef>(u);
}

CFTypeID CFStringGetTypeID(void) { return kStringType; }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (!cStr || encoding != kCFStringEncodingUTF8) return nullptr;
  // The bytes are copied as they come, without checking that they form valid UTF-8.
  return newString(cStr, std::strlen(cStr));
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars) {
  if (!chars && numChars > 0) return nullptr;
  std::string text;
  for (CFIndex i = 0; i < numChars; ++i) {
    UInt32 c = chars[i];
    const bool high = c >= 0xD800 && c < 0xDC00;
    if (high && i + 1 < numChars && chars[i + 1] >= 0xDC00 && chars[i + 1] < 0xE000) {
      // Joins a pair and steps over its second half: D83C DFA7 gives 0x10000 + 0xF000 + 0x3A7,
      // which is 0x1F3A7.
      c = 0x10000 + ((c - 0xD800) << 10) + (chars[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    appendUTF8(text, c);
  }
  CFStringRef made = newString(text.data(), text.size());
  // newString marks every string as direct, so the flag is cleared before the caller can see the
  // object.
  if (made) reinterpret_cast<String*>(const_cast<__CFString*>(made))->direct = false;
  return made;
}

Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  const String* s = asString(str);
  if (!buffer || bufferSize <= 0) return false;
  // Emptied before the remaining checks, so each failure after this point leaves a valid empty
  // string.
  buffer[0] = '\0';
  if (!s || encoding != kCFStringEncodingUTF8 || s->size + 1 > bufferSize) return false;
  // Copies by stored size, not up to the first zero, because a string made from UTF-16 units may
  // contain zeros.
  std::memcpy(buffer, s->text, static_cast<size_t>(s->size) + 1);
  return true;
}

const char* CFStringGetCStringPtr(CFStringRef str, CFStringEncoding encoding) {
  const String* s = asString(str);
  return (s && s->direct && encoding == kCFStringEncodingUTF8) ? s->text : nullptr;
}

CFIndex CFStringGetLength(CFStringRef str) {
  const String* s = asString(str);
  if (!s) return 0;
  CFIndex units = 0;
  for (CFIndex i = 0; i < s->size; ++i) {
    auto c = static_cast<unsigned char>(s->text[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;      // four-byte sequences are surrogate pairs in UTF-16
  }
  return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  // Three bytes per unit is the worst case, as a surrogate pair needs four bytes for two units.
  // The terminating zero is not included, so a buffer needs one byte more.
  return encoding == kCFStringEncodingUTF8 ? length * 3 : 0;
}

}  // extern "C"
