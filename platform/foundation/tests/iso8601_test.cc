/*
 * Pins down the date formatter in both directions: which texts it accepts, the seconds since 1970
 * they stand for, and the text written for a given moment. A refused text shows as an empty
 * result.
 */
#include <gtest/gtest.h>

#include "foundation/iso8601.h"

using foundation::ISO8601DateFormatter;

TEST(ISO8601, InternetDateTimeReadsOnlyTimesWithoutFraction) {
  ISO8601DateFormatter iso;
  EXPECT_EQ(iso.dateFromString("1970-01-01T00:00:00Z"), 0.0);
  // 09:30:15 at +02:00 is 07:30:15 UTC; at -05:30 it is 15:00:15 UTC, 27000 seconds later.
  EXPECT_EQ(iso.dateFromString("2024-03-10T09:30:15+02:00"), 1710055815.0);
  EXPECT_EQ(iso.dateFromString("2024-03-10T09:30:15-05:30"), 1710082815.0);
  // Near misses: a part missing, a wrong separator or letter case, a field out of range, or
  // characters too many.
  const char* refused[] = {"",
                           "2024-03-10",
                           "2024-03-10T09:30Z",
                           "2024-03-10T09:30:15",
                           "2024-03-10 09:30:15Z",
                           "2024-03-10T09:30:15.5Z",
                           "2024-03-10T09:30:15+0200",
                           "2024-03-10T09:30:15+02",
                           "2024-02-30T09:30:15Z",
                           "2024-13-01T00:00:00Z",
                           "2024-03-10T24:00:00Z",
                           "2024-03-10T09:60:00Z",
                           "2024-03-10T09:30:60Z",
                           "2024-03-10T09:30:15Zx",
                           "2024-03-10t09:30:15Z",
                           "+2024-03-10T09:30:15Z",
                           "2024-03-10T09:30:15+24:00",
                           "2024-3-10T09:30:15Z"};
  for (const char* text : refused) EXPECT_FALSE(iso.dateFromString(text)) << text;
  // 2024 has a 29 February and 2023 has not, so the day is checked against the month of that very
  // year.
  EXPECT_TRUE(iso.dateFromString("2024-02-29T00:00:00Z"));
  EXPECT_FALSE(iso.dateFromString("2023-02-29T00:00:00Z"));
}

TEST(ISO8601, FractionalParserNeedsAFraction) {
  ISO8601DateFormatter f(ISO8601DateFormatter::withInternetDateTime |
                         ISO8601DateFormatter::withFractionalSeconds);
  // The writing test below passes this same number straight to the constructor.
  EXPECT_EQ(f.formatOptions(), 3955u);
  EXPECT_FALSE(f.dateFromString("2024-03-10T09:30:15Z"));
  EXPECT_FALSE(f.dateFromString("2024-03-10T09:30:15.Z"));
  EXPECT_DOUBLE_EQ(*f.dateFromString("1970-01-01T00:00:01.250Z"), 1.25);
  EXPECT_DOUBLE_EQ(*f.dateFromString("1970-01-01T02:00:01.5+02:00"), 1.5);
}

TEST(ISO8601, WritesUtcWithoutFractionRoundedDown) {
  ISO8601DateFormatter iso;
  EXPECT_EQ(iso.stringFromDate(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso.stringFromDate(1710055815.999), "2024-03-10T07:30:15Z");
  // Rounding is down, not towards zero: -0.5 belongs to the second that starts at -1.
  EXPECT_EQ(iso.stringFromDate(-0.5), "1969-12-31T23:59:59Z");
  EXPECT_EQ(iso.stringFromDate(951782400), "2000-02-29T00:00:00Z");
  ISO8601DateFormatter f(3955);
  EXPECT_EQ(f.stringFromDate(1.25), "1970-01-01T00:00:01.250Z");
  // The first and last moments of the years written with four digits, and the years either side.
  struct Case {
    double date;
    const char* text;
  };
  // Four places are a minimum and the minus sign takes one of them, so the year before 0000 is
  // -001, while 10000 takes five.
  const Case edges[] = {{-62167219200, "0000-01-01T00:00:00Z"},
                        {-62167219201, "-001-12-31T23:59:59Z"},
                        {253402300799, "9999-12-31T23:59:59Z"},
                        {253402300800, "10000-01-01T00:00:00Z"}};
  for (const Case& c : edges) EXPECT_EQ(iso.stringFromDate(c.date), c.text) << c.date;
}
