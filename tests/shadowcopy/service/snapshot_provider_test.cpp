// Snapshots on real filesystems: what a snapshot shows, that it stays put, and that removal leaves
// nothing behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service_fixture.h"
#include "support/mount_namespace.h"
#include "support/snapshot_namespace.h"

namespace {

constexpr size_t FileSize = 32 * 1024;  // rewritten whole with one write per generation
constexpr size_t Words = FileSize / sizeof(uint64_t);

// A process that rewrites a file over and over, front to back with one write per generation: every
// 8-byte word of generation g holds g. At any one moment the file therefore reads g...g followed by
// g-1...g-1 (a write in progress) or g throughout. A copy that mixes moments shows numbers that rise
// towards the end of the file or lie further apart. The generation reached is published in shared memory.
class TRewriter {
 public:
  explicit TRewriter(const std::string& Path) {
    FShared = static_cast<std::atomic<uint64_t>*>(
        mmap(nullptr, sizeof(std::atomic<uint64_t>) * 2, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (&FShared[0]) std::atomic<uint64_t>(0);  // generation written completely
    new (&FShared[1]) std::atomic<uint64_t>(0);  // generation being written
    pid_t parent = getpid();
    FPid = fork();
    if (FPid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      int fd = open(Path.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0) _exit(1);
      static uint64_t buffer[Words];
      for (uint64_t g = 1;; ++g) {
        for (size_t i = 0; i < Words; ++i) buffer[i] = g;
        FShared[1].store(g);
        if (pwrite(fd, buffer, FileSize, 0) != static_cast<ssize_t>(FileSize)) _exit(2);
        FShared[0].store(g);
      }
    }
    // Wait until a few generations exist (bounded).
    for (int i = 0; i < 3000 && FShared[0].load() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~TRewriter() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    munmap(FShared, sizeof(std::atomic<uint64_t>) * 2);
  }
  uint64_t Completed() const { return FShared[0].load(); }
  uint64_t Started() const { return FShared[1].load(); }
  bool Running() const { return FPid > 0; }

 private:
  pid_t FPid = -1;
  std::atomic<uint64_t>* FShared = nullptr;
};

// The newest generation a file shows when its content is that of one moment, 0 when it mixes moments
// (or cannot be read).
uint64_t GenerationOf(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::vector<uint64_t> words(Words);
  if (!in.read(reinterpret_cast<char*>(words.data()), FileSize)) return 0;
  for (size_t i = 1; i < Words; ++i)
    if (words[i] > words[i - 1] || words[0] - words[i] > 1) return 0;
  return words[0];
}

std::string Capture(const std::string& Command) {
  std::string out;
  if (FILE* p = popen(Command.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof(line), p)) out += line;
    pclose(p);
  }
  return out;
}

// What must be gone once every snapshot of a volume is released.
void ExpectNothingLeft(const TLoopVolume& Volume, const TServiceUnderTest& Service) {
  EXPECT_FALSE(std::filesystem::exists(Volume.Path(".pallaston-snapshots")));
  if (Volume.Fs() == TLoopFs::Btrfs) {
    std::string subvolumes = Capture("btrfs subvolume list '" + Volume.MountPoint() + "' 2>/dev/null");
    EXPECT_EQ(subvolumes.find(".pallaston-snapshots"), std::string::npos) << "a subvolume is left: " << subvolumes;
  }
  int records = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Service.State.Path() + "/state", ec))
    if (e.path().extension() == ".snapshot") ++records;
  EXPECT_EQ(records, 0) << "a snapshot record is left";
  for (const TMountEntry& m : ReadMountTable())
    EXPECT_TRUE(m.MountPoint == Volume.MountPoint() || m.MountPoint.rfind(Volume.MountPoint() + "/", 0) != 0)
        << "a mount is left: " << m.MountPoint;
}

class SnapshotOnCowFilesystem : public ::testing::TestWithParam<TLoopFs> {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FVolume = std::make_unique<TLoopVolume>(GetParam());
    ASSERT_TRUE(FVolume->Ok()) << FVolume->Error();
  }
  std::unique_ptr<TLoopVolume> FVolume;
};

TEST_P(SnapshotOnCowFilesystem, ShowsOneMomentOfAFileBeingRewritten) {
  std::string file = FVolume->Path("disk.img");
  TRewriter writer(file);
  ASSERT_GE(writer.Completed(), 10u) << "the rewriting process does not run";
  TServiceUnderTest service;
  for (int round = 0; round < 5; ++round) {
    auto c = service.NewComponents();
    uint64_t before = writer.Completed();
    HRESULT hr;
    std::string device = TakeSnapshot(*c, {file}, hr);
    uint64_t after = writer.Started();
    ASSERT_EQ(hr, S_OK) << service.Log();
    std::string copy = device + "/disk.img";
    uint64_t shown = GenerationOf(copy);
    ASSERT_NE(shown, 0u) << "the copy mixes moments (or is unreadable) in round " << round;
    EXPECT_GE(shown, before) << "the snapshot is older than its request";
    EXPECT_LE(shown, after) << "the snapshot is newer than its end";
    if (GetParam() == TLoopFs::Xfs) {
      // A clone waits for a write in progress: it never shows half of one.
      std::ifstream in(copy, std::ios::binary);
      std::vector<uint64_t> words(Words);
      in.read(reinterpret_cast<char*>(words.data()), FileSize);
      EXPECT_EQ(words.back(), words.front());
    }
    // It is a snapshot, not the live file: while the writer goes on, it keeps its moment.
    uint64_t live = writer.Completed();
    for (int i = 0; i < 2000 && writer.Completed() < live + 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(GenerationOf(copy), shown);
    if (GetParam() == TLoopFs::Btrfs) {
      int fd = open(copy.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_LT(fd, 0) << "a btrfs snapshot is read-only";
      if (fd >= 0) close(fd);
    }
  }
  ExpectNothingLeft(*FVolume, service);
}

TEST_P(SnapshotOnCowFilesystem, SecondSnapshotWhileFirstLivesAndCleanRemoval) {
  ASSERT_EQ(mkdir(FVolume->Path("vm").c_str(), 0755), 0);
  std::string a = FVolume->Path("vm/a.img"), b = FVolume->Path("vm/b.img");
  std::ofstream(a) << "first";
  std::ofstream(b) << "bee";
  ASSERT_EQ(symlink("b.img", FVolume->Path("vm/link.img").c_str()), 0);
  TServiceUnderTest service;
  {
    auto first = service.NewComponents();
    HRESULT hr;
    std::string one = TakeSnapshot(*first, {FVolume->Path("vm/*.img")}, hr);
    ASSERT_EQ(hr, S_OK) << service.Log();
    std::ofstream(a) << "second";
    auto second = service.NewComponents();
    std::string two = TakeSnapshot(*second, {a}, hr);
    ASSERT_EQ(hr, S_OK) << service.Log();
    EXPECT_NE(one, two);
    std::string text;
    std::ifstream(one + "/vm/a.img") >> text;
    EXPECT_EQ(text, "first");
    std::ifstream(one + "/vm/b.img") >> text;
    EXPECT_EQ(text, "bee") << "every file the pattern matches is in the snapshot";
    text.clear();
    std::ifstream(one + "/vm/link.img") >> text;
    EXPECT_EQ(text, "bee") << "a matched link is found under its own name";
    std::ifstream(two + "/vm/a.img") >> text;
    EXPECT_EQ(text, "second");

    // Both are listed; releasing the first leaves the second intact.
    std::shared_ptr<IVssEnumObject> e;
    ASSERT_EQ(second->Query(GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, e), S_OK);
    VSS_OBJECT_PROP props[4];
    uint32_t fetched = 0;
    e->Next(4, props, fetched);
    EXPECT_EQ(fetched, 2u);
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(one));
    std::ifstream(two + "/vm/a.img") >> text;
    EXPECT_EQ(text, "second");
  }
  ExpectNothingLeft(*FVolume, service);
  std::string live;
  std::ifstream(a) >> live;
  EXPECT_EQ(live, "second") << "the live file is untouched";
}

std::string FsName(const ::testing::TestParamInfo<TLoopFs>& Info) {
  return Info.param == TLoopFs::Btrfs ? "btrfs" : "xfs";
}
INSTANTIATE_TEST_SUITE_P(Filesystems, SnapshotOnCowFilesystem, ::testing::Values(TLoopFs::Btrfs, TLoopFs::Xfs), FsName);

// Like the front ends, this test program places the service's mounts in a mount namespace of its own;
// the loop volumes of all its tests then stay out of the host's mount table as well.
const bool GInPrivateMountNamespace = [] {
  std::string error;
  return geteuid() == 0 && EnterPrivateMountNamespace(error);
}();

TEST(BtrfsSnapshot, TakesNestedSubvolumesThatHoldFilesOfTheScope) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  TLoopVolume volume(TLoopFs::Btrfs);
  ASSERT_TRUE(volume.Ok()) << volume.Error();
  ASSERT_EQ(RunQuiet({"btrfs", "subvolume", "create", volume.Path("images")}), 0);
  ASSERT_EQ(RunQuiet({"btrfs", "subvolume", "create", volume.Path("images/inner")}), 0);
  std::ofstream(volume.Path("top.txt")) << "top";
  std::ofstream(volume.Path("images/inner/disk.img")) << "inner";
  TServiceUnderTest service("btrfs");
  {
    auto c = service.NewComponents();
    HRESULT hr;
    std::string device = TakeSnapshot(*c, {volume.Path("images/inner/disk.img")}, hr);
    ASSERT_EQ(hr, S_OK) << service.Log();
    std::ofstream(volume.Path("images/inner/disk.img")) << "changed";
    // The nested snapshot is mounted only where the job's copy reads: never in this process's namespace.
    std::string text;
    EXPECT_FALSE(std::ifstream(device + "/images/inner/disk.img") >> text);
    auto read = [&](const std::string& Path) {
      return InSnapshotNamespace(device, [Path] {
        std::string word;
        std::ifstream(Path) >> word;
        return word;
      });
    };
    EXPECT_EQ(read(device + "/images/inner/disk.img"), "inner");
    EXPECT_EQ(read(device + "/top.txt"), "top");
  }
  ExpectNothingLeft(volume, service);
  // The user's own subvolumes are untouched.
  EXPECT_NE(Capture("btrfs subvolume list '" + volume.MountPoint() + "'").find("images/inner"), std::string::npos);
}

// Filesystems that can neither snapshot nor clone.
struct TPlainFs {
  const char* Name;
  TLoopFs Fs;
  bool Overlay;
};

class SnapshotOnPlainFilesystem : public ::testing::TestWithParam<TPlainFs> {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FVolume = std::make_unique<TLoopVolume>(GetParam().Fs);
    ASSERT_TRUE(FVolume->Ok()) << FVolume->Error();
    FRoot = FVolume->MountPoint();
    if (GetParam().Overlay) {
      for (const char* d : {"lower", "upper", "work", "merged"}) mkdir(FVolume->Path(d).c_str(), 0755);
      std::string options = "lowerdir=" + FVolume->Path("lower") + ",upperdir=" + FVolume->Path("upper") +
                            ",workdir=" + FVolume->Path("work");
      ASSERT_EQ(mount("overlay", FVolume->Path("merged").c_str(), "overlay", 0, options.c_str()), 0) << strerror(errno);
      FRoot = FVolume->Path("merged");
      FOverlay = true;
    }
    // A tmpfs top folder is 1777, in which no snapshot folder is made at all: these cases are about a
    // filesystem that cannot clone.
    chmod(FRoot.c_str(), 0755);
    std::ofstream(FRoot + "/data.img") << "live";
  }
  void TearDown() override {
    if (FOverlay) umount2(FVolume->Path("merged").c_str(), MNT_DETACH);
  }
  std::unique_ptr<TLoopVolume> FVolume;
  std::string FRoot;
  bool FOverlay = false;
};

TEST_P(SnapshotOnPlainFilesystem, AutoFailsWithAReason) {
  TServiceUnderTest service("auto");
  auto c = service.NewComponents();
  HRESULT hr;
  std::string device = TakeSnapshot(*c, {FRoot + "/data.img"}, hr);
  EXPECT_EQ(hr, VSS_E_VOLUME_NOT_SUPPORTED);
  EXPECT_EQ(device, "");
  std::string log = service.Log();
  EXPECT_NE(log.find("No snapshot of " + FRoot + "/"), std::string::npos) << log;
  EXPECT_NE(log.find("btrfs: "), std::string::npos) << log;
  EXPECT_NE(log.find("cannot clone files"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(FRoot + "/.pallaston-snapshots")) << "the failed probe left its folder";
}

TEST_P(SnapshotOnPlainFilesystem, NoneReadsTheLiveFilesAndSaysSo) {
  TServiceUnderTest service("none");
  {
    auto c = service.NewComponents();
    HRESULT hr;
    std::string device = TakeSnapshot(*c, {FRoot + "/data.img"}, hr);
    ASSERT_EQ(hr, S_OK) << service.Log();
    EXPECT_EQ(device, FRoot);
    std::ofstream(FRoot + "/data.img") << "changed";
    std::string text;
    std::ifstream(device + "/data.img") >> text;
    EXPECT_EQ(text, "changed") << "live files, no snapshot";
    EXPECT_NE(service.Log().find("not taken from a snapshot"), std::string::npos) << service.Log();
  }
  std::string text;
  std::ifstream(FRoot + "/data.img") >> text;
  EXPECT_EQ(text, "changed") << "releasing a live \"snapshot\" removes nothing";
}

std::string PlainName(const ::testing::TestParamInfo<TPlainFs>& Info) { return Info.param.Name; }
INSTANTIATE_TEST_SUITE_P(Filesystems, SnapshotOnPlainFilesystem,
                         ::testing::Values(TPlainFs{"ext4", TLoopFs::Ext4, false},
                                           TPlainFs{"tmpfs", TLoopFs::Tmpfs, false},
                                           TPlainFs{"overlay", TLoopFs::Tmpfs, true}),
                         PlainName);

TEST(SnapshotProviders, ChosenProviderThatCannotServeTheVolumeFails) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  TLoopVolume xfs(TLoopFs::Xfs);
  ASSERT_TRUE(xfs.Ok()) << xfs.Error();
  std::ofstream(xfs.Path("f")) << "x";
  TServiceUnderTest service("btrfs");
  auto c = service.NewComponents();
  HRESULT hr;
  TakeSnapshot(*c, {xfs.Path("f")}, hr);
  EXPECT_EQ(hr, VSS_E_VOLUME_NOT_SUPPORTED);
  EXPECT_NE(service.Log().find("is no btrfs filesystem"), std::string::npos) << service.Log();
}

}  // namespace
