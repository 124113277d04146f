/*
 * Tests UTF-8 repair and cuts by grapheme cluster, with the bytes spelled out as escapes so that
 * the encoding of the source plays no part.
 */
#include <string>

#include <gtest/gtest.h>

#include "foundation/text.h"

using foundation::prefixOfGraphemeClusters;
using foundation::repairedUtf8;

TEST(RepairedUtf8, ValidTextUnchanged) {
  // One sequence of each length, from one byte to four.
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(repairedUtf8(s), s);
  EXPECT_EQ(repairedUtf8(""), "");
}

TEST(RepairedUtf8, IllFormedSubpartsBecomeReplacementCharacters) {
  // One replacement for each maximal subpart: the cut-off E2 82 gives one, while C0 cannot lead a
  // sequence, so C0 AF gives two.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC3", R},
      {"\xE2\x82", R},
      {"\xE2\x82x", R + "x"},
      {"\xC0\xAF", R + R},
      {"\xED\xA0\x80", R + R + R},  // a surrogate is not UTF-8
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\x80\x80", R + R},
      {"\xF0\x9F\x98", R},
  };
  for (const Case& c : cases) EXPECT_EQ(repairedUtf8(c.in), c.out) << c.in;
}

TEST(GraphemeClusters, CutsByUserPerceivedCharacters) {
  EXPECT_EQ(prefixOfGraphemeClusters("abc", 5), "abc");
  EXPECT_EQ(prefixOfGraphemeClusters("abcdef", 3), "abc");
  // e + combining acute is one cluster; a family emoji joined by ZWJ is one cluster.
  std::string e = "e\xCC\x81";
  std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  EXPECT_EQ(prefixOfGraphemeClusters(e + e + e, 2), e + e);
  EXPECT_EQ(prefixOfGraphemeClusters(family + "x" + family, 2), family + "x");
  EXPECT_EQ(prefixOfGraphemeClusters("\r\nab", 1), "\r\n");
  std::string many;
  // 3001 clusters of three bytes make 9003 bytes; the cut leaves 9000.
  for (int i = 0; i < 3001; ++i) many += e;
  EXPECT_EQ(prefixOfGraphemeClusters(many, 3000).size(), 3000 * e.size());
}
