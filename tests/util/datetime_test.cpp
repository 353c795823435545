/*
 * Checks util/datetime's day-count time values: formatting pictures, the zero point, second and
 * millisecond differences, and Now against the local clock.
 */
#include "util/datetime.h"

#include <gtest/gtest.h>

TEST(DateTime, FormatsEveryPicture) {
  TDateTime t = EncodeDateTime(2024, 3, 5, 22, 7, 9);
  EXPECT_EQ(FormatDateTime("yyyymmddhhnnss", t), "20240305220709");
  EXPECT_EQ(FormatDateTime("yyyy.mm.dd hh:nn:ss", t), "2024.03.05 22:07:09");
  EXPECT_EQ(FormatDateTime("dd.mm.yyyy hh:nn:ss", t), "05.03.2024 22:07:09");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", EncodeDateTime(1999, 12, 31, 0, 0, 0)), "1999-12-31 00:00:00");
}

TEST(DateTime, EpochIsThirtiethOfDecember1899) {
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30, 0, 0, 0), 0.0);
  // One day after the zero point plus half a day for noon gives 1.5.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 31, 12, 0, 0), 1.5);
}

TEST(DateTime, DurationDropsTheFractionWhateverTheOrder) {
  TDateTime a = EncodeDateTime(2024, 1, 1, 10, 0, 0);
  TDateTime b = EncodeDateTime(2024, 1, 1, 10, 0, 59, 900);
  // 59.9 seconds truncates to 59 in both orders.
  EXPECT_EQ(SecondsBetween(a, b), 59);
  EXPECT_EQ(SecondsBetween(b, a), 59);
  EXPECT_EQ(MilliSecondsBetween(a, b), 59900);
}

TEST(DateTime, NowIsLocalTime) {
  time_t t = time(nullptr);
  struct tm local {};
  localtime_r(&t, &local);
  TDateTime expected = EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                      local.tm_min, local.tm_sec);
  // The tolerance is two seconds expressed as a fraction of a day.
  EXPECT_NEAR(Now(), expected, 2.0 / 86400.0);
}
