// The target folder of a copy: opened once without following links, refused on the local root
// filesystem unless allowed, looked up again before each entry, and bounded in time on a dead share.

#include "copy/target_folder.h"
#include "copy/copy_temporary.h"
#include "copy/th_copyfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/dead_share.h"
#include "support/files.h"
#include "support/loop_volume.h"

namespace fs = std::filesystem;

namespace {
bool SameFilesystemAsRoot(const std::string& Path) {
  struct stat root {}, path {};
  return stat("/", &root) == 0 && stat(Path.c_str(), &path) == 0 && root.st_dev == path.st_dev;
}

// A folder on the filesystem of "/" (the system's /var/tmp is on it here), removed at the end.
class TRootFsFolder {
 public:
  TRootFsFolder() {
    char name[] = "/var/tmp/pallaston-target-XXXXXX";
    if (mkdtemp(name)) FPath = name;
  }
  ~TRootFsFolder() {
    if (FPath.empty()) return;
    umount2((FPath + "/share").c_str(), MNT_DETACH);
    std::error_code e;
    fs::remove_all(FPath, e);
  }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

constexpr std::chrono::seconds kLimit{20};
}  // namespace

class TargetFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root";
    FShare = std::make_unique<TLoopVolume>(TLoopFs::Tmpfs);
    ASSERT_TRUE(FShare->Ok()) << FShare->Error();
  }
  std::unique_ptr<TLoopVolume> FShare;
};

TEST_F(TargetFolderTest, OpensOnlyARealFolderReachedWithoutLinks) {
  fs::create_directories(FShare->Path("folder/sub"));
  fs::create_directory_symlink(FShare->Path("folder"), FShare->Path("link"));
  fs::create_directory_symlink("folder", FShare->Path("relative-link"));
  WriteFile(FShare->Path("file"), "x");
  struct {
    std::string Path;
    TTargetState State;
    std::string Reason;
  } cases[] = {
      {FShare->Path("folder"), TTargetState::tsOpen, ""},
      {FShare->Path("folder/"), TTargetState::tsOpen, ""},
      {FShare->Path("link"), TTargetState::tsRefused, "is a symbolic link"},
      {FShare->Path("relative-link/"), TTargetState::tsRefused, "is a symbolic link"},
      {FShare->Path("link/sub"), TTargetState::tsRefused, "is a symbolic link"},
      {FShare->Path("file"), TTargetState::tsRefused, "is not a folder"},
      {FShare->Path("missing"), TTargetState::tsMissing, "does not exist"},
      {FShare->Path("folder/../folder"), TTargetState::tsRefused, "\"..\""},
      {"relative/folder", TTargetState::tsRefused, "not an absolute path"},
  };
  for (const auto& c : cases) {
    TTargetFolder folder;
    TTargetCheck check = folder.Open(c.Path, kLimit);
    EXPECT_EQ(check.State, c.State) << c.Path << ": " << check.Reason;
    EXPECT_NE(check.Reason.find(c.Reason), std::string::npos) << c.Path << ": " << check.Reason;
    EXPECT_EQ(folder.IsOpen(), c.State == TTargetState::tsOpen) << c.Path;
  }
}

TEST_F(TargetFolderTest, EveryChangeStaysInsideTheOpenedFolder) {
  // The folder is swapped for a link to another folder after it was opened: whatever is created,
  // renamed or removed still happens in the folder that was opened.
  fs::create_directories(FShare->Path("target"));
  fs::create_directories(FShare->Path("victim"));
  WriteFile(FShare->Path("victim/disk.img"), "victim");
  TTargetFolder folder;
  ASSERT_TRUE(folder.Open(FShare->Path("target"), kLimit).Ok());
  fs::rename(FShare->Path("target"), FShare->Path("target.moved"));
  fs::create_directory_symlink(FShare->Path("victim"), FShare->Path("target"));

  std::string temporary;
  TFileDescriptor file(CreateCopyTemporary(folder.Fd(), "disk.img", 0600, temporary));
  ASSERT_TRUE(file.Valid());
  ForgetCopyTemporary();
  EXPECT_EQ(temporary.rfind(".disk.img.pallaston-", 0), 0u) << temporary;
  ASSERT_EQ(write(file.Fd(), "new", 3), 3);
  EXPECT_EQ(folder.Rename(temporary, "disk.img"), 0);
  EXPECT_EQ(folder.Sync(), 0);
  EXPECT_EQ(ReadFile(FShare->Path("target.moved/disk.img")), "new");
  EXPECT_EQ(folder.Unlink("disk.img"), 0);
  EXPECT_EQ(ReadFile(FShare->Path("victim/disk.img")), "victim");
  EXPECT_EQ(std::distance(fs::directory_iterator(FShare->Path("victim")), fs::directory_iterator()), 1);
  // Looked up again, the path leads elsewhere now.
  TTargetCheck again = folder.Recheck(kLimit);
  EXPECT_EQ(again.State, TTargetState::tsRefused) << again.Reason;
  // A small file is never written through a link or into a pipe.
  fs::create_symlink(FShare->Path("victim/disk.img"), FShare->Path("target.moved/shutdownfile.txt"));
  EXPECT_EQ(folder.WriteSmallFile("shutdownfile.txt", "x"), "the file is a symbolic link");
  ASSERT_EQ(mkfifo(FShare->Path("target.moved/fifo").c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(folder.WriteSmallFile("fifo", "x"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "a write into a pipe would block for good";
  EXPECT_EQ(ReadFile(FShare->Path("victim/disk.img")), "victim");
  EXPECT_EQ(folder.WriteSmallFile("note.txt", "one line\r\n"), "");
  EXPECT_EQ(ReadFile(FShare->Path("target.moved/note.txt")), "one line\r\n");
  TTargetFolder::TSpace space = folder.Space();
  EXPECT_GT(space.Size, 0) << space.Reason;
  EXPECT_GE(space.Free, 0);
}

TEST_F(TargetFolderTest, TheLocalRootFilesystemIsATargetOnlyWhenAllowed) {
  TRootFsFolder local;
  ASSERT_FALSE(local.Path().empty());
  if (!SameFilesystemAsRoot(local.Path())) GTEST_SKIP() << "/var/tmp is not on the root filesystem here";
  // A share mounted on a folder of the root filesystem is another filesystem; once it is unmounted
  // (lazily, while the run goes on), its mount point is a plain local folder again.
  const std::string share = local.Path() + "/share";
  fs::create_directory(share);
  ASSERT_EQ(mount("pallaston-share", share.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);

  TTargetFolder refused;
  TTargetCheck check = refused.Open(local.Path(), kLimit);
  EXPECT_EQ(check.State, TTargetState::tsRefused);
  EXPECT_NE(check.Reason.find("AllowLocalTarget=1"), std::string::npos) << check.Reason;
  TTargetFolder allowed;
  allowed.SetAllowLocalTarget(true);
  EXPECT_TRUE(allowed.Open(local.Path(), kLimit).Ok());

  TTargetFolder mounted;
  ASSERT_TRUE(mounted.Open(share, kLimit).Ok());
  EXPECT_TRUE(mounted.Recheck(kLimit).Ok());
  ASSERT_EQ(umount2(share.c_str(), MNT_DETACH), 0);
  EXPECT_EQ(mounted.Recheck(kLimit).State, TTargetState::tsRefused);
  TTargetFolder emptyMountPoint;
  check = emptyMountPoint.Open(share, kLimit);
  EXPECT_EQ(check.State, TTargetState::tsRefused) << check.Reason;
  EXPECT_NE(check.Reason.find("local root filesystem"), std::string::npos) << check.Reason;
}

TEST_F(TargetFolderTest, ADeadShareEndsEveryCallAtItsLimit) {
  TRootFsFolder base;
  ASSERT_FALSE(base.Path().empty());
  const std::string share = base.Path() + "/share";
  fs::create_directory(share);
  std::string error;
  int status = WithDeadShare(share, 60, [&]() -> int {
    auto start = std::chrono::steady_clock::now();
    auto took = [&] { return std::chrono::steady_clock::now() - start; };
    TTargetFolder folder;
    TTargetCheck check = folder.Open(share + "/backup", std::chrono::seconds(2));
    if (check.State != TTargetState::tsTimedOut) return 1;
    if (took() > std::chrono::seconds(8)) return 2;
    // A stop request ends the wait at once.
    start = std::chrono::steady_clock::now();
    auto stopAt = start + std::chrono::milliseconds(300);
    check = folder.Open(share, std::chrono::seconds(60), [&] { return std::chrono::steady_clock::now() > stopAt; });
    if (check.State != TTargetState::tsStopped) return 3;
    if (took() > std::chrono::seconds(5)) return 4;
    return 0;
  }, &error);
  if (status == -1) GTEST_SKIP() << "no FUSE here: " << error;
  EXPECT_EQ(status, 0);
}

TEST_F(TargetFolderTest, AFolderSwappedForALinkInATightLoopNeverLeadsTheCopyElsewhere) {
  // Someone who can write the share swaps the target folder with a link to another folder, over and
  // over, while copies run: no copy may create, replace or remove anything in the other folder.
  fs::create_directories(FShare->Path("target"));
  fs::create_directories(FShare->Path("victim"));
  WriteFile(FShare->Path("victim/disk.img"), "victim");
  fs::create_directory_symlink(FShare->Path("victim"), FShare->Path("swap"));
  TTempFolder sourceFolder;
  const std::string source = sourceFolder.Path() + "/disk.img";
  WriteFile(source, RandomBytes(100000, 5));

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = FShare->Path("target"), b = FShare->Path("swap");
    while (!stop) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int copies = 0, refused = 0;
  while (std::chrono::steady_clock::now() < end) {
    TThCopyFile thread(true, {}, FShare->Path("target"), "127.0.0.1", 65536, 0, 0, 0, 0);
    thread.SetDropCache(false);
    try {
      (thread.CopyFiles(source, FShare->Path("target")) ? copies : refused)++;
    } catch (const ECopyFileError&) {
      ++refused;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(copies + refused, 0);
  EXPECT_EQ(ReadFile(FShare->Path("victim/disk.img")), "victim");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(FShare->Path("victim"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"disk.img"});
}
