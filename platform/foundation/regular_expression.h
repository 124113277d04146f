// Regular expressions whose search time is linear in the text (RE2), for patterns that run over
// outside input: a backtracking engine can take quadratic or worse time on hostile text.
#pragma once
#include <memory>
#include <optional>
#include <string_view>

namespace re2 {
class RE2;
}

namespace foundation {

class RegularExpression {
 public:
  static constexpr unsigned caseInsensitive = 1;

  // The pattern is RE2 syntax over UTF-8 text. ok() tells whether it compiled.
  RegularExpression(std::string_view pattern, unsigned options);
  ~RegularExpression();
  RegularExpression(const RegularExpression&) = delete;
  RegularExpression& operator=(const RegularExpression&) = delete;

  bool ok() const;

  // The leftmost match in the whole text, as a view into text; nothing when there is none or the
  // pattern did not compile.
  std::optional<std::string_view> firstMatchInString(std::string_view text) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace foundation
