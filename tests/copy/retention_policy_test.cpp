// Which copies a retention policy keeps, over simulated nights, weeks, months and years.

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "copy/generations.h"
#include "copy/retention_policy.h"

namespace {
// tm_isdst = -1 lets mktime decide whether daylight saving applies. mktime also rolls over
// out-of-range fields, so day 32 of January becomes 1 February.
time_t Local(int Year, int Month, int Day, int Hour = 2) {
  tm t{};
  t.tm_year = Year - 1900;
  t.tm_mon = Month - 1;
  t.tm_mday = Day;
  t.tm_hour = Hour;
  t.tm_isdst = -1;
  return mktime(&t);
}

// One copy per night at 02:00 from From for Nights nights (and a second one at 14:00 when Twice).
std::vector<time_t> Nights(time_t From, int Count, bool Twice = false) {
  std::vector<time_t> times;
  tm start{};
  localtime_r(&From, &start);
  for (int i = 0; i < Count; ++i) {
    // tm_mday + i may pass the end of the month, and Local's mktime rolls it over. So 90 nights
    // from 1 January 2026 run through 31 March (31 + 28 + 31 days).
    times.push_back(Local(start.tm_year + 1900, start.tm_mon + 1, start.tm_mday + i, 2));
    if (Twice) times.push_back(Local(start.tm_year + 1900, start.tm_mon + 1, start.tm_mday + i, 14));
  }
  return times;
}

std::set<std::string> Survivors(const TRetentionPolicy& Policy, const std::vector<time_t>& Times) {
  // RetainedCopies answers one flag per time, in the order of Times, and the loop below indexes
  // the flags by that order.
  std::vector<bool> kept = RetainedCopies(Policy, Times);
  std::set<std::string> names;
  for (size_t i = 0; i < Times.size(); ++i)
    if (kept[i]) names.insert(GenerationStamp(Times[i]).substr(0, 13));  // YYYY-MM-DD_HH
  return names;
}
}  // namespace

// The policy fields are, in order: last, daily, weekly, monthly, yearly. For example, {1, 2, 0, 0,
// 0} over five days with copies at 02:00 and 14:00: last keeps 05_14, and daily skips day 5
// because last already covers it, so it takes the newest of days 4 and 3. For the weekly case, the
// 16 nights from 27 Dec 2025 end on 11 Jan 2026. The three newest weeks end on Sundays 11 Jan, 4
// Jan and 28 Dec.
TEST(RetentionPolicy, KeepsTheExpectedCopiesOverSimulatedTime) {
  struct {
    const char* Name;
    TRetentionPolicy Policy;
    std::vector<time_t> Times;
    std::set<std::string> Expected;
  } cases[] = {
      {"nothing asked keeps only the newest", {}, Nights(Local(2026, 1, 1), 5), {"2026-01-05_02"}},
      {"last 3 of 10 nights", {3, 0, 0, 0, 0}, Nights(Local(2026, 1, 1), 10),
       {"2026-01-10_02", "2026-01-09_02", "2026-01-08_02"}},
      {"daily keeps the newest of each day", {0, 3, 0, 0, 0}, Nights(Local(2026, 1, 1), 5, true),
       {"2026-01-05_14", "2026-01-04_14", "2026-01-03_14"}},
      {"a day covered by last does not count for daily", {1, 2, 0, 0, 0}, Nights(Local(2026, 1, 1), 5, true),
       {"2026-01-05_14", "2026-01-04_14", "2026-01-03_14"}},
      {"two weeks of nights and the monthly ones", {0, 14, 0, 3, 0}, Nights(Local(2026, 1, 1), 90),
       // 14 nights up to 31 March, then the newest of February, January and (nothing older) no third
       {"2026-03-31_02", "2026-03-30_02", "2026-03-29_02", "2026-03-28_02", "2026-03-27_02", "2026-03-26_02",
        "2026-03-25_02", "2026-03-24_02", "2026-03-23_02", "2026-03-22_02", "2026-03-21_02", "2026-03-20_02",
        "2026-03-19_02", "2026-03-18_02", "2026-02-28_02", "2026-01-31_02"}},
      {"ISO weeks: 2026-01-01 (Thursday) is in week 1, Sunday 2026-01-04 ends it", {0, 0, 3, 0, 0},
       Nights(Local(2025, 12, 27), 16),
       {"2026-01-11_02", "2026-01-04_02", "2025-12-28_02"}},
      {"yearly over three years of monthly copies", {0, 0, 0, 0, 2},
       {Local(2024, 6, 1), Local(2024, 12, 31), Local(2025, 3, 1), Local(2025, 11, 30), Local(2026, 2, 1)},
       {"2026-02-01_02", "2025-11-30_02"}},
      {"rules together", {2, 2, 1, 1, 1}, Nights(Local(2025, 12, 1), 60),
       // last: 29, 28 Jan; daily: 27, 26 Jan; weekly: newest of ISO week 4 (25 Jan, Sunday); monthly:
       // December's newest (31 Dec); yearly: 2025 is covered by 31 Dec, so nothing more
       {"2026-01-29_02", "2026-01-28_02", "2026-01-27_02", "2026-01-26_02", "2026-01-25_02", "2025-12-31_02"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Survivors(c.Policy, c.Times), c.Expected);
  }
}

TEST(RetentionPolicy, StampsAreExactlyTheGenerationForm) {
  // A stamp is local time in the form YYYY-MM-DD_HHMMSS, and parsing it gives back the same
  // time_t.
  EXPECT_EQ(GenerationStamp(Local(2026, 3, 7, 14)), "2026-03-07_140000");
  EXPECT_EQ(ParseGenerationStamp("2026-03-07_140000"), Local(2026, 3, 7, 14));
  // Each of these is refused with -1: an impossible date, a one-digit month, a five-digit time, a
  // space instead of the underscore, a trailing character, and letters.
  for (const char* bad : {"2026-02-31_020000", "2026-3-07_140000", "2026-03-07_14000", "2026-03-07 140000",
                          "2026-03-07_140000x", "abcd-ef-gh_ijklmn"})
    EXPECT_EQ(ParseGenerationStamp(bad), -1) << bad;
  // A stamp is found only when the name is exactly the base name, a dot, and a whole stamp. An
  // extra suffix, a different base name or a missing stamp all give an empty result.
  EXPECT_EQ(GenerationStampOf("disk.img", "disk.img.2026-03-07_140000"), "2026-03-07_140000");
  EXPECT_EQ(GenerationStampOf("disk.img", "disk.img.2026-03-07_140000.tmp"), "");
  EXPECT_EQ(GenerationStampOf("disk.img", "disk.im.2026-03-07_140000"), "");
  EXPECT_EQ(GenerationStampOf("disk", "disk.img"), "");
}
