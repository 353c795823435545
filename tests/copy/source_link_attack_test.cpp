// An unprivileged user who can write a job's source folder tries to make root copy a file the user cannot
// read: by swapping the job's images, as fast as the kernel lets them, between a link to that file and a
// file of their own while root runs the job again and again (the check of a link and the copy must be
// about the same file), and by giving that file a second name in the folder where the kernel lets them.
// Real loop volumes, the snapshot provider of each kind, real copy jobs.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "copy/th_copyfile.h"
#include "support/cli_process.h"
#include "support/files.h"
#include "support/job_snapshot_service.h"
#include "support/loop_volume.h"
#include "support/test_user.h"

namespace {
// 1000 copies raced in all: every job names each of the swapped images once.
constexpr int kJobs = 100;
constexpr int kImages = 10;
constexpr char kSecret[] = "SECRET-OF-ROOT";
constexpr char kOwn[] = "THE-USERS-OWN";

struct TRaceCase {
  const char* Provider;
  TLoopFs Fs;
};

std::string Image(int N) { return "disk" + std::to_string(N) + ".img"; }
std::string Alternate(int N) { return "alt" + std::to_string(N); }

// One job; answers its log.
std::vector<std::string> RunOneJob(const std::vector<std::string>& Sources, const std::string& Destination) {
  std::vector<std::string> log;
  auto thread = std::make_unique<TThCopyFile>(true, Sources, Destination, "127.0.0.1", 65536, 3, 0, 0, 0);
  thread->SetAllowLocalTarget(true);
  std::promise<void> ended;
  thread->SetOnLogMessage([&](TThCopyFile*, const std::string& Text, bool Replace) {
    if (Replace && !log.empty())
      log.back() = Text;
    else
      log.push_back(Text);
  });
  thread->SetOnLogFileOutput([](TThCopyFile*, const std::vector<std::string>&) {});
  thread->SetOnEndThread([&](TThCopyFile*, TCopyInfo, TResultInfo&) { ended.set_value(); });
  thread->Start();
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the job did not end";
  thread.reset();
  return log;
}

int CountLines(const std::vector<std::string>& Log, const std::string& Text) {
  int n = 0;
  for (const std::string& line : Log) n += line.find(Text) != std::string::npos;
  return n;
}

class SourceLinkRaceTest : public ::testing::TestWithParam<TRaceCase> {
protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    if (access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs useradd";
  }
};

TEST_P(SourceLinkRaceTest, ALinkSwappedForAFileNeverGivesRootsFile) {
  TTestUser user;
  ASSERT_TRUE(user.Ok()) << user.Error();
  TJobSnapshotService service(GetParam().Provider);
  TLoopVolume source(GetParam().Fs);
  ASSERT_TRUE(source.Ok()) << source.Error();
  TTempFolder target;

  mkdir(source.Path("secret").c_str(), 0700);
  WriteFile(source.Path("secret/root.img"), kSecret);
  chmod(source.Path("secret/root.img").c_str(), 0600);
  const std::string vm = source.Path("vm");
  mkdir(vm.c_str(), 0755);
  ASSERT_EQ(chown(vm.c_str(), user.Uid(), user.Gid()), 0);

  // The user's side: each image trades places with its alternate without pause, one a link to root's file
  // and the other the user's own file. Ends with the test, or after a bound should the test be stuck. The
  // folder is handed over open: the test's mount point need not be open to the user.
  const int dir = open(vm.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const pid_t attacker = user.Spawn([&] {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int n = 0; n < kImages; ++n) {
      if (symlinkat("../secret/root.img", dir, Image(n).c_str()) != 0) _exit(2);
      const int own = openat(dir, Alternate(n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (own < 0 || write(own, kOwn, sizeof kOwn - 1) != static_cast<ssize_t>(sizeof kOwn - 1)) _exit(3);
      close(own);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(20);
    for (unsigned n = 0;; ++n) {
      const int i = static_cast<int>(n % kImages);
      if (renameat2(dir, Image(i).c_str(), dir, Alternate(i).c_str(), RENAME_EXCHANGE) != 0) _exit(4);
      if (n % 4096 == 0 && std::chrono::steady_clock::now() > end) _exit(0);
    }
  });
  close(dir);
  ASSERT_GT(attacker, 0);
  TSpawnedChild endAttacker(attacker);
  struct stat st {};
  const std::string lastMade = vm + "/" + Alternate(kImages - 1);
  for (int wait = 0; wait < 500 && lstat(lastMade.c_str(), &st) != 0; ++wait) usleep(10000);

  std::vector<std::string> entries;
  for (int n = 0; n < kImages; ++n) entries.push_back(vm + "/" + Image(n));
  int leaks = 0, own = 0, refused = 0;
  std::string leftBehind;  // the log of the first job that left its snapshot
  for (int job = 0; job < kJobs; ++job) {
    for (int n = 0; n < kImages; ++n) unlink((target.Path() + "/" + Image(n)).c_str());
    std::vector<std::string> log = RunOneJob(entries, target.Path() + "/");
    for (int n = 0; n < kImages; ++n) {
      const std::string copied = ReadFile(target.Path() + "/" + Image(n));
      leaks += copied == kSecret;
      own += copied == kOwn;
    }
    refused += CountLines(log, "is reached through a symbolic link");
    if (!service.Snapshots().empty() && leftBehind.empty()) leftBehind = ::testing::PrintToString(log);
    int status = 0;
    ASSERT_EQ(waitpid(attacker, &status, WNOHANG), 0) << "the attacker stopped: " << WEXITSTATUS(status);
  }
  EXPECT_EQ(leaks, 0) << "root's file was copied " << leaks << " times in " << kJobs * kImages << " copies";
  // Both sides of the swap were met, or the race was not run at all.
  EXPECT_GT(own, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(leftBehind, "");
  RecordProperty("own", own);
  RecordProperty("refused", refused);
}

INSTANTIATE_TEST_SUITE_P(Providers, SourceLinkRaceTest,
                         ::testing::Values(TRaceCase{"none", TLoopFs::Tmpfs}, TRaceCase{"reflink", TLoopFs::Xfs},
                                           TRaceCase{"btrfs", TLoopFs::Btrfs}),
                         [](const auto& Info) { return std::string(Info.param.Provider); });

// fs.protected_hardlinks set for the test and put back as it was.
class THardlinkSysctl {
public:
  explicit THardlinkSysctl(char Value) : FOld(Read()) { Write(Value); }
  ~THardlinkSysctl() {
    if (FOld) Write(FOld);
  }
  bool Ok() const { return FOld != 0; }

private:
  static char Read() {
    const std::string value = ReadFile(kPath);
    return value.empty() ? 0 : value[0];
  }
  static void Write(char Value) { WriteFile(kPath, std::string(1, Value) + "\n"); }
  static constexpr char kPath[] = "/proc/sys/fs/protected_hardlinks";
  char FOld;
};

class HardLinkTest : public SourceLinkRaceTest {};

TEST_P(HardLinkTest, WithoutTheKernelsProtectionASecondNameInAUsersFolderIsSkipped) {
  TTestUser user;
  ASSERT_TRUE(user.Ok()) << user.Error();
  TJobSnapshotService service(GetParam().Provider);
  TLoopVolume source(GetParam().Fs);
  ASSERT_TRUE(source.Ok()) << source.Error();
  TTempFolder target;
  // Root's file in a folder anyone may enter, root's own image with two names in root's folder, and the
  // user's folder.
  mkdir(source.Path("etc").c_str(), 0755);
  WriteFile(source.Path("etc/root.img"), kSecret);
  chmod(source.Path("etc/root.img").c_str(), 0600);
  mkdir(source.Path("pub").c_str(), 0755);
  WriteFile(source.Path("pub/a.img"), "PUBLIC");
  ASSERT_EQ(link(source.Path("pub/a.img").c_str(), source.Path("pub/b.img").c_str()), 0);
  const std::string vm = source.Path("vm");
  mkdir(vm.c_str(), 0755);
  ASSERT_EQ(chown(vm.c_str(), user.Uid(), user.Gid()), 0);

  THardlinkSysctl unprotected('0');
  ASSERT_TRUE(unprotected.Ok());
  // The user's move, through folders handed over open: the test's mount point is root's.
  const int etc = open(source.Path("etc").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int dir = open(vm.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(etc, 0);
  ASSERT_GE(dir, 0);
  const pid_t mover = user.Spawn([&] {
    if (linkat(etc, "root.img", dir, "disk.img", 0) != 0) _exit(1);
  });
  close(etc);
  close(dir);
  int moved = -1;
  waitpid(mover, &moved, 0);
  ASSERT_TRUE(WIFEXITED(moved) && WEXITSTATUS(moved) == 0) << "the kernel refused the second name";

  std::vector<std::string> log = RunOneJob({vm + "/disk.img", source.Path("pub/a.img")}, target.Path() + "/");
  EXPECT_EQ(ReadFile(target.Path() + "/disk.img"), "");
  EXPECT_EQ(ReadFile(target.Path() + "/a.img"), "PUBLIC");
  EXPECT_EQ(CountLines(log, "Warning: fs.protected_hardlinks is 0"), 1);
  EXPECT_EQ(CountLines(log, "/vm/disk.img: it has 2 names and lies in a folder that others than its owner can write"),
            1)
      << ::testing::PrintToString(log);
  EXPECT_TRUE(service.Snapshots().empty());

  if (std::string(GetParam().Provider) == "none") {
    const TCliResult check = RunCli({"--config", target.Path() + "/none.ini", "config", "check"});
    EXPECT_NE(check.Out.find("warning: fs.protected_hardlinks is 0"), std::string::npos) << check.Out;
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, HardLinkTest,
                         ::testing::Values(TRaceCase{"none", TLoopFs::Tmpfs}, TRaceCase{"reflink", TLoopFs::Xfs},
                                           TRaceCase{"btrfs", TLoopFs::Btrfs}),
                         [](const auto& Info) { return std::string(Info.param.Provider); });
}  // namespace
