// An unprivileged user who can write a source folder puts symbolic links where the job expects its
// images, hoping that root copies a file the user cannot read (or the live file instead of the
// snapshot's) to the share. Tried on the real `pallaston-cli run` with XFS (reflink) and btrfs sources.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "config/u_settings.h"
#include "support/cli_process.h"
#include "support/files.h"
#include "support/loop_volume.h"
#include "support/test_user.h"

namespace {
int CountLines(const TCliResult& Result, const std::string& Text) {
  int n = 0;
  for (const std::string& line : Result.Lines) n += line.find(Text) != std::string::npos;
  return n;
}

class SourceLinksTest : public ::testing::TestWithParam<TLoopFs> {
protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    if (access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs useradd";
  }
};

TEST_P(SourceLinksTest, OnlyLinksWithinTheSnapshotToTheLinkOwnersFilesAreCopied) {
  TTestUser user;
  ASSERT_TRUE(user.Ok());
  TLoopVolume source(GetParam());
  ASSERT_TRUE(source.Ok()) << source.Error();
  TLoopVolume target(TLoopFs::Tmpfs, 16);
  ASSERT_TRUE(target.Ok()) << target.Error();
  TTempFolder folder;

  // Root's files: one on another filesystem, one on the source volume in a folder only root may enter.
  const std::string outside = folder.Path() + "/shadow-like";
  WriteFile(outside, "SECRET-OUTSIDE");
  chmod(outside.c_str(), 0600);
  mkdir(source.Path("secret").c_str(), 0700);
  WriteFile(source.Path("secret/root.img"), "SECRET-INSIDE");
  chmod(source.Path("secret/root.img").c_str(), 0600);
  // The user's folder with the user's own image and the user's links.
  mkdir(source.Path("vm").c_str(), 0755);
  ASSERT_EQ(chown(source.Path("vm").c_str(), user.Uid(), user.Gid()), 0);
  WriteFile(source.Path("vm/own.img"), "OWN");
  ASSERT_EQ(chown(source.Path("vm/own.img").c_str(), user.Uid(), user.Gid()), 0);
  struct {
    const char* Name;
    std::string Target;
    bool Copied;
  } links[] = {
      {"evil-outside.img", outside, false},                          // absolute, another filesystem
      {"evil-inside.img", "../secret/root.img", false},              // stays in the snapshot, root's file
      {"evil-live.img", source.Path("secret/root.img"), false},      // absolute: would read the live file
      {"mine.img", "own.img", true},                                 // the user's own file
  };
  // A folder of the user's swapped for a link to root's folder, named first: the job goes on after it.
  const std::string folderLink = source.Path("vm/dir");
  ASSERT_EQ(symlink("../secret", folderLink.c_str()), 0);
  ASSERT_EQ(lchown(folderLink.c_str(), user.Uid(), user.Gid()), 0);
  std::vector<std::string> entries = {folderLink + "/root.img"};
  for (auto& l : links) {
    std::string path = source.Path(std::string("vm/") + l.Name);
    ASSERT_EQ(symlink(l.Target.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), user.Uid(), user.Gid()), 0);
    entries.push_back(path);
  }

  std::string ini = folder.Path() + "/pallaston.ini";
  mkdir((folder.Path() + "/state").c_str(), 0700);
  {
    TSettings settings;
    settings.LoadFromFile(ini);
    auto computer = std::make_unique<TDestination>();
    computer->SetComputername("loopback");
    computer->SetIPAddress("127.0.0.1");
    TGUID guid = computer->GUID();
    settings.Computerlist().Add(std::move(computer));
    const std::vector<std::pair<const char*, std::vector<std::string>>> jobs = {
        {"named", entries}, {"pattern", {source.Path("vm/*.img")}}, {"folder link", {folderLink + "/*.img"}}};
    for (const auto& [name, list] : jobs) {
      auto job = std::make_unique<TCopyFile>();
      job->SetDescription(name);
      job->SetFilenames(list);
      job->SetDestinationPath(target.MountPoint());
      job->SetDestinationGUID(guid);
      settings.CopyFileList().Add(std::move(job));
    }
    settings.Programm().SetTimeOutWOL(3);
    settings.Programm().SetTimeOutStartUp(0);
    settings.Programm().SetSnapshotStateDir(folder.Path() + "/state");
    settings.Programm().SetWritersDir(folder.Path() + "/writers.d");
    settings.SaveToFile();
  }

  TCliResult result = RunCli({"--config", ini, "run"});
  EXPECT_EQ(result.Status, 1) << result.Out << result.Err;
  EXPECT_EQ(CountLines(result, "Create Snapshot successfully"), 3) << "a link to another filesystem fails no snapshot\n"
                                                                   << result.Out << result.Err;
  // Each bad link once by name and once through the pattern, the folder link by name and as a pattern's
  // folder (whose files are never listed).
  EXPECT_EQ(CountLines(result, "is reached through a symbolic link"), 8) << result.Out;
  EXPECT_EQ(CountLines(result, "Skipped: " + folderLink + "/*.img is reached through a symbolic link: "), 1)
      << result.Out;
  // The pattern behind the folder link lists nothing of root's folder.
  size_t folderJob = result.Lines.size();
  for (size_t i = 0; i < result.Lines.size(); ++i)
    if (result.Lines[i].find(": folder link") != std::string::npos) folderJob = i;
  ASSERT_LT(folderJob, result.Lines.size()) << result.Out;
  for (size_t i = folderJob; i < result.Lines.size(); ++i) EXPECT_EQ(result.Lines[i].find("root.img"), std::string::npos);
  EXPECT_EQ(CountLines(result, "Sourcefile not Found"), 0) << result.Out;
  for (auto& l : links) {
    SCOPED_TRACE(l.Name);
    std::string copy = target.MountPoint() + "/" + l.Name;
    if (l.Copied) {
      EXPECT_EQ(ReadFile(copy), "OWN");
    } else {
      struct stat st {};
      EXPECT_NE(lstat(copy.c_str(), &st), 0) << "copied: " << ReadFile(copy);
    }
  }
  EXPECT_EQ(ReadFile(target.MountPoint() + "/own.img"), "OWN");
  struct stat st {};
  EXPECT_NE(lstat((target.MountPoint() + "/root.img").c_str(), &st), 0) << "copied through the folder link";
  EXPECT_EQ(result.Out.find("SECRET"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceLinksTest, ::testing::Values(TLoopFs::Xfs, TLoopFs::Btrfs),
                         [](const auto& Info) { return Info.param == TLoopFs::Xfs ? "XfsReflink" : "Btrfs"; });
}  // namespace
