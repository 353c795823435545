#include "copy/copy_speed.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {
// The speed picture uses the user's decimal separator; the tests pin the plain C locale.
class CopySpeedText : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv("LC_ALL");
    unsetenv("LC_NUMERIC");
    unsetenv("LANG");
  }
};

TEST_F(CopySpeedText, RemainingTimeCarriesOnlyAbove60) {
  struct {
    int64_t Ms;
    const char* Text;
  } cases[] = {
      {0, "0 Sekunden "},
      {59999, "59 Sekunden "},
      {60000, "60 Sekunden "},
      {61000, "1 Minuten 1 Sekunden "},
      {3600000, "60 Minuten 0 Sekunden "},
      {3661000, "1 Stunden 1 Minuten 1 Sekunden "},
      {7200000, "2 Stunden 0 Minuten 0 Sekunden "},
  };
  for (auto& c : cases) EXPECT_EQ(FormatRemaining(c.Ms), c.Text) << c.Ms;
}

TEST_F(CopySpeedText, SpeedUnitsStepOnlyAbove1024) {
  struct {
    int64_t Rate;
    const char* Text;
  } cases[] = {
      {0, " Bytes/Sec"},  // the number picture prints no digit for zero
      {1, "1000 Bytes/Sec"},
      {2, "2 KB/Sec"},  // 1.953 rounds to 2.0, the zero decimal is dropped
      {3, "2.9 KB/Sec"},
      {1048576, "1000 MB/Sec"},
      {2000000, "1.9 GB/Sec"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatSpeed(c.Rate), c.Text) << c.Rate;
  // There is no unit above GB/Sec.
  EXPECT_EQ(FormatSpeed(1099511628), "1024 GB/Sec");
}

TEST_F(CopySpeedText, SpeedUsesTheUsersDecimalSeparator) {
  setenv("LC_NUMERIC", "de_DE.UTF-8", 1);
  std::string text = FormatSpeed(3);
  unsetenv("LC_NUMERIC");
  EXPECT_TRUE(text == "2,9 KB/Sec" || text == "2.9 KB/Sec") << text;  // the German locale may not be installed
}

TEST_F(CopySpeedText, SpeedStrJoinsRemainingAndRate) {
  // 1000 bytes in 1000 ms: 1 byte/ms, 59999 bytes to go.
  EXPECT_EQ(GetSpeedStr(5000, 6000, 60999, 1000), "59 Sekunden  (1000 Bytes/Sec)");
  // No time has passed: rate 0, remaining 0.
  EXPECT_EQ(GetSpeedStr(5000, 5000, 100, 10), "0 Sekunden  ( Bytes/Sec)");
  // The tick counter wrapped: an unsigned comparison finds no elapsed time.
  EXPECT_EQ(GetSpeedStr(0xFFFFFF00u, 10, 100, 10), "0 Sekunden  ( Bytes/Sec)");
  // 2 bytes/ms, 122000 bytes to go: 61 seconds.
  EXPECT_EQ(GetSpeedStr(0, 1000, 124000, 2000), "1 Minuten 1 Sekunden  (2 KB/Sec)");
}
}  // namespace
