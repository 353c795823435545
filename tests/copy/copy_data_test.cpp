// The data loop of a file copy on real filesystems: sparse files keep their holes (or arrive whole on a
// filesystem without holes), every way of moving the bytes gives the same copy, a copy that is stopped
// leaves nothing behind, and a source that changes its size during the copy is an error.

#include "copy/copy_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "copy/th_copyfile.h"
#include "support/held_copy_process.h"
#include "support/files.h"
#include "support/loop_volume.h"
#include "util/file_descriptor.h"

namespace {
constexpr int64_t MiB = 1024 * 1024;

struct TRun {
  int64_t Offset;
  int64_t Length;
};

struct TLayout {
  const char* Name;
  int64_t Size;
  std::vector<TRun> Data;
};

// A file of the given size that holds random bytes in its data runs and holes everywhere else.
void MakeSparse(const std::string& Path, const TLayout& Layout, unsigned Seed) {
  TFileDescriptor fd(open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  ASSERT_GE(fd.Fd(), 0) << Path;
  ASSERT_EQ(ftruncate(fd.Fd(), Layout.Size), 0);
  for (const TRun& run : Layout.Data) {
    std::string bytes = RandomBytes(static_cast<size_t>(run.Length), Seed++);
    ASSERT_EQ(pwrite(fd.Fd(), bytes.data(), bytes.size(), run.Offset), static_cast<ssize_t>(bytes.size()));
  }
}

int64_t Allocated(const std::string& Path) {
  struct stat st {};
  stat(Path.c_str(), &st);
  return static_cast<int64_t>(st.st_blocks) * 512;
}

int64_t SizeOf(const std::string& Path) {
  struct stat st {};
  stat(Path.c_str(), &st);
  return st.st_size;
}

// Compares two files of any size piece by piece.
bool SameBytes(const std::string& A, const std::string& B) {
  TFileDescriptor a(open(A.c_str(), O_RDONLY | O_CLOEXEC)), b(open(B.c_str(), O_RDONLY | O_CLOEXEC));
  if (a.Fd() < 0 || b.Fd() < 0) return false;
  std::vector<char> x(4 * MiB), y(4 * MiB);
  for (;;) {
    ssize_t n = read(a.Fd(), x.data(), x.size());
    ssize_t m = read(b.Fd(), y.data(), y.size());
    if (n != m || n < 0) return false;
    if (n == 0) return true;
    if (!std::equal(x.begin(), x.begin() + n, y.begin())) return false;
  }
}

std::vector<std::string> FolderNames(const std::string& Path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(Path.c_str())) {
    while (dirent* e = readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(dir);
  }
  return names;
}

const TLayout kLayouts[] = {
    {"holes at the start, in the middle and at the end", 12 * MiB,
     {{1 * MiB, 300 * 1024}, {5 * MiB + 4096, 1 * MiB + 123}, {7 * MiB, 64 * 1024}}},
    {"all hole", 16 * MiB, {}},
    {"dense, not a multiple of the buffer", 3 * MiB + 1234, {{0, 3 * MiB + 1234}}},
    {"data at both ends", 9 * MiB + 17, {{0, 1 * MiB}, {9 * MiB + 17 - 70000, 70000}}},
    {"empty", 0, {}},
};

class CopyDataTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FSource = std::make_unique<TLoopVolume>(TLoopFs::Tmpfs, 128);
    FOther = std::make_unique<TLoopVolume>(TLoopFs::Tmpfs, 128);
    ASSERT_TRUE(FSource->Ok()) << FSource->Error();
    ASSERT_TRUE(FOther->Ok()) << FOther->Error();
  }
  // Copies every layout from a file in SourceFolder to one in TargetFolder, both ways of moving bytes
  // (with ZerosAsHoles as the restore asks for it).
  void CheckCopies(const std::string& SourceFolder, const std::string& TargetFolder, bool TargetHasHoles,
                   bool ZerosAsHoles = false);
  std::unique_ptr<TLoopVolume> FSource, FOther;
};

void CopyDataTest::CheckCopies(const std::string& SourceFolder, const std::string& TargetFolder, bool TargetHasHoles,
                               bool ZerosAsHoles) {
  unsigned seed = 1;
  for (const TLayout& layout : kLayouts) {
    std::string source = SourceFolder + "/source.img";
    MakeSparse(source, layout, seed += 10);
    // What the layout takes where holes are kept, to hold the copy against.
    const std::string sparse = FOther->Path("sparse.img");
    MakeSparse(sparse, layout, seed);
    const int64_t sparseAllocated = Allocated(sparse);
    unlink(sparse.c_str());
    const timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
    for (bool inKernel : {true, false}) {
      SCOPED_TRACE(std::string(layout.Name) + (inKernel ? ", in the kernel" : ", block loop"));
      ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);  // the last comparison read it
      std::string destination = TargetFolder + "/copy.img";
      unlink(destination.c_str());
      TFileDescriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
      TFileDescriptor out(open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_GE(out.Fd(), 0);
      TCopyDataRequest request;
      request.SourceFd = in.Fd();
      request.DestinationFd = out.Fd();
      request.BufferSize = 65536;
      request.InKernel = inKernel;
      request.ZerosAsHoles = ZerosAsHoles;
      request.SourceName = source;
      request.DestinationName = destination;
      int64_t progress = 0;
      request.OnProgress = [&](int64_t Bytes) {
        EXPECT_GT(Bytes, 0);
        progress += Bytes;
      };
      TCopyDataResult result = CopyData(request);
      out.Close();
      struct stat st {};  // before anything reads the copy
      stat(destination.c_str(), &st);
      EXPECT_TRUE(result.Ok()) << result.Error;
      EXPECT_EQ(result.Bytes, layout.Size);
      EXPECT_EQ(progress, layout.Size);
      EXPECT_EQ(SizeOf(destination), layout.Size);
      EXPECT_TRUE(SameBytes(source, destination));
      if (ZerosAsHoles) {
        EXPECT_LE(Allocated(destination), sparseAllocated + 64 * 1024) << "the holes were filled";
      }
      if (TargetHasHoles) {
        EXPECT_LE(Allocated(destination), Allocated(source) + 64 * 1024);
        // FAT keeps times in coarse steps; the others to the nanosecond.
        EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
        EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
      }
    }
  }
}

TEST_F(CopyDataTest, CopiesAreByteIdenticalAndKeepTheHoles) {
  {
    SCOPED_TRACE("within one filesystem");
    mkdir(FSource->Path("copies").c_str(), 0755);
    CheckCopies(FSource->MountPoint(), FSource->Path("copies"), true);
  }
  {
    SCOPED_TRACE("across filesystems");
    CheckCopies(FSource->MountPoint(), FOther->MountPoint(), true);
  }
}

TEST_F(CopyDataTest, ASourceThatDoesNotTellItsHolesIsCopiedWhole) {
  TLoopVolume ramfs(TLoopFs::Ramfs);
  ASSERT_TRUE(ramfs.Ok()) << ramfs.Error();
  CheckCopies(ramfs.MountPoint(), FOther->MountPoint(), false);
}

// A restore from a share that cannot say where the holes are (sshfs; ramfs here) leaves its pages of
// zeros as holes, as `cp --sparse=always` does.
TEST_F(CopyDataTest, ZerosOfASourceThatDoesNotTellItsHolesCanBecomeHoles) {
  TLoopVolume ramfs(TLoopFs::Ramfs);
  ASSERT_TRUE(ramfs.Ok()) << ramfs.Error();
  mkdir(FSource->Path("copies").c_str(), 0755);
  CheckCopies(ramfs.MountPoint(), FSource->Path("copies"), false, true);
}

TEST_F(CopyDataTest, ATargetWithoutHolesGetsTheWholeFile) {
  TLoopVolume fat(TLoopFs::Vfat, 64);
  if (!fat.Ok()) GTEST_SKIP() << "no FAT volume (" << fat.Error() << "); this kernel may lack the vfat driver";
  CheckCopies(FSource->MountPoint(), fat.MountPoint(), false);
}

// A copy thread that is never started: CopyFiles runs on the test's own thread.
struct TThreadCopy {
  explicit TThreadCopy(const std::string& Target, int32_t BufferSize = 65536)
      : Thread(true, {}, Target, "127.0.0.1", BufferSize, 0, 0, 0, 0) {
    Thread.SetAllowLocalTarget(true);
    Thread.SetOnLogMessage([this](TThCopyFile*, const std::string& Text, bool) { Lines.push_back(Text); });
    Thread.SetOnUpdateProgress([this](TThCopyFile* Sender, int64_t Position, const std::string&) {
      Positions.push_back(Position);
      if (OnProgress) OnProgress(*Sender, Position);
    });
  }
  bool HasLine(const std::string& Part) const {
    return std::any_of(Lines.begin(), Lines.end(), [&](const std::string& l) { return l.find(Part) != std::string::npos; });
  }
  TThCopyFile Thread;
  std::vector<std::string> Lines;
  std::vector<int64_t> Positions;
  std::function<void(TThCopyFile&, int64_t)> OnProgress;
};

TEST_F(CopyDataTest, TerminationInAHoleOrADataRunLeavesNothingBehind) {
  // 0..8 MiB data, 8..40 MiB hole, 40..64 MiB data: 12.5 % and 62.5 % are the edges of the hole.
  const TLayout layout{"stop", 64 * MiB, {{0, 8 * MiB}, {40 * MiB, 24 * MiB}}};
  MakeSparse(FSource->Path("vm.img"), layout, 7);
  struct TCase {
    const char* Name;
    int64_t StopAt;  // the first progress at or past this percentage asks the copy to stop
    bool InKernel;
  };
  const TCase cases[] = {{"in a data run", 3, true},   {"in a data run, block loop", 3, false},
                         {"in the hole", 13, true},     {"in the hole, block loop", 13, false},
                         {"in the last data run", 70, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TThreadCopy copy(FOther->MountPoint());
    copy.Thread.SetInKernelCopy(c.InKernel);
    copy.OnProgress = [&](TThCopyFile& Thread, int64_t Position) {
      if (Position >= c.StopAt) Thread.Terminate();
    };
    EXPECT_FALSE(copy.Thread.CopyFiles(FSource->Path("vm.img"), FOther->MountPoint()));
    EXPECT_TRUE(copy.Thread.CopyCutShort());
    EXPECT_EQ(FolderNames(FOther->MountPoint()), std::vector<std::string>{});
    ASSERT_FALSE(copy.Positions.empty());
    EXPECT_LT(copy.Positions.back(), 100);
    EXPECT_EQ(copy.Lines.back(), "Copy aborted");
  }
}

TEST_F(CopyDataTest, CopyKeepsModeAndTimesOfTheSource) {
  std::string source = FSource->Path("vm.img");
  MakeSparse(source, kLayouts[0], 3);
  chmod(source.c_str(), 0604);
  const timespec times[2] = {{1200000000, 5}, {1300000000, 999999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  TThreadCopy copy(FOther->MountPoint());
  ASSERT_TRUE(copy.Thread.CopyFiles(source, FOther->MountPoint()));
  struct stat st {};
  ASSERT_EQ(stat(FOther->Path("vm.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
}

TEST_F(CopyDataTest, ASourceThatChangesItsSizeDuringTheCopyIsAnError) {
  const TLayout dense{"dense", 24 * MiB, {{0, 24 * MiB}}};
  const TLayout sparse{"sparse", 24 * MiB, {{0, 8 * MiB}, {20 * MiB, 4 * MiB}}};
  struct TCase {
    const char* Name;
    const TLayout& Layout;
    bool Grow;
    bool InKernel;
  };
  const TCase cases[] = {{"dense file grows", dense, true, true},      {"dense file shrinks", dense, false, true},
                         {"sparse file grows", sparse, true, true},    {"sparse file shrinks", sparse, false, true},
                         {"dense file grows, block loop", dense, true, false},
                         {"dense file shrinks, block loop", dense, false, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string source = FSource->Path("vm.img");
    MakeSparse(source, c.Layout, 11);
    TThreadCopy copy(FOther->MountPoint());
    copy.Thread.SetInKernelCopy(c.InKernel);
    bool changed = false;
    // The copy process stops itself after its first step and goes on once the file has changed: however
    // fast it copies, the change falls into the copy.
    THeldCopyProcess held(1);
    copy.OnProgress = [&](TThCopyFile&, int64_t) {
      if (changed) return;
      changed = true;
      ASSERT_TRUE(held.WaitUntilHeld());
      struct TGoOn {
        THeldCopyProcess& Held;
        ~TGoOn() { Held.Release(); }
      } goOn{held};
      TFileDescriptor fd(open(source.c_str(), O_WRONLY | O_CLOEXEC));
      if (c.Grow) {
        std::string more = RandomBytes(1 * MiB, 99);
        ASSERT_EQ(pwrite(fd.Fd(), more.data(), more.size(), c.Layout.Size), static_cast<ssize_t>(more.size()));
      } else {
        ASSERT_EQ(ftruncate(fd.Fd(), 12 * MiB), 0);
      }
    };
    EXPECT_FALSE(copy.Thread.CopyFiles(source, FOther->MountPoint()));
    EXPECT_FALSE(copy.Thread.CopyCutShort());
    EXPECT_TRUE(changed);
    EXPECT_TRUE(copy.HasLine("changed its size during the copy"));
    EXPECT_FALSE(copy.HasLine("Copy success"));
    EXPECT_EQ(copy.Lines.back(), "Copy failed");
    EXPECT_EQ(FolderNames(FOther->MountPoint()), std::vector<std::string>{});
    unlink(source.c_str());
  }
}

// A buffer larger than one read can return once copied only the first 2 GiB and called it a success.
TEST_F(CopyDataTest, AHugeBufferSettingIsBroughtIntoRangeAndTheWholeFileIsCopied) {
  const int64_t size = 5 * 512 * MiB + 4321;  // 2.5 GiB
  const TLayout layout{"big", size, {{0, 1 * MiB}, {2048 * MiB + 4 * MiB, 1 * MiB}, {size - 100, 100}}};
  std::string source = FSource->Path("big.img");
  MakeSparse(source, layout, 21);
  TTempFolder target;  // a disk filesystem: the copy's holes keep it small
  for (bool inKernel : {true, false}) {
    SCOPED_TRACE(inKernel ? "in the kernel" : "block loop");
    TThreadCopy copy(target.Path(), INT32_MAX);
    copy.Thread.SetInKernelCopy(inKernel);
    ASSERT_TRUE(copy.Thread.CopyFiles(source, target.Path()));
    EXPECT_TRUE(copy.HasLine("    CopyBufferSize 2147483647 is out of range, " +
                             std::to_string(kMaxCopyBufferSize) + " is used"));
    std::string destination = target.Path() + "/big.img";
    EXPECT_EQ(SizeOf(destination), size);
    EXPECT_LE(Allocated(destination), 4 * MiB);
    EXPECT_TRUE(SameBytes(source, destination));
    EXPECT_LE(copy.Positions.size(), 101u);
    unlink(destination.c_str());
  }
}
}  // namespace
