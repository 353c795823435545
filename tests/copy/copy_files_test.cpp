// The block copy out of a source volume into a destination folder: the bytes, the progress events and
// what stays behind when a copy cannot complete.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "copy/checksum_lock.h"
#include "copy/th_copyfile.h"
#include "support/held_copy_process.h"
#include "support/files.h"
#include "support/loop_volume.h"

namespace {
std::vector<std::string> FolderNames(const std::string& Path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(Path.c_str())) {
    while (dirent* e = readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Records every event of a copy thread that is never started: CopyFiles runs on the test's own thread.
struct TEventLog {
  std::vector<std::string> Lines;
  std::vector<int64_t> Updates;
  int Starts = 0;
  int Ends = 0;
  void Wire(TThCopyFile& Thread) {
    Thread.SetOnLogMessage([this](TThCopyFile*, const std::string& Text, bool) { Lines.push_back(Text); });
    Thread.SetOnUpdateProgress([this](TThCopyFile*, int64_t Position, const std::string&) { Updates.push_back(Position); });
    Thread.SetOnStartProgress([this](TThCopyFile*, int64_t) { ++Starts; });
    Thread.SetOnEndProgress([this](TThCopyFile*) { ++Ends; });
  }
};

class CopyFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FSource = std::make_unique<TLoopVolume>(TLoopFs::Xfs);
    ASSERT_TRUE(FSource->Ok()) << FSource->Error();
    mkdir(FSource->Path("vm").c_str(), 0755);
  }
  std::unique_ptr<TThCopyFile> MakeThread(int32_t BufferSize) {
    auto thread = std::make_unique<TThCopyFile>(true, std::vector<std::string>{}, FTarget.Path(), "127.0.0.1",
                                                BufferSize, 0, 0, 0, 0);
    FEvents.Wire(*thread);
    thread->SetAllowLocalTarget(true);
    return thread;
  }
  std::unique_ptr<TLoopVolume> FSource;
  TTempFolder FTarget;
  TEventLog FEvents;
};

TEST_F(CopyFilesTest, CopiedBytesEqualTheSource) {
  struct {
    const char* Name;
    size_t Size;
    int32_t Buffer;
  } cases[] = {
      {"single.vhdx", 3 * 1024 * 1024 + 17, 65536},
      {"empty.img", 0, 8192},
      {"exact.img", 8192, 8192},
      {"one-byte.img", 1, 4096},
  };
  unsigned seed = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FEvents = {};
    std::string data = RandomBytes(c.Size, seed++);
    WriteFile(FSource->Path("vm/") + c.Name, data);
    auto thread = MakeThread(c.Buffer);
    EXPECT_TRUE(thread->CopyFiles(FSource->Path("vm/") + c.Name, FTarget.Path()));
    EXPECT_EQ(ReadFile(FTarget.Path() + "/" + c.Name), data);
    EXPECT_EQ(FEvents.Starts, 1);
    EXPECT_EQ(FEvents.Ends, 1);
    ASSERT_FALSE(FEvents.Updates.empty());
    EXPECT_EQ(FEvents.Updates.back(), 100);
    if (c.Size == 0) {
      EXPECT_EQ(FEvents.Updates.size(), 1u) << "a 0-byte file raises no percentage update";
    }
    EXPECT_LE(FEvents.Updates.size(), 101u);
    for (size_t i = 1; i + 1 < FEvents.Updates.size(); ++i) EXPECT_GT(FEvents.Updates[i], FEvents.Updates[i - 1]);
    EXPECT_EQ(FEvents.Lines.back(), "Copy success");
    EXPECT_EQ(FEvents.Lines.front(), "+-- Copy " + FSource->Path("vm/") + c.Name + " ==> " + FTarget.Path() + "/" + c.Name);
  }
  // Nothing but the final names is left in the destination.
  EXPECT_EQ(FolderNames(FTarget.Path()), (std::vector<std::string>{"empty.img", "exact.img", "one-byte.img", "pallaston.sha256", "single.vhdx"}));
}

TEST_F(CopyFilesTest, WildcardCopiesEveryMatchingFileAndSkipsFolders) {
  std::map<std::string, std::string> files = {{"a.vhdx", RandomBytes(100000, 7)},
                                              {"b.vhdx", RandomBytes(5000, 8)},
                                              {".hidden.vhdx", RandomBytes(10, 9)}};
  for (auto& [name, data] : files) WriteFile(FSource->Path("vm/") + name, data);
  WriteFile(FSource->Path("vm/notes.txt"), "not matched");
  mkdir(FSource->Path("vm/dir.vhdx").c_str(), 0755);
  auto thread = MakeThread(4096);
  EXPECT_TRUE(thread->CopyFiles(FSource->Path("vm/*.vhdx"), FTarget.Path() + "/"));
  for (auto& [name, data] : files) EXPECT_EQ(ReadFile(FTarget.Path() + "/" + name), data) << name;
  EXPECT_EQ(FolderNames(FTarget.Path()), (std::vector<std::string>{".hidden.vhdx", "a.vhdx", "b.vhdx", "pallaston.sha256"}));
  EXPECT_EQ(FEvents.Starts, 3);
  EXPECT_EQ(FEvents.Ends, 3);
  // One percentage scale over the whole entry: never more than 101 updates, never backwards.
  EXPECT_LE(FEvents.Updates.size(), 101u);
  EXPECT_TRUE(std::is_sorted(FEvents.Updates.begin(), FEvents.Updates.end()));
  EXPECT_EQ(GetFileCount(FSource->Path("vm/*.vhdx")), 3);
  EXPECT_EQ(GetFilesSize(FSource->Path("vm/*.vhdx")), 105010);
  EXPECT_EQ(GetFileCount(FSource->Path("vm/?.vhdx")), 2);
  EXPECT_EQ(GetFilesSize(FSource->Path("vm/nothing*")), -1);
  EXPECT_EQ(GetFileCount(FSource->Path("vm/dir.vhdx")), 0);
  EXPECT_EQ(GetFileCount(FSource->Path("vm/missing.img")), -1);
}

TEST_F(CopyFilesTest, NothingToCopyFails) {
  auto thread = MakeThread(4096);
  EXPECT_FALSE(thread->CopyFiles(FSource->Path("vm/*.none"), FTarget.Path()));
  EXPECT_EQ(FEvents.Lines, (std::vector<std::string>{"Copy failed"}));
  FEvents = {};
  // A destination folder that does not exist: false at once, without a line.
  EXPECT_FALSE(thread->CopyFiles(FSource->Path("vm/*.none"), FTarget.Path() + "/gone"));
  EXPECT_TRUE(FEvents.Lines.empty());
}

TEST_F(CopyFilesTest, VanishedSourceOrUncreatableDestinationEndsTheJob) {
  // The source disappears between its enumeration and its opening.
  WriteFile(FSource->Path("vm/a.img"), "a");
  auto thread = MakeThread(4096);
  thread->SetOnLogMessage([&](TThCopyFile*, const std::string& Text, bool) {
    FEvents.Lines.push_back(Text);
    if (Text.rfind("+-- Copy ", 0) == 0) unlink(FSource->Path("vm/a.img").c_str());
  });
  EXPECT_THROW(thread->CopyFiles(FSource->Path("vm/a.img"), FTarget.Path()), ECopyFileError);
  EXPECT_EQ(FEvents.Lines.back(), "    Error: Can't open file: " + FSource->Path("vm/a.img") + "!");
  EXPECT_TRUE(FolderNames(FTarget.Path()).empty());

  // A folder stands where the destination file would go.
  FEvents = {};
  WriteFile(FSource->Path("vm/b.img"), "b");
  mkdir((FTarget.Path() + "/b.img").c_str(), 0755);
  thread = MakeThread(4096);
  EXPECT_THROW(thread->CopyFiles(FSource->Path("vm/b.img"), FTarget.Path()), ECopyFileError);
  EXPECT_EQ(FEvents.Lines.back(), "    Error: Can't create file: " + FTarget.Path() + "/b.img (a folder has its name)");
  EXPECT_EQ(FolderNames(FTarget.Path()), (std::vector<std::string>{"b.img"}));
}

TEST_F(CopyFilesTest, TerminationLeavesNoFileUnderTheFinalName) {
  WriteFile(FSource->Path("vm/big.img"), RandomBytes(16 * 1024 * 1024, 3));
  WriteFile(FTarget.Path() + "/big.img.keep", "other");
  auto thread = MakeThread(4096);
  thread->SetInKernelCopy(false);
  // The copy process stops itself at 30 % and is let go only once the stop request waits for it: it
  // cannot finish the file first, however fast it copies.
  THeldCopyProcess held(16 * 1024 * 1024 * 3 / 10);
  std::thread releaser;
  thread->SetOnUpdateProgress([&](TThCopyFile* Sender, int64_t Position, const std::string&) {
    if (Position < 30 || Sender->Terminated()) return;
    ASSERT_TRUE(held.WaitUntilHeld());
    Sender->Terminate();
    releaser = std::thread([&held] {
      held.WaitUntilSignalled(SIGUSR1);
      held.Release();
    });
  });
  EXPECT_FALSE(thread->CopyFiles(FSource->Path("vm/big.img"), FTarget.Path()));
  if (releaser.joinable()) releaser.join();
  EXPECT_TRUE(thread->CopyCutShort());
  EXPECT_EQ(FolderNames(FTarget.Path()), (std::vector<std::string>{"big.img.keep"}));
  EXPECT_EQ(FEvents.Lines.back(), "Copy aborted");
}

TEST_F(CopyFilesTest, FullTargetVolumeLeavesNoFileUnderTheFinalName) {
  TLoopVolume target(TLoopFs::Tmpfs, 1);
  ASSERT_TRUE(target.Ok()) << target.Error();
  WriteFile(FSource->Path("vm/a.img"), RandomBytes(100 * 1024, 4));
  WriteFile(FSource->Path("vm/b.img"), RandomBytes(3 * 1024 * 1024, 5));
  auto thread = MakeThread(65536);
  EXPECT_FALSE(thread->CopyFiles(FSource->Path("vm/*.img"), target.MountPoint()));
  EXPECT_FALSE(thread->CopyCutShort());
  // The file that fitted is there whole; the one that did not is gone, temporary name included.
  EXPECT_EQ(FolderNames(target.MountPoint()), (std::vector<std::string>{"a.img", "pallaston.sha256"}));
  EXPECT_EQ(ReadFile(target.MountPoint() + "/a.img").size(), 100u * 1024);
  EXPECT_EQ(FEvents.Lines.back(), "Copy failed");
  bool writeError = false;
  for (auto& line : FEvents.Lines) writeError |= line.rfind("    Error: Can't write file: " + target.MountPoint() + "/b.img", 0) == 0;
  EXPECT_TRUE(writeError);
}
}  // namespace

namespace {
// Anyone who can write a share can give files the names of a copy's temporaries, as many as they like:
// only the running account's own leftovers go, and the log says so in one line.
TEST_F(CopyFilesTest, OnlyOwnLeftoverTemporariesAreRemovedWithOneLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  WriteFile(FSource->Path("vm/disk.img"), "NEW");
  // Named as temporaries of this host whose writer (a process id that no process has) is gone.
  const std::string prefix = FTarget.Path() + "/.disk.img.pallaston-" + ChecksumHostName() + ".99999999.1.";
  std::vector<std::string> planted, own;
  for (int n = 0; n < 200; ++n) {
    char letters[8];
    std::snprintf(letters, sizeof letters, "u%05d", n);
    planted.push_back(prefix + letters);
    WriteFile(planted.back(), "planted");
    ASSERT_EQ(chown(planted.back().c_str(), 4242, 4242), 0);
  }
  for (const char* letters : {"own001", "own002", "own003"}) {
    own.push_back(prefix + letters);
    WriteFile(own.back(), "half");
  }
  auto thread = MakeThread(65536);
  EXPECT_TRUE(thread->CopyFiles(FSource->Path("vm/disk.img"), FTarget.Path()));
  EXPECT_EQ(ReadFile(FTarget.Path() + "/disk.img"), "NEW");
  for (const std::string& path : planted) EXPECT_EQ(ReadFile(path), "planted") << path;
  struct stat st {};
  for (const std::string& path : own) EXPECT_NE(lstat(path.c_str(), &st), 0) << path;
  int lines = 0;
  for (const std::string& line : FEvents.Lines) lines += line.find("partial cop") != std::string::npos;
  EXPECT_EQ(lines, 1);
  EXPECT_NE(std::find(FEvents.Lines.begin(), FEvents.Lines.end(),
                      "    Removed 3 partial copies of " + FTarget.Path() + "/disk.img of earlier runs"),
            FEvents.Lines.end());
}
}  // namespace
