/*
 * Wraps one RE2 object, compiled in the constructor and reused by every search.
 */
#include "foundation/regular_expression.h"

#include <re2/re2.h>

namespace foundation {

RegularExpression::RegularExpression(std::string_view pattern, unsigned options) {
  RE2::Options o;
  o.set_case_sensitive(!(options & caseInsensitive));
  o.set_log_errors(false);  // a tool's standard error carries nothing in normal operation
  re_ = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
}

// Defined here because the header only forward-declares RE2, and unique_ptr needs the complete
// type to delete it.
RegularExpression::~RegularExpression() = default;

bool RegularExpression::ok() const { return re_->ok(); }

std::optional<std::string_view> RegularExpression::firstMatchInString(std::string_view text) const {
  if (!re_->ok()) return std::nullopt;
  re2::StringPiece match;
  // One submatch is requested, which is group 0, the whole match.
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                  &match, 1))
    return std::nullopt;
  return std::string_view(match.data(), match.size());
}

}  // namespace foundation
