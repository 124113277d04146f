#include "foundation/text.h"

#include <memory>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace foundation {
namespace {

// Length of the well-formed UTF-8 sequence at i, or 0 when the bytes there are ill-formed; then
// *bad holds the length of the maximal ill-formed subpart to replace by one U+FFFD.
size_t wellFormed(std::string_view s, size_t i, size_t* bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char t = b(i + k);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
    *bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string repairedUtf8(std::string_view bytes) {
  // Most text is ASCII: nothing to look at byte by byte.
  size_t ascii = 0;
  while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
  if (ascii == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  out.append(bytes.data(), ascii);
  size_t i = ascii;
  while (i < bytes.size()) {
    size_t bad;
    size_t n = wellFormed(bytes, i, &bad);
    if (n) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      // bad counts the lead byte and the continuation bytes that were still acceptable.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::string_view prefixOfGraphemeClusters(std::string_view utf8, size_t count) {
  // Every cluster takes at least one byte, so short text cannot hold more clusters than asked for.
  if (utf8.size() <= count) return utf8;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> text(
      utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status),
      utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), ubrk_close);
  if (U_FAILURE(status)) return utf8;
  ubrk_setUText(it.get(), text.get(), &status);
  if (U_FAILURE(status)) return utf8;
  int32_t end = 0;
  for (size_t n = 0; n < count; ++n) {
    int32_t next = ubrk_next(it.get());
    if (next == UBRK_DONE) return utf8;
    end = next;
  }
  return utf8.substr(0, static_cast<size_t>(end));
}

}  // namespace foundation
