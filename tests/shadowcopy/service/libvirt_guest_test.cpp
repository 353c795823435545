// The consistency checker of the libvirt provider's tests, against the real guest: a state the guest's
// disk had at one moment passes, a copy read while the guest writes does not.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "support/guest_pattern.h"
#include "support/libvirt_guest.h"
#include "support/loop_volume.h"

namespace {

class LibvirtGuestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    std::string why;
    if (!EnsureLibvirtForTests(why)) GTEST_SKIP() << "no test guest here: " << why;
    FVolume = std::make_unique<TLoopVolume>(TLoopFs::Ext4, 200);
    ASSERT_TRUE(FVolume->Ok()) << FVolume->Error();
    mkdir(FVolume->Path("vm").c_str(), 0755);
    FImage = FVolume->Path("vm/disk.img");
    ASSERT_EQ(RunQuiet({"truncate", "-s", "64M", FImage}), 0);
    ASSERT_TRUE(FGuest.Start(FImage, why)) << why;
    ASSERT_TRUE(FGuest.WaitForRound(3, 300)) << "the guest does not write:\n" << FGuest.Console();
  }

  // The guest held still: what the image holds then is one moment of its disk.
  TPatternCheck CheckWhilePaused() { return FGuest.CheckImageWhilePaused(FImage); }

  std::unique_ptr<TLoopVolume> FVolume;
  TTestGuest FGuest;  // after the volume: the domain ends before its disk goes
  std::string FImage;
};

TEST_F(LibvirtGuestTest, CheckerPassesAPausedDiskAndCatchesALiveCopy) {
  TPatternCheck still = CheckWhilePaused();
  EXPECT_TRUE(still.PointInTime) << still.Why;
  EXPECT_GE(still.Round, 2u);

  // dd reading block by block (direct, as any reader slower than the guest's writes) while it writes.
  TTempFolder folder;
  std::string copy = folder.Path() + "/live.img";
  int torn = 0;
  std::string reasons;
  for (int attempt = 0; attempt < 6 && torn == 0; ++attempt) {
    ASSERT_EQ(RunQuiet({"dd", "if=" + FImage, "of=" + copy, "bs=4096", "iflag=direct", "status=none"}), 0);
    TPatternCheck live = CheckPattern(copy);
    if (!live.PointInTime) {
      ++torn;
      reasons = live.Why;
    }
  }
  EXPECT_GT(torn, 0) << "a live copy was never caught torn";
  EXPECT_FALSE(reasons.empty());
  EXPECT_TRUE(FGuest.Running());
}

TEST(GuestPatternTest, ForeignContentIsNoPointInTimeState) {
  TTempFolder folder;
  std::string image = folder.Path() + "/other.img";
  ASSERT_EQ(RunQuiet({"truncate", "-s", "4M", image}), 0);
  EXPECT_TRUE(CheckPattern(image).PointInTime) << "an unwritten disk is the state before the first write";
  ASSERT_EQ(RunQuiet({"dd", "if=/dev/urandom", "of=" + image, "bs=4096", "count=1", "conv=notrunc", "status=none"}), 0);
  TPatternCheck check = CheckPattern(image);
  EXPECT_FALSE(check.PointInTime);
  EXPECT_NE(check.Why.find("block 0"), std::string::npos) << check.Why;
}

}  // namespace
