// Values several dunmere tests read dates and links with, made once per test program.
#pragma once
#include "dunmere.h"
#include "foundation/iso8601.h"
#include "foundation/regular_expression.h"

namespace dunmere::testing {

inline const foundation::ISO8601DateFormatter iso;
inline const foundation::RegularExpression linkRe{LINK_PATTERN,
                                                  foundation::RegularExpression::caseInsensitive};

}  // namespace dunmere::testing
