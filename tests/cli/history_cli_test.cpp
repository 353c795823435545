// The kept copies at a destination as an administrator handles them with pallaston-cli: two real runs
// out of a loop-mounted XFS volume into a tmpfs share, then generations, verify, restore and prune, and
// config check and the run on bad retention values.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <map>

#include "config/inifile.h"
#include "config/u_settings.h"
#include "copy/generations.h"
#include "support/cli_process.h"
#include "support/files.h"
#include "support/shell_run.h"
#include "support/history_job_settings.h"
#include "support/loop_volume.h"
#include "support/open_watch.h"
#include "support/test_user.h"
#include "util/textcase.h"
#include "support/sshfs_share.h"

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
    WriteHistoryJobSettings(FIni, FFolder.Path(), FSource->Path("vm/disk.img"), FTarget->MountPoint(), {3, 0, 0, 0, 0});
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

// A target folder checks out on a machine without this program's settings: each copy with the command the
// checksum file gives (coreutils alone), the whole folder with verify --folder, copies recorded before as
// plain SHA-256 lines too; a damaged byte fails both.
TEST_F(HistoryCliTest, ACopyChecksOutWithStandardToolsAndWithoutSettings) {
  WriteSparseImage(FSource->Path("vm/disk.img"), 3);
  ASSERT_EQ(Cli({"run"}).Status, 0);
  WriteSparseImage(FSource->Path("vm/disk.img"), 4);
  ASSERT_EQ(Cli({"run"}).Status, 0);
  const std::string share = FTarget->MountPoint();
  // An older copy of another file, recorded by an earlier version: its plain SHA-256 in the sha256sum line.
  const std::string old = RandomBytes(3000000, 9);
  WriteFile(share + "/old.img", old);
  struct stat st {};
  ASSERT_EQ(stat((share + "/old.img").c_str(), &st), 0);
  std::string sum = ShellOutput("sha256sum '" + share + "/old.img' | head -c 64");
  std::string manifest = ReadFile(share + "/pallaston.sha256");
  manifest += "# copy 2026-01-02_030405 " + std::to_string(st.st_ino) + " " + sum + " old.img\n# identity " +
              std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "\n" + sum + "  old.img\n";
  WriteFile(share + "/pallaston.sha256", manifest);

  // The command as the file's head gives it, for every copy listed with a checksum of the block kind.
  std::string command;
  std::istringstream lines(manifest);
  std::map<std::string, std::string> listed;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#   split ", 0) == 0) command = line.substr(4);
    if (line.rfind("# blocks:", 0) == 0) listed[line.substr(line.find("  ") + 2)] = line.substr(2, line.find("  ") - 2);
  }
  ASSERT_NE(command.find(" NAME | sha256sum"), std::string::npos) << manifest;
  ASSERT_EQ(listed.size(), 2u) << manifest;
  for (const auto& [name, checksum] : listed) {
    std::string check = command;
    check.replace(check.find("SIZE"), 4, checksum.substr(7, checksum.rfind(':') - 7));
    check.replace(check.find(" NAME "), 6, " '" + name + "' ");
    EXPECT_EQ(ShellOutput("cd '" + share + "' && " + check + " | head -c 64"), checksum.substr(checksum.rfind(':') + 1))
        << name << ": " << check;
  }
  EXPECT_EQ(ShellOutput("cd '" + share + "' && sha256sum -c pallaston.sha256 2>&1"), "old.img: OK\n");

  // No settings at all.
  TCliResult verify = RunCli({"--config", FFolder.Path() + "/none.ini", "verify", "--folder", share});
  EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;
  for (const auto& [name, checksum] : listed) EXPECT_TRUE(HasText(verify, "ok: " + share + "/" + name)) << verify.Out;
  EXPECT_TRUE(HasText(verify, "ok: " + share + "/old.img")) << verify.Out;
  for (const std::string& name : {std::string("old.img"), listed.rbegin()->first}) {
    SCOPED_TRACE(name);
    const std::string path = share + "/" + name;
    const std::string kept = ReadFile(path);
    {
      int fd = open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, "X", 1, 5000), 1);
      close(fd);
    }
    verify = RunCli({"--config", FFolder.Path() + "/none.ini", "verify", "--folder", share, "--json", "-"});
    EXPECT_EQ(verify.Status, 1) << verify.Out;
    EXPECT_TRUE(HasText(verify, "differs: " + path)) << verify.Err;
    EXPECT_NE(verify.Out.find("\"exit_status\": 1"), std::string::npos) << verify.Out;
    WriteFile(path, kept);
  }
  EXPECT_EQ(RunCli({"--config", FFolder.Path() + "/none.ini", "verify", "--folder", share + "/gone"}).Status, 1);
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

// Whoever writes the share can put device nodes and pipes under the names the program reads (a share
// mounted without "nodev"): none is ever opened, by a run, its sweep of leftovers, verify or restore, and
// each command goes on or refuses with a reason.
TEST_F(HistoryCliTest, DevicesAndPipesPlantedOnTheShareAreNeverOpened) {
  WriteSparseImage(FSource->Path("vm/disk.img"), 1);
  ASSERT_EQ(Cli({"run"}).Status, 0);
  const std::string share = FTarget->MountPoint() + "/";
  TOpenWatch watch;
  auto plant = [&](const std::string& Name, bool Pipe) {
    unlink((share + Name).c_str());
    ASSERT_TRUE(Pipe ? mkfifo((share + Name).c_str(), 0666) == 0 : MakeHarmlessDevice(share + Name)) << Name;
    ASSERT_TRUE(watch.Add(share + Name)) << Name;
  };
  plant(".disk.img.pallaston.blocks", true);
  plant(".disk.img.pallaston-AAAAAA", false);  // looks like a leftover temporary
  plant("disk.img.2020-01-01_000000", false);  // looks like a generation
  WriteSparseImage(FSource->Path("vm/disk.img"), 2);
  TCliResult run = Cli({"run"});
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  // This host keeps the index that decides the night: the pipe in the share index's place is not even
  // looked at (the new index replaces it by a rename).
  EXPECT_FALSE(HasText(run, "its block index cannot be read")) << run.Out;
  TCliResult restore = Cli({"restore", "vms", "disk.img", "--generation", "2020-01-01_000000", "--to",
                            FSource->Path("restore/a.img")});
  EXPECT_EQ(restore.Status, 1);
  EXPECT_TRUE(HasText(restore, "not a regular file")) << restore.Err;

  // The newest copy and the checksum file themselves.
  plant("disk.img", false);
  TCliResult verify = Cli({"verify", "vms"});
  EXPECT_EQ(verify.Status, 1);
  EXPECT_TRUE(HasText(verify, "unreadable (not a regular file): " + share + "disk.img")) << verify.Out;
  restore = Cli({"restore", "vms", "disk.img", "--to", FSource->Path("restore/b.img")});
  EXPECT_EQ(restore.Status, 1);
  EXPECT_TRUE(HasText(restore, "not a regular file")) << restore.Err;
  plant("pallaston.sha256", false);
  verify = Cli({"verify", "vms"});
  EXPECT_EQ(verify.Status, 1);
  EXPECT_TRUE(HasText(verify, "pallaston.sha256: pallaston.sha256: not a regular file")) << verify.Out;
  EXPECT_EQ(Cli({"generations", "vms"}).Status, 0);
  run = Cli({"run"});
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  EXPECT_TRUE(HasText(run, "set aside as pallaston.sha256.unusable-")) << run.Out;
  struct stat st {};
  ASSERT_EQ(lstat((share + "pallaston.sha256").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(ReadFile(share + "disk.img") == ReadFile(FSource->Path("vm/disk.img")));
  EXPECT_EQ(Cli({"verify", "vms", "--newest"}).Status, 0);
  EXPECT_TRUE(watch.Opened().empty()) << "opened: " << watch.Opened().front();
}

// An index that is far larger than any index of NAME, and a checksum file larger than any of this
// program's, are judged by their size before they are read: the night goes on instead of stalling, and the checksum file is set aside and written anew. Records of files
// the folder does not hold are not carried on.
TEST_F(HistoryCliTest, GiantIndexAndChecksumFileAreJudgedBeforeTheyAreRead) {
  WriteSparseImage(FSource->Path("vm/disk.img"), 1);
  ASSERT_EQ(Cli({"run"}).Status, 0);
  const std::string share = FTarget->MountPoint() + "/";
  ASSERT_EQ(truncate((share + ".disk.img.pallaston.blocks").c_str(), off_t{1} << 50), 0);
  ASSERT_EQ(truncate((share + "pallaston.sha256").c_str(), off_t{65} << 20), 0);
  WriteSparseImage(FSource->Path("vm/disk.img"), 2);
  TCliResult run = Cli({"run"});
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  // The giant index on the share is not read at all: this host keeps the index that decides the night.
  EXPECT_FALSE(HasText(run, "stalled")) << run.Out;
  EXPECT_TRUE(HasText(run, "pallaston.sha256 is larger than any checksum file of this program (68157440 bytes)); "
                           "set aside as pallaston.sha256.unusable-"))
      << run.Out;
  struct stat st {};
  ASSERT_EQ(stat((share + "pallaston.sha256").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 4096);
  EXPECT_EQ(Cli({"verify", "vms", "--newest"}).Status, 0);

  // A thousand records of files that are not there.
  std::string ghosts;
  for (int i = 0; i < 1000; ++i)
    ghosts += "# copy 2026-01-01_000000 " + std::to_string(1000 + i) + " " + std::string(64, 'a') + " ghost" +
              std::to_string(i) + "\n" + std::string(64, 'a') + "  ghost" + std::to_string(i) + "\n";
  WriteFile(share + "pallaston.sha256", ReadFile(share + "pallaston.sha256") + ghosts);
  run = Cli({"run"});
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  const std::string manifest = ReadFile(share + "pallaston.sha256");
  EXPECT_EQ(manifest.find("ghost"), std::string::npos) << manifest.substr(0, 2000);
  EXPECT_NE(manifest.find("  disk.img\n"), std::string::npos) << manifest;
}

// Restore writes as root where root decides: a link of another user on the way to --to is not followed
// (one of root is), and the file gets the mode its source had, never the share's.
TEST_F(HistoryCliTest, RestoreRefusesOthersLinksAndRestoresTheRecordedMode) {
  TTestUser alice;
  ASSERT_TRUE(alice.Ok()) << alice.Error();
  WriteSparseImage(FSource->Path("vm/disk.img"), 1);
  ASSERT_EQ(chmod(FSource->Path("vm/disk.img").c_str(), 0640), 0);
  ASSERT_EQ(Cli({"run"}).Status, 0);
  const std::string share = FTarget->MountPoint() + "/";
  ASSERT_EQ(chmod((share + "disk.img").c_str(), 0755), 0);  // what a CIFS mount without file_mode= shows

  mkdir(FSource->Path("home").c_str(), 0755);
  ASSERT_EQ(chown(FSource->Path("home").c_str(), alice.Uid(), alice.Gid()), 0);
  mkdir(FSource->Path("rootonly").c_str(), 0700);
  ASSERT_EQ(symlink(FSource->Path("rootonly").c_str(), FSource->Path("home/restore").c_str()), 0);
  ASSERT_EQ(lchown(FSource->Path("home/restore").c_str(), alice.Uid(), alice.Gid()), 0);
  TCliResult restore = Cli({"restore", "vms", "disk.img", "--to", FSource->Path("home/restore/a.img")});
  EXPECT_EQ(restore.Status, 1);
  EXPECT_TRUE(HasText(restore, "belongs to user " + std::to_string(alice.Uid()))) << restore.Err;
  EXPECT_NE(access(FSource->Path("rootonly/a.img").c_str(), F_OK), 0);
  ASSERT_EQ(lchown(FSource->Path("home/restore").c_str(), 0, 0), 0);
  restore = Cli({"restore", "vms", "disk.img", "--to", FSource->Path("home/restore/a.img")});
  ASSERT_EQ(restore.Status, 0) << restore.Err;
  struct stat st {};
  ASSERT_EQ(stat(FSource->Path("rootonly/a.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A checksum file written before modes were recorded: 0600, never the share's 0755.
  std::string manifest = ReadFile(share + "pallaston.sha256"), old;
  std::istringstream lines(manifest);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("# mode ", 0) != 0) old += line + "\n";
  ASSERT_NE(old, manifest);
  WriteFile(share + "pallaston.sha256", old);
  restore = Cli({"restore", "vms", "disk.img", "--to", FSource->Path("restore/old.img")});
  ASSERT_EQ(restore.Status, 0) << restore.Err;
  EXPECT_TRUE(HasText(restore, "checksum ok")) << restore.Out;
  ASSERT_EQ(stat(FSource->Path("restore/old.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // verify fails when its result cannot be written, though every copy is good.
  EXPECT_EQ(Cli({"verify", "vms"}).Status, 0);
  EXPECT_EQ(Cli({"verify", "vms", "--json", FFolder.Path() + "/missing/verify.json"}).Status, 1);
}

// Names on the share are chosen by whoever writes it: escape sequences reach no terminal, and bytes that
// are not UTF-8 leave the JSON valid.
TEST_F(HistoryCliTest, ShareNamesAreShownEscaped) {
  {
    TSettings settings;
    settings.LoadFromFile(FIni);
    settings.CopyFileList()[0]->SetFilenames({FSource->Path("vm/*.img")});
    settings.SaveToFile();
  }
  WriteSparseImage(FSource->Path("vm/disk.img"), 1);
  ASSERT_EQ(Cli({"run"}).Status, 0);
  const std::string share = FTarget->MountPoint() + "/";
  const std::string evil = "evil\x1b]0;owned\x07\x1b[2J.img", bad = "bad\xff.img";
  WriteFile(share + evil, "x");
  WriteFile(share + bad, "y");
  auto raw = [](const TCliResult& R) {
    return R.Out.find('\x1b') != std::string::npos || R.Out.find('\xff') != std::string::npos;
  };
  const std::string shownEvil = "evil\\x1b]0;owned\\x07\\x1b[2J.img";
  TCliResult result = Cli({"generations", "vms"});
  EXPECT_FALSE(raw(result)) << result.Out;
  EXPECT_TRUE(HasText(result, "  " + shownEvil + "\n")) << result.Out;
  EXPECT_TRUE(HasText(result, "  bad\\xff.img\n")) << result.Out;
  result = Cli({"verify", "vms", "--json", FFolder.Path() + "/verify.json"});
  EXPECT_EQ(result.Status, 1);
  EXPECT_FALSE(raw(result)) << result.Out;
  EXPECT_TRUE(HasText(result, "not listed: " + share + shownEvil)) << result.Out;
  const std::string json = ReadFile(FFolder.Path() + "/verify.json");
  EXPECT_TRUE(IsValidUtf8(json)) << json;
  EXPECT_NE(json.find("\"file\": \"bad\\\\xff.img\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"file\": \"evil\\u001b]0;owned\\u0007\\u001b[2J.img\""), std::string::npos) << json;
  result = Cli({"prune", "--dry-run", "vms"});
  EXPECT_FALSE(raw(result)) << result.Out;
  EXPECT_TRUE(HasText(result, "keep    " + shownEvil + "\n")) << result.Out;
}

// Nights of real runs into each kind of target, among them an sshfs share from the test's sshd, which keeps
// no inode numbers and cannot say where a file's holes are: each keeps what the policy keeps and lists
// every copy, another program's file named like a generation does not fail verify, and a kept copy comes
// back checked and with its holes.
TEST_F(HistoryCliTest, EveryKindOfTargetKeepsListsAndRestoresItsCopies) {
  for (const TTargetKind& c : kTargetKinds) {
    SCOPED_TRACE(c.Name);
    std::string why;
    if (c.Sshfs && !CanMountSshfs(&why)) GTEST_SKIP() << why;
    TLoopVolume volume(c.Fs, c.Fs == TLoopFs::Ext4 ? 128 : 0);
    ASSERT_TRUE(volume.Ok()) << volume.Error();
    std::unique_ptr<TSshfsShare> share;
    if (c.Sshfs) {
      share = std::make_unique<TSshfsShare>(volume.MountPoint());
      ASSERT_TRUE(share->Ok()) << share->Error();
    }
    const std::string target = share ? share->MountPoint() : volume.MountPoint();
    {
      TSettings settings;
      settings.LoadFromFile(FIni);
      settings.CopyFileList()[0]->SetDestinationPath(target);
      settings.Programm().SetKeep({3, 0, 0, 0, 0});
      settings.SaveToFile();
    }
    std::string oldest;
    for (int night = 1; night <= 5; ++night) {
      WriteSparseImage(FSource->Path("vm/disk.img"), night);
      if (night == 3) oldest = ReadFile(FSource->Path("vm/disk.img"));
      TCliResult run = Cli({"run", "--json", FFolder.Path() + "/run.json"});
      ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
      EXPECT_FALSE(HasText(run, "another file than the one its block index describes")) << run.Out;
    }
    const std::string json = ReadFile(FFolder.Path() + "/run.json");
    EXPECT_NE(json.find("\"generations_kept\": 3"), std::string::npos) << json;
    // Where nothing clones, the generation the policy lets go is patched into the new copy instead of pruned.
    if (c.Fs == TLoopFs::Ext4) {
      EXPECT_NE(json.find("\"way\": \"patch+changes\""), std::string::npos) << json;
    } else {
      EXPECT_NE(json.find("\"pruned\": [\"disk.img."), std::string::npos) << json;
    }

    std::vector<TGenerationFile> kept;
    {
      int folder = open(target.c_str(), O_RDONLY | O_DIRECTORY);
      kept = ListGenerationFiles(folder, "disk.img");
      close(folder);
    }
    ASSERT_EQ(kept.size(), 2u);
    // Another program's file that happens to look like a generation.
    const std::string foreign = "disk.img.2001-01-01_000000";
    WriteFile(target + "/" + foreign, "not ours");

    TCliResult list = Cli({"generations", "vms"});
    EXPECT_EQ(list.Status, 0) << list.Out << list.Err;
    EXPECT_TRUE(HasText(list, "checksum recorded  disk.img\n")) << list.Out;
    for (const TGenerationFile& g : kept) EXPECT_TRUE(HasText(list, "checksum recorded  " + g.FileName)) << list.Out;
    EXPECT_TRUE(HasText(list, "not this program's copy  " + foreign)) << list.Out;

    TCliResult verify = Cli({"verify", "vms"});
    EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;
    EXPECT_TRUE(HasText(verify, "not this program's copy: " + target + "/" + foreign)) << verify.Out;
    for (const TGenerationFile& g : kept) EXPECT_TRUE(HasText(verify, "ok: " + target + "/" + g.FileName)) << verify.Out;

    // The oldest kept copy back, checked, and its 6 MiB hole a hole again (sshfs cannot say where it is).
    const std::string restored = FSource->Path("restore/disk.img");
    unlink(restored.c_str());
    TCliResult restore = Cli({"restore", "vms", "disk.img", "--generation", kept[0].Stamp, "--to", restored});
    ASSERT_EQ(restore.Status, 0) << restore.Out << restore.Err;
    EXPECT_TRUE(HasText(restore, "(checksum ok)")) << restore.Out;
    EXPECT_TRUE(ReadFile(restored) == oldest);
    struct stat st {};
    ASSERT_EQ(stat(restored.c_str(), &st), 0);
    EXPECT_LE(st.st_blocks * 512, 3 << 20) << "the holes were filled";

    // The policy is applied there as anywhere: one copy left, the other program's file untouched.
    {
      TIniFile ini(FIni);
      ini.WriteInteger("Copyfile", "KeepLast0", 1);
      ini.UpdateFile();
    }
    TCliResult prune = Cli({"prune", "vms"});
    EXPECT_EQ(prune.Status, 0) << prune.Out << prune.Err;
    for (const TGenerationFile& g : kept) EXPECT_TRUE(HasText(prune, "remove  " + g.FileName)) << prune.Out;
    EXPECT_EQ(ReadFile(target + "/" + foreign), "not ours");
    EXPECT_EQ(Cli({"verify", "vms"}).Status, 0);
    {
      TIniFile ini(FIni);
      ini.DeleteKey("Copyfile", "KeepLast0");
      ini.UpdateFile();
    }
  }
}
