// The job's road through the registered service: the snapshot worker of a copy job takes the snapshot
// of its drive, the files are read under the device name, and destroying the worker ends the snapshot.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service_fixture.h"
#include "shadowcopy/VssUtils.h"
#include "shadowcopy/service/linux_snapshot_service.h"

namespace {

// One instantiation: the loop filesystem, the provider name handed to the service, and whether the
// worker should succeed; the ext4 case is the one expected to fail.
struct TRoadCase {
  const char* Name;
  TLoopFs Fs;
  const char* Provider;
  bool Success;
};

// TearDown undoes the registration each test makes, also when a test leaves early through an
// ASSERT or the early return of a failing case.
class JobRoad : public ::testing::TestWithParam<TRoadCase> {
 protected:
  void TearDown() override { UnregisterVssService(); }
};

TEST_P(JobRoad, WorkerTakesAndEndsTheSnapshot) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  const TRoadCase& road = GetParam();
  TLoopVolume volume(road.Fs);
  ASSERT_TRUE(volume.Ok()) << volume.Error();
  std::filesystem::create_directory(volume.Path("vm"));
  std::ofstream(volume.Path("vm/disk1.vhdx")) << "one";
  std::ofstream(volume.Path("vm/disk2.vhdx")) << "two";
  TTempFolder state, writers;
  std::vector<std::string> lines;
  TSnapshotServiceOptions options;
  options.Provider = road.Provider;
  options.StateDir = state.Path();
  options.WritersDir = writers.Path();
  options.OnLogMessage = [&lines](const std::string& Line) { lines.push_back(Line); };
  options.SearchesMountPoint = IsOwnTestVolume;
  // The worker created below reaches the service through this registration, with the state folder
  // itself (not a subfolder) as StateDir.
  RegisterLinuxSnapshotService(options);

  std::string device;
  {
    auto worker = CreateVssThread(MountPointOfPath(volume.Path("vm/disk1.vhdx")), true);
    worker->SetSnapshotScope({volume.Path("vm/*.vhdx")});
    worker->Start();
    // Polls up to 300 times at 100 ms, about 30 seconds, for the worker to finish before the
    // ASSERT gives up.
    for (int i = 0; i < 300 && !worker->Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(worker->Done());
    ASSERT_EQ(worker->Success(), road.Success);
    if (!road.Success) {
      // The worker's owner writes it into the job's log, right below "Create Snapshot failed".
      EXPECT_FALSE(worker->ServiceLines().empty()) << "the reason reaches the worker's owner";
      return;
    }
    device = worker->ShadowDeviceName();
    // The live file changes after the snapshot; reading "one" through the device shows the read
    // comes from the snapshot, not the volume.
    std::ofstream(volume.Path("vm/disk1.vhdx")) << "changed";
    std::string text;
    std::ifstream(device + PathRelativeToMountPoint(volume.Path("vm/disk1.vhdx"))) >> text;
    EXPECT_EQ(text, "one");
    // Here the path below the device is written by hand, beside the helper used for disk1, so both
    // forms must resolve.
    std::ifstream(device + "/vm/disk2.vhdx") >> text;
    EXPECT_EQ(text, "two");
    // DeleteShadowCopy completes the backup; the snapshot must outlive it until the worker itself
    // is destroyed at the closing brace.
    worker->DeleteShadowCopy();
    EXPECT_TRUE(std::filesystem::exists(device)) << "completing the backup does not end the snapshot";
  }
  // The worker went out of scope at the brace above, which must end the snapshot and leave no
  // private snapshot folder on the volume.
  EXPECT_FALSE(std::filesystem::exists(device)) << "destroying the worker ends the snapshot";
  EXPECT_FALSE(std::filesystem::exists(volume.Path(".pallaston-snapshots")));
}

std::string RoadName(const ::testing::TestParamInfo<TRoadCase>& Info) { return Info.param.Name; }
INSTANTIATE_TEST_SUITE_P(Providers, JobRoad,
                         ::testing::Values(TRoadCase{"btrfs_auto", TLoopFs::Btrfs, "auto", true},
                                           TRoadCase{"btrfs_as_reflink", TLoopFs::Btrfs, "reflink", true},
                                           TRoadCase{"xfs_auto", TLoopFs::Xfs, "auto", true},
                                           TRoadCase{"ext4_auto", TLoopFs::Ext4, "auto", false}),
                         RoadName);

}  // namespace
