// Text as people see it: UTF-8 repaired for display, and cuts by user-perceived characters
// (extended grapheme clusters, ICU) rather than by bytes or UTF-16 units.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace foundation {

// Valid UTF-8 is returned unchanged; every maximal ill-formed subsequence becomes U+FFFD.
std::string repairedUtf8(std::string_view bytes);

// The longest prefix of utf8 holding at most count extended grapheme clusters; the whole text
// when it has no more than that. utf8 must be valid UTF-8.
std::string_view prefixOfGraphemeClusters(std::string_view utf8, size_t count);

}  // namespace foundation
