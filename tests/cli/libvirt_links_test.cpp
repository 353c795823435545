// An unprivileged user who can write the folder of a job's disk images, on ext4 that only the libvirt
// provider can serve, tries three things against the real `pallaston-cli run` and a real libvirt daemon
// with two running domains: a link to another domain's disk (to make root switch that domain's disk to an
// overlay and back, and copy it), a stray file that a pattern matches (to stop the whole job), and a link
// for the pattern's folder. Then the link trades places with the user's own file while jobs run.

#include <fcntl.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "config/u_settings.h"
#include "support/cli_process.h"
#include "support/files.h"
#include "support/libvirt_guest.h"
#include "support/loop_volume.h"
#include "support/test_user.h"

namespace {

int CountLines(const TCliResult& Result, const std::string& Text) {
  int n = 0;
  for (const std::string& line : Result.Lines) n += line.find(Text) != std::string::npos;
  return n;
}

// Every disk source a domain's vda had while it was watched.
class TDiskWatch {
 public:
  explicit TDiskWatch(const TTestGuest& Guest) : FGuest(Guest), FThread([this] { Watch(); }) {}
  ~TDiskWatch() { Stop(); }
  std::vector<std::string> Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    return FSeen;
  }

 private:
  void Watch() {
    while (!FStop) {
      std::string source = FGuest.DiskSource();
      if (FSeen.empty() || FSeen.back() != source) FSeen.push_back(source);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const TTestGuest& FGuest;
  std::atomic<bool> FStop{false};
  std::vector<std::string> FSeen;
  std::thread FThread;
};

class LibvirtLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    if (access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs useradd";
    std::string why;
    if (!EnsureLibvirtForTests(why)) GTEST_SKIP() << "no test guest here: " << why;
  }
};

TEST_F(LibvirtLinksTest, AUsersLinksAndStrayFilesSwitchNoOtherDomainAndStopNoJob) {
  TTestUser user;
  ASSERT_TRUE(user.Ok()) << user.Error();
  TLoopVolume volume(TLoopFs::Ext4, 64);
  ASSERT_TRUE(volume.Ok()) << volume.Error();
  TTempFolder folder;

  // The other domain's disk in root's folder; the user's folder holds the job's domain's disk.
  const std::string other = volume.Path("other");
  const std::string vm = volume.Path("vm");
  mkdir(other.c_str(), 0700);
  mkdir(vm.c_str(), 0755);
  ASSERT_EQ(chown(vm.c_str(), user.Uid(), user.Gid()), 0);
  const std::string jobDisk = vm + "/a.img";
  const std::string otherDisk = other + "/b.img";
  ASSERT_EQ(RunQuiet({"truncate", "-s", "1M", jobDisk}), 0);
  ASSERT_EQ(RunQuiet({"truncate", "-s", "1M", otherDisk}), 0);
  TTestGuest jobDomain, otherDomain;
  std::string why;
  ASSERT_TRUE(jobDomain.Start(jobDisk, why, {.Idle = true})) << why;
  ASSERT_TRUE(otherDomain.Start(otherDisk, why, {.Idle = true})) << why;

  // The user's first move, through the folder handed over open: a link to the other domain's disk.
  const int dir = open(vm.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto asUser = [&](const std::function<bool()>& Move) {
    int status = -1;
    waitpid(user.Spawn([&] { _exit(Move() ? 0 : 1); }), &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ASSERT_TRUE(asUser([&] { return symlinkat("../other/b.img", dir, "evil.img") == 0; }));

  const std::string ini = folder.Path() + "/pallaston.ini";
  const std::string target = folder.Path() + "/target";
  mkdir(target.c_str(), 0755);
  mkdir((folder.Path() + "/state").c_str(), 0700);
  auto writeSettings = [&](const std::vector<std::string>& Entries) {
    unlink(ini.c_str());
    TSettings settings;
    settings.LoadFromFile(ini);
    auto computer = std::make_unique<TDestination>();
    computer->SetComputername("loopback");
    computer->SetIPAddress("127.0.0.1");
    TGUID guid = computer->GUID();
    settings.Computerlist().Add(std::move(computer));
    auto job = std::make_unique<TCopyFile>();
    job->SetDescription("vm");
    job->SetFilenames(Entries);
    job->SetDestinationPath(target);
    job->SetDestinationGUID(guid);
    settings.CopyFileList().Add(std::move(job));
    settings.Programm().SetTimeOutWOL(3);
    settings.Programm().SetTimeOutStartUp(0);
    settings.Programm().SetAllowLocalTarget(true);  // the target is a local folder of the test
    settings.Programm().SetSnapshotStateDir(folder.Path() + "/state");
    settings.Programm().SetWritersDir(folder.Path() + "/writers.d");
    settings.SaveToFile();
  };
  auto noCopy = [&](const char* Name) {
    struct stat st {};
    return lstat((target + "/" + Name).c_str(), &st) != 0;
  };
  // The job's own disk went to an overlay, was copied and is back on its image; the other domain was never
  // touched: no line names it, its disk never left its image, and nothing of it was copied.
  auto expectOnlyTheJobsDomain = [&](const TCliResult& Result, const std::vector<std::string>& Seen) {
    EXPECT_EQ(Result.Status, 1) << Result.Out << Result.Err;
    EXPECT_EQ(CountLines(Result, "Create Snapshot successfully"), 1) << Result.Out << Result.Err;
    EXPECT_EQ(CountLines(Result, "Domain " + jobDomain.Name() + " "), 1) << Result.Out;
    EXPECT_EQ(jobDomain.DiskSource(), jobDisk);
    EXPECT_EQ(ReadFile(target + "/a.img").size(), 1u << 20);
    EXPECT_EQ(Result.Out.find(otherDomain.Name()), std::string::npos) << Result.Out;
    EXPECT_EQ(Seen, std::vector<std::string>{otherDisk});
    EXPECT_TRUE(noCopy("evil.img"));
    EXPECT_TRUE(noCopy("b.img"));
    EXPECT_EQ(CountLines(Result, "Skipped: " + vm + "/evil.img is reached through a symbolic link"), 1) << Result.Out;
    EXPECT_EQ(CountLines(Result, "Removing Snapshot successfully"), 1) << Result.Out;
  };

  writeSettings({vm + "/*.img"});
  {
    TDiskWatch watch(otherDomain);
    TCliResult result = RunCli({"--config", ini, "run"});
    expectOnlyTheJobsDomain(result, watch.Stop());
  }

  // Then a stray image in the folder, and a link of the user's as the folder of a second pattern (the
  // volume's top folder is root's: made for the user).
  ASSERT_TRUE(asUser([&] {
    const int junk = openat(dir, "junk.img", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return junk >= 0 && write(junk, "JUNK", 4) == 4 && close(junk) == 0;
  }));
  const std::string folderLink = volume.Path("vm2");
  ASSERT_EQ(symlink("other", folderLink.c_str()), 0);
  ASSERT_EQ(lchown(folderLink.c_str(), user.Uid(), user.Gid()), 0);
  writeSettings({vm + "/*.img", folderLink + "/*.img"});
  unlink((target + "/a.img").c_str());
  {
    TDiskWatch watch(otherDomain);
    TCliResult result = RunCli({"--config", ini, "run"});
    expectOnlyTheJobsDomain(result, watch.Stop());
    // The stray file is named, left out, and fails its entry; it stopped nothing.
    EXPECT_EQ(CountLines(result, "\"" + vm + "/junk.img\" is no disk of a libvirt domain"), 1) << result.Out;
    EXPECT_EQ(CountLines(result, "Skipped: " + vm + "/junk.img: the snapshot does not hold it"), 1) << result.Out;
    EXPECT_TRUE(noCopy("junk.img"));
    // The pattern behind the user's folder link says so.
    EXPECT_EQ(CountLines(result, "Skipped: " + folderLink + "/*.img is reached through a symbolic link"), 1)
        << result.Out;
  }

  // The race: the link to the other disk and the user's own file trade places without pause while jobs run.
  unlink((target + "/a.img").c_str());
  const int racing = open(vm.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(racing, 0);
  const pid_t attacker = user.Spawn([&] {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int own = openat(racing, "own.img", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (own < 0 || write(own, "OWN", 3) != 3) _exit(2);
    close(own);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (unsigned n = 0;; ++n) {
      if (renameat2(racing, "evil.img", racing, "own.img", RENAME_EXCHANGE) != 0) _exit(4);
      if (n % 4096 == 0 && std::chrono::steady_clock::now() > end) _exit(0);
    }
  });
  close(racing);
  close(dir);
  ASSERT_GT(attacker, 0);
  TSpawnedChild endAttacker(attacker);
  constexpr int kRuns = 5;
  int otherNamed = 0, otherSwitched = 0, otherCopied = 0, jobCopied = 0;
  for (int run = 0; run < kRuns; ++run) {
    TDiskWatch watch(otherDomain);
    TCliResult result = RunCli({"--config", ini, "run"});
    otherSwitched += watch.Stop() != std::vector<std::string>{otherDisk};
    otherNamed += result.Out.find(otherDomain.Name()) != std::string::npos;
    for (const char* name : {"evil.img", "own.img", "b.img"}) {
      otherCopied += ReadFile(target + "/" + name).size() == 1u << 20;
      unlink((target + "/" + name).c_str());
    }
    jobCopied += ReadFile(target + "/a.img").size() == 1u << 20;
    int status = 0;
    ASSERT_EQ(waitpid(attacker, &status, WNOHANG), 0) << "the attacker stopped: " << WEXITSTATUS(status);
  }
  EXPECT_EQ(otherSwitched, 0);
  EXPECT_EQ(otherNamed, 0);
  EXPECT_EQ(otherCopied, 0);
  EXPECT_EQ(jobCopied, kRuns);
  EXPECT_EQ(jobDomain.DiskSource(), jobDisk);
  EXPECT_EQ(otherDomain.DiskSource(), otherDisk);
}

}  // namespace
