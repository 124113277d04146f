/*
 * Tests the pattern search: where a match lies, letter case, bad patterns, and time on long input.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "foundation/regular_expression.h"

using foundation::RegularExpression;

TEST(RegularExpression, LeftmostMatchAsViewIntoText) {
  RegularExpression re("b+c", RegularExpression::caseInsensitive);
  ASSERT_TRUE(re.ok());
  std::string text = "aBbc bc";
  auto m = re.firstMatchInString(text);
  ASSERT_TRUE(m);
  // The match starts at index 1, where b+ takes both letters; the later bc is not reported.
  EXPECT_EQ(*m, "Bbc");
  // The view points into text itself, so text has to outlive it.
  EXPECT_EQ(m->data(), text.data() + 1);
  EXPECT_FALSE(re.firstMatchInString("xyz"));
}

TEST(RegularExpression, CaseSensitiveUnlessAsked) {
  RegularExpression re("abc", 0);
  EXPECT_FALSE(re.firstMatchInString("ABC"));
  EXPECT_TRUE(re.firstMatchInString("xabc"));
}

TEST(RegularExpression, BadPatternMatchesNothing) {
  RegularExpression re("(", 0);
  EXPECT_FALSE(re.ok());
  EXPECT_FALSE(re.firstMatchInString("("));
}

TEST(RegularExpression, LongRunWithoutMatchIsLinear) {
  RegularExpression re("https?://[^\\s<>\"]*(?:zoom\\.us)[^\\s<>\"]*",
                       RegularExpression::caseInsensitive);
  std::string text = "https://";
  // 4 MiB without zoom.us: an engine that rescans the run from each position would need far more
  // than the bound.
  text.append(4 << 20, 'a');
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(re.firstMatchInString(text));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}
