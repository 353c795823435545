// The kept copies at a destination as an administrator handles them with pallaston-cli: two real runs
// out of a loop-mounted XFS volume into a tmpfs share, then generations, verify, restore and prune, and
// config check and the run on bad retention values.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/inifile.h"
#include "config/u_settings.h"
#include "copy/generations.h"
#include "support/cli_process.h"
#include "support/files.h"
#include "support/loop_volume.h"

namespace {
bool HasText(const TCliResult& Result, const std::string& Text) {
  return Result.Out.find(Text) != std::string::npos || Result.Err.find(Text) != std::string::npos;
}

// A sparse image: data, a hole of 6 MiB, data.
void WriteSparseImage(const std::string& Path, unsigned Seed) {
  int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string head = RandomBytes(1 << 20, Seed), tail = RandomBytes(1 << 20, Seed + 100);
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), 7 << 20), static_cast<ssize_t>(tail.size()));
  close(fd);
}

class HistoryCliTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FSource = std::make_unique<TLoopVolume>(TLoopFs::Xfs);
    ASSERT_TRUE(FSource->Ok()) << FSource->Error();
    FTarget = std::make_unique<TLoopVolume>(TLoopFs::Tmpfs, 64);
    ASSERT_TRUE(FTarget->Ok()) << FTarget->Error();
    mkdir(FSource->Path("vm").c_str(), 0755);
    mkdir(FSource->Path("restore").c_str(), 0755);
    FIni = FFolder.Path() + "/pallaston.ini";
    mkdir((FFolder.Path() + "/state").c_str(), 0700);
    TSettings settings;
    settings.LoadFromFile(FIni);
    auto computer = std::make_unique<TDestination>();
    computer->SetComputername("loopback");
    computer->SetIPAddress("127.0.0.1");
    TGUID guid = computer->GUID();
    settings.Computerlist().Add(std::move(computer));
    auto job = std::make_unique<TCopyFile>();
    job->SetDescription("vms");
    job->SetFilenames({FSource->Path("vm/disk.img")});
    job->SetDestinationPath(FTarget->MountPoint());
    job->SetDestinationGUID(guid);
    settings.CopyFileList().Add(std::move(job));
    settings.Programm().SetTimeOutWOL(3);
    settings.Programm().SetTimeOutStartUp(0);
    settings.Programm().SetSnapshotStateDir(FFolder.Path() + "/state");
    settings.Programm().SetWritersDir(FFolder.Path() + "/writers.d");
    settings.Programm().SetIndexDir(FFolder.Path() + "/index");
    settings.Programm().SetKeep({3, 0, 0, 0, 0});
    settings.SaveToFile();
  }
  TCliResult Cli(std::vector<std::string> Args) {
    Args.insert(Args.begin(), {"--config", FIni});
    return RunCli(Args);
  }

  std::unique_ptr<TLoopVolume> FSource;
  std::unique_ptr<TLoopVolume> FTarget;
  TTempFolder FFolder;
  std::string FIni;
};
}  // namespace

TEST_F(HistoryCliTest, GenerationsVerifyRestoreAndPruneWorkOnTheKeptCopies) {
  WriteSparseImage(FSource->Path("vm/disk.img"), 1);
  const std::string first = ReadFile(FSource->Path("vm/disk.img"));
  TCliResult run = Cli({"run", "--json", FFolder.Path() + "/run1.json"});
  ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
  WriteSparseImage(FSource->Path("vm/disk.img"), 2);
  run = Cli({"run", "--json", FFolder.Path() + "/run2.json"});
  ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
  EXPECT_TRUE(HasText(run, "Old copy kept as " + FTarget->MountPoint() + "/disk.img.")) << run.Out;
  EXPECT_NE(ReadFile(FFolder.Path() + "/run2.json").find("\"generations_kept\": 2"), std::string::npos)
      << ReadFile(FFolder.Path() + "/run2.json");

  std::vector<TGenerationFile> kept;
  {
    int folder = open(FTarget->MountPoint().c_str(), O_RDONLY | O_DIRECTORY);
    kept = ListGenerationFiles(folder, "disk.img");
    close(folder);
  }
  ASSERT_EQ(kept.size(), 1u);
  const std::string generation = kept[0].FileName;

  TCliResult list = Cli({"generations", "vms"});
  EXPECT_EQ(list.Status, 0) << list.Out << list.Err;
  EXPECT_TRUE(HasText(list, "checksum recorded  disk.img\n")) << list.Out;
  EXPECT_TRUE(HasText(list, kept[0].Stamp + "  8388608 bytes  checksum recorded  " + generation)) << list.Out;

  TCliResult verify = Cli({"verify"});
  EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;
  EXPECT_TRUE(HasText(verify, "ok: " + FTarget->MountPoint() + "/" + generation)) << verify.Out;

  // The older copy back, holes and all.
  const std::string restored = FSource->Path("restore/disk.img");
  TCliResult restore = Cli({"restore", "vms", "disk.img", "--generation", kept[0].Stamp, "--to", restored});
  ASSERT_EQ(restore.Status, 0) << restore.Out << restore.Err;
  EXPECT_TRUE(ReadFile(restored) == first);
  struct stat st {};
  ASSERT_EQ(stat(restored.c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, st.st_size) << "the holes were filled";
  restore = Cli({"restore", "vms", "disk.img", "--to", restored});
  EXPECT_EQ(restore.Status, 1);
  EXPECT_TRUE(HasText(restore, "--force replaces it")) << restore.Err;
  EXPECT_TRUE(ReadFile(restored) == first);
  restore = Cli({"restore", "vms", "disk.img", "--to", restored, "--force"});
  EXPECT_EQ(restore.Status, 0) << restore.Err;
  EXPECT_TRUE(ReadFile(restored) == ReadFile(FSource->Path("vm/disk.img")));

  // One byte of the generation damaged on the share: verify and restore find it.
  {
    int fd = open((FTarget->MountPoint() + "/" + generation).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "X", 1, 5000), 1);
    close(fd);
  }
  verify = Cli({"verify", "vms", "--json", FFolder.Path() + "/verify.json"});
  EXPECT_EQ(verify.Status, 1);
  EXPECT_TRUE(HasText(verify, "differs: " + FTarget->MountPoint() + "/" + generation)) << verify.Out;
  EXPECT_TRUE(HasText(verify, "ok: " + FTarget->MountPoint() + "/disk.img")) << verify.Out;
  EXPECT_NE(ReadFile(FFolder.Path() + "/verify.json").find("\"state\": \"differs\""), std::string::npos);
  EXPECT_EQ(Cli({"verify", "vms", "--newest"}).Status, 0);
  restore = Cli({"restore", "vms", "disk.img", "--generation", kept[0].Stamp, "--to", FSource->Path("restore/bad.img")});
  EXPECT_EQ(restore.Status, 1);
  EXPECT_TRUE(HasText(restore, "differs from its recorded checksum")) << restore.Err;
  EXPECT_NE(access(FSource->Path("restore/bad.img").c_str(), F_OK), 0);

  // The job now keeps only the newest copy: a dry prune says so and removes nothing, prune removes.
  {
    TIniFile ini(FIni);
    ini.WriteInteger("Copyfile", "KeepLast0", 1);
    ini.UpdateFile();
  }
  TCliResult prune = Cli({"prune", "--dry-run", "vms"});
  EXPECT_EQ(prune.Status, 0) << prune.Out << prune.Err;
  EXPECT_TRUE(HasText(prune, "would remove " + generation)) << prune.Out;
  EXPECT_EQ(access((FTarget->MountPoint() + "/" + generation).c_str(), F_OK), 0);
  prune = Cli({"prune", "vms"});
  EXPECT_TRUE(HasText(prune, "remove  " + generation)) << prune.Out;
  EXPECT_NE(access((FTarget->MountPoint() + "/" + generation).c_str(), F_OK), 0);
  EXPECT_EQ(Cli({"verify", "vms"}).Status, 0);
}

TEST_F(HistoryCliTest, ConfigCheckReportsBadRetentionValues) {
  WriteFile(FSource->Path("vm/disk.img"), "x");
  {
    TIniFile ini(FIni);
    ini.WriteString("Program", "KeepDaily", "-2");
    ini.WriteString("Program", "KeepWeekly", "many");
    ini.WriteString("Copyfile", "KeepMonthly0", "-1");
    ini.WriteString("Program", "ReadBackDays", "-3");
    ini.UpdateFile();
  }
  TCliResult check = Cli({"config", "check"});
  EXPECT_NE(check.Status, 0);
  EXPECT_TRUE(HasText(check, "KeepDaily")) << check.Out << check.Err;
  EXPECT_TRUE(HasText(check, "KeepWeekly")) << check.Out << check.Err;
  EXPECT_TRUE(HasText(check, "KeepMonthly0")) << check.Out << check.Err;
  EXPECT_TRUE(HasText(check, "-3 is out of range (nights, 0 turns the read-back off); 14 is used")) << check.Out << check.Err;
  // config show names what the run uses.
  TCliResult show = Cli({"config", "show"});
  EXPECT_TRUE(HasText(show, "ReadBackDays=14\n")) << show.Out;
  EXPECT_TRUE(HasText(show, "IndexDir=" + FFolder.Path() + "/index\n")) << show.Out;
  // The run says so too, and uses 0.
  TCliResult run = Cli({"run"});
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  EXPECT_TRUE(HasText(run, "Warnung: KeepWeekly=many in [Program] is no whole number of 0 or more; 0 is used"))
      << run.Out;
  EXPECT_TRUE(HasText(run, "Warnung: KeepMonthly0=-1 in [Copyfile]")) << run.Out;
  TSettings settings;
  settings.LoadFromFile(FIni);
  EXPECT_EQ(settings.Programm().Keep(), (TKeepValues{3, 0, 0, 0, 0}));
  EXPECT_EQ(settings.CopyFileList()[0]->Keep(), (TKeepValues{-1, -1, -1, 0, -1}));
}
