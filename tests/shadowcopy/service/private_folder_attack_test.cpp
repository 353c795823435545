// The snapshot's private folder among folders that other users can write, and its recovery after a crash
// and a reboot: a top folder others can write is refused, a forged record deletes nothing but the folder
// it names by its own id, a folder missing or replaced at removal is a failure, a swapped folder never
// gets a mount outside the snapshot, and a leftover is found again by its durable record.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "service_fixture.h"
#include "shadowcopy/VssAPI.h"
#include "support/mount_namespace.h"
#include "shadowcopy/service/private_folder.h"
#include "shadowcopy/service/snapshot_record.h"
#include "support/snapshot_namespace.h"
#include "support/test_user.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& Path) {
  std::ifstream in(Path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string FsName(const ::testing::TestParamInfo<TLoopFs>& Info) {
  return Info.param == TLoopFs::Btrfs ? "btrfs" : "xfs";
}

class PrivateFolder : public ::testing::TestWithParam<TLoopFs> {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FVolume = std::make_unique<TLoopVolume>(GetParam());
    ASSERT_TRUE(FVolume->Ok()) << FVolume->Error();
    std::ofstream(FVolume->Path("disk.img")) << "data";
    // Other users reach the volume, as they reach a filesystem mounted for them.
    chmod(fs::path(FVolume->MountPoint()).parent_path().c_str(), 0755);
  }
  std::string SnapshotRoot() const { return FVolume->Path(".pallaston-snapshots"); }
  std::unique_ptr<TLoopVolume> FVolume;
};

TEST_P(PrivateFolder, TopFolderOthersCanWriteIsRefused) {
  TTestUser user;
  ASSERT_TRUE(user.Ok());
  struct TTopCase {
    const char* Name;
    bool UserOwned;
    mode_t Mode;
  };
  const TTopCase cases[] = {{"1777 like /tmp", false, 01777}, {"owned by a user", true, 0755}, {"group can write", false, 0775}};
  const std::string top = FVolume->MountPoint();
  for (const TTopCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(chown(top.c_str(), c.UserOwned ? user.Uid() : 0, 0), 0);
    ASSERT_EQ(chmod(top.c_str(), c.Mode), 0);
    TServiceUnderTest service;
    auto session = service.NewComponents();
    HRESULT hr;
    std::string device = TakeSnapshot(*session, {FVolume->Path("disk.img")}, hr);
    EXPECT_TRUE(Failed(hr));
    EXPECT_NE(service.Log().find("can be changed by other users"), std::string::npos) << service.Log();
    EXPECT_FALSE(fs::exists(SnapshotRoot())) << "a snapshot folder was made in a top folder others can write";
  }
  // Root's own top folder (0755) is fine.
  ASSERT_EQ(chown(top.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(top.c_str(), 0755), 0);
  TServiceUnderTest service;
  auto session = service.NewComponents();
  HRESULT hr;
  TakeSnapshot(*session, {FVolume->Path("disk.img")}, hr);
  EXPECT_EQ(hr, S_OK) << service.Log();
}

TEST_P(PrivateFolder, ForgedStateRecordDeletesNothingElse) {
  TServiceUnderTest service;
  auto holder = service.NewComponents();
  HRESULT hr;
  VSS_ID liveId;
  std::string device = TakeSnapshot(*holder, {FVolume->Path("disk.img")}, hr, &liveId);
  ASSERT_EQ(hr, S_OK) << service.Log();
  const std::string liveFolder = SnapshotRoot() + "/" + GUIDToString(liveId);
  // A user's folder made to look like a snapshot folder of a mount point that is none.
  TTestUser user;
  ASSERT_TRUE(user.Ok());
  const std::string home = FVolume->Path("home");
  fs::create_directory(home);
  ASSERT_EQ(chown(home.c_str(), user.Uid(), user.Gid()), 0);
  TGUID userId = NewGUID();
  pid_t made = user.Spawn([&] {
    fs::create_directories(home + "/.pallaston-snapshots/" + GUIDToString(userId));
    std::ofstream(home + "/.pallaston-snapshots/" + GUIDToString(userId) + "/mine") << "mine";
  });
  int status = -1;
  waitpid(made, &status, 0);
  ASSERT_EQ(status, 0) << "the user could not make the folder";

  struct TForgery {
    const char* Name;
    TGUID Id;
    std::string MountPoint;
    std::string PrivateFolder;
  };
  const TGUID otherId = NewGUID();
  const TForgery forgeries[] = {
      {"names another snapshot's folder", otherId, FVolume->MountPoint() + "/", liveFolder},
      {"a folder below no mount point", userId, home + "/", home + "/.pallaston-snapshots/" + GUIDToString(userId)},
  };
  TSnapshotStore store(service.State.Path() + "/state");
  for (const TForgery& f : forgeries) {
    SCOPED_TRACE(f.Name);
    TSnapshotRecord r;
    r.SnapshotId = f.Id;
    r.MountPoint = f.MountPoint;
    r.PrivateFolder = f.PrivateFolder;
    r.Provider = TSnapshotProviderKind::Reflink;
    r.OwnerPid = 999999999;  // no such process
    r.OwnerStartTime = 1;
    r.CreationTimestamp = FileTimeNow();
    std::string error;
    ASSERT_TRUE(store.Save(r, error)) << error;
    service.Engine->Start();
    store.Remove(f.Id);
  }
  EXPECT_TRUE(fs::exists(device + "/disk.img")) << service.Log();
  EXPECT_EQ(ReadAll(home + "/.pallaston-snapshots/" + GUIDToString(userId) + "/mine"), "mine") << service.Log();
  EXPECT_NE(service.Log().find("is no snapshot folder of its own"), std::string::npos) << service.Log();
  EXPECT_NE(service.Log().find("is no mount point"), std::string::npos) << service.Log();
}

TEST_P(PrivateFolder, MissingOrReplacedFolderAtRemovalIsAFailure) {
  struct TRemovalCase {
    const char* Name;
    bool Replace;
    const char* LogText;
  };
  const TRemovalCase cases[] = {{"missing", false, "is missing"}, {"replaced", true, "was replaced"}};
  for (const TRemovalCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TServiceUnderTest service;
    auto session = service.NewComponents();
    HRESULT hr;
    VSS_ID id;
    TakeSnapshot(*session, {FVolume->Path("disk.img")}, hr, &id);
    ASSERT_EQ(hr, S_OK) << service.Log();
    const std::string folder = SnapshotRoot() + "/" + GUIDToString(id);
    const std::string moved = SnapshotRoot() + "/moved";
    fs::rename(folder, moved);
    if (c.Replace) {
      fs::create_directory(folder);
      chmod(folder.c_str(), 0700);
      std::ofstream(folder + "/other") << "other";
    }
    std::string reason;
    TakeSnapshotReleaseFailure(reason);
    session.reset();  // the release ends the snapshot, or says why it cannot
    EXPECT_TRUE(TakeSnapshotReleaseFailure(reason)) << "the release failure reaches the job";
    EXPECT_NE(reason.find(c.LogText), std::string::npos) << reason;
    EXPECT_NE(service.Log().find(c.LogText), std::string::npos) << service.Log();
    if (c.Replace) {
      EXPECT_EQ(ReadAll(folder + "/other"), "other") << "a replaced folder is left alone";
    }
    // Clean up as an administrator would.
    std::string error;
    TSnapshotRecord r;
    r.SnapshotId = id;
    r.MountPoint = FVolume->MountPoint() + "/";
    r.PrivateFolder = folder;
    fs::remove_all(folder);
    fs::rename(moved, folder);
    EXPECT_TRUE(RemoveSnapshotData(r, true, error)) << error;
    TSnapshotStore(service.State.Path() + "/state").Remove(id);
  }
  EXPECT_FALSE(fs::exists(SnapshotRoot()));
}

// Takes a snapshot in a child process and kills it, then empties the state folder as a reboot does;
// answers the snapshot's id and the child's pid.
std::string SnapshotOfAKilledOwner(TServiceUnderTest& Service, const std::string& File, pid_t& Child) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  Child = fork();
  if (Child == 0) {
    close(fds[0]);
    auto c = Service.NewComponents();
    HRESULT hr;
    VSS_ID id;
    TakeSnapshot(*c, {File}, hr, &id);
    std::string text = GUIDToString(id) + "\n";
    if (write(fds[1], text.data(), text.size()) < 0) _exit(1);
    pause();
    _exit(0);
  }
  close(fds[1]);
  std::string id;
  char ch;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') id += ch;
  close(fds[0]);
  kill(Child, SIGKILL);
  waitpid(Child, nullptr, 0);
  fs::remove_all(Service.State.Path() + "/state");
  return id;
}

// A crash and a reboot: the owner is killed, the state folder (a tmpfs) is empty afterwards, and the
// record in the private folder names another boot (there even a living pid with the right start time
// belongs to no owner any more). A read-only start lists nothing and deletes nothing; the next start that
// may change things finds the leftover by its durable record and removes it.
TEST_P(PrivateFolder, LeftoverOfAnEarlierBootIsFoundByItsDurableRecord) {
  TServiceUnderTest service;
  pid_t child = 0;
  const std::string id = SnapshotOfAKilledOwner(service, FVolume->Path("disk.img"), child);
  ASSERT_FALSE(id.empty());
  const std::string folder = SnapshotRoot() + "/" + id;
  ASSERT_TRUE(fs::exists(folder + "/root/disk.img"));

  // The record as an earlier boot left it: the owner's pid now names a living process of this boot.
  std::string record = ReadAll(folder + "/record");
  TSnapshotRecord r;
  ASSERT_TRUE(SnapshotRecordFromText(record, r));
  EXPECT_EQ(r.OwnerPid, child);
  EXPECT_EQ(r.OwnerBootId, CurrentBootId());
  r.OwnerPid = getpid();
  r.OwnerStartTime = ProcessStartTime(getpid());
  r.OwnerBootId = "00000000-1111-2222-3333-444444444444";
  std::ofstream(folder + "/record", std::ios::trunc) << SnapshotRecordToText(r);

  TSnapshotServiceOptions readOnly = service.Engine->Options();
  readOnly.RemoveLeftovers = false;
  TLinuxSnapshotService lister(readOnly);
  EXPECT_EQ(lister.Start(), 0);
  for (const TSnapshotRecord& s : lister.Snapshots()) EXPECT_NE(GUIDToString(s.SnapshotId), id);
  EXPECT_TRUE(fs::exists(folder + "/root/disk.img")) << "a listing deleted the leftover";
  EXPECT_FALSE(fs::exists(service.State.Path() + "/state")) << "a listing made the state folder";

  TServiceUnderTest next;
  EXPECT_FALSE(fs::exists(folder)) << next.Log();
  EXPECT_FALSE(fs::exists(SnapshotRoot()));
  EXPECT_NE(next.Log().find("Removed snapshot " + id), std::string::npos) << next.Log();
  EXPECT_NE(next.Log().find("of an earlier boot"), std::string::npos) << next.Log();
}

// The crash came between writing the record and putting it in place: only "record.new" is there. A
// whole one names its owner, which is gone, so the next start removes the folder; one cut short names
// nobody, and a folder of this boot is then left to the maker that may still be writing it.
TEST_P(PrivateFolder, FolderWithOnlyAHalfWrittenRecordIsJudgedByIt) {
  struct TCase {
    const char* Name;
    bool Whole;
    bool Removed;
  };
  for (const TCase& c : {TCase{"whole record.new of an earlier boot", true, true},
                         TCase{"record.new cut short, this boot", false, false}}) {
    SCOPED_TRACE(c.Name);
    TServiceUnderTest service;
    pid_t child = 0;
    const std::string id = SnapshotOfAKilledOwner(service, FVolume->Path("disk.img"), child);
    ASSERT_FALSE(id.empty());
    const std::string folder = SnapshotRoot() + "/" + id;
    TSnapshotRecord r;
    ASSERT_TRUE(SnapshotRecordFromText(ReadAll(folder + "/record"), r));
    r.OwnerBootId = "00000000-1111-2222-3333-444444444444";
    std::string text = SnapshotRecordToText(r);
    if (!c.Whole) text = text.substr(0, text.find("OwnerPid="));
    fs::remove(folder + "/record");
    std::ofstream(folder + "/record.new") << text;

    TServiceUnderTest next;
    EXPECT_EQ(fs::exists(folder), !c.Removed) << next.Log();
    if (c.Removed) {
      EXPECT_NE(next.Log().find("Removed snapshot " + id), std::string::npos) << next.Log();
    } else {
      for (const TSnapshotRecord& s : next.Engine->Snapshots()) EXPECT_NE(GUIDToString(s.SnapshotId), id);
      std::string error;
      TSnapshotRecord cleanup;
      cleanup.SnapshotId = r.SnapshotId;
      cleanup.MountPoint = r.MountPoint;
      cleanup.PrivateFolder = r.PrivateFolder;
      cleanup.Subvolumes = r.Subvolumes;
      EXPECT_TRUE(RemoveSnapshotData(cleanup, true, error)) << error;
    }
  }
  EXPECT_FALSE(fs::exists(SnapshotRoot()));
}

std::set<std::string> MountPoints(const std::string& Table) {
  std::set<std::string> points;
  std::istringstream lines(ReadAll(Table));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    points.insert(point);
  }
  return points;
}

// A user who owns the folder that holds a nested subvolume swaps it for a link to a folder of their
// choice, over and over, while snapshots are taken: no mount is ever placed outside the snapshot, none
// reaches the host's mount table, and the folder linked to keeps its files.
TEST(NestedSubvolumeMounts, SwappedFolderNeverGetsAMountOutsideTheSnapshot) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  ASSERT_TRUE(InPrivateMountNamespace()) << "this test program places its mounts in a namespace of its own";
  TLoopVolume volume(TLoopFs::Btrfs);
  ASSERT_TRUE(volume.Ok()) << volume.Error();
  chmod(fs::path(volume.MountPoint()).parent_path().c_str(), 0755);
  TTestUser user;
  ASSERT_TRUE(user.Ok());
  const std::string home = volume.Path("home");
  fs::create_directory(home);
  ASSERT_EQ(chown(home.c_str(), user.Uid(), user.Gid()), 0);
  ASSERT_EQ(RunQuiet({"btrfs", "subvolume", "create", home + "/vm"}), 0);
  std::ofstream(home + "/vm/disk.img") << "disk";
  TTempFolder victim;
  chmod(victim.Path().c_str(), 0755);
  std::ofstream(victim.Path() + "/precious") << "keep";

  const std::set<std::string> before = MountPoints("/proc/self/mountinfo");
  const std::string snapshots = volume.Path(".pallaston-snapshots/");
  pid_t attacker = user.Spawn([&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    const std::string vm = home + "/vm", real = home + "/vm.real";
    while (std::chrono::steady_clock::now() < end) {
      if (rename(vm.c_str(), real.c_str()) != 0) continue;
      if (symlink(victim.Path().c_str(), vm.c_str()) == 0) unlink(vm.c_str());
      rename(real.c_str(), vm.c_str());
    }
  });
  int runs = 0, taken = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    TServiceUnderTest service("btrfs");
    auto session = service.NewComponents();
    HRESULT hr;
    const std::string device = TakeSnapshot(*session, {home + "/vm/disk.img"}, hr);
    ++runs;
    if (hr == S_OK) ++taken;
    // The nested snapshot is mounted where the job's copy reads it, in a namespace made for that.
    const std::string copyMounts = hr == S_OK ? InSnapshotNamespace(device, [] {
      std::string points;
      for (const std::string& point : MountPoints("/proc/self/mountinfo")) points += point + "\n";
      return points;
    }) : std::string();
    std::istringstream copyLines(copyMounts);
    for (std::string point; std::getline(copyLines, point);) {
      if (before.count(point) || point.rfind("error: ", 0) == 0) continue;
      EXPECT_EQ(point.compare(0, snapshots.size(), snapshots), 0) << "mount at " << point;
    }
    for (const std::string& point : MountPoints("/proc/self/mountinfo"))
      EXPECT_TRUE(before.count(point)) << "a mount in the program's own namespace at " << point;
    EXPECT_EQ(ReadAll("/proc/1/mountinfo").find(volume.MountPoint()), std::string::npos) << "a mount in the host's table";
  }
  kill(attacker, SIGKILL);
  waitpid(attacker, nullptr, 0);
  if (!fs::exists(home + "/vm/disk.img") && fs::exists(home + "/vm.real")) {
    fs::remove(home + "/vm");
    fs::rename(home + "/vm.real", home + "/vm");
  }
  RecordProperty("runs", runs);
  RecordProperty("taken", taken);
  EXPECT_GT(runs, 0);
  EXPECT_EQ(ReadAll(victim.Path() + "/precious"), "keep");
  EXPECT_FALSE(MountPoints("/proc/self/mountinfo").count(victim.Path())) << "the linked folder got a mount";
  EXPECT_FALSE(fs::exists(volume.Path(".pallaston-snapshots")));
  EXPECT_EQ(ReadAll(home + "/vm/disk.img"), "disk");
}

INSTANTIATE_TEST_SUITE_P(Filesystems, PrivateFolder, ::testing::Values(TLoopFs::Btrfs, TLoopFs::Xfs), FsName);

}  // namespace
