// The run stays in the mount namespace it was started in: a share that is mounted while the run waits
// for the target folder is used, whether "/" propagates mounts (shared) or not (private, as in many
// containers and without systemd).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "config/u_settings.h"
#include "support/files.h"
#include "support/loop_volume.h"

namespace {
// In a child with a mount namespace of its own whose "/" has the propagation Propagation: starts the
// run, mounts a tmpfs on the job's mount point once the run waits for the target folder, and answers
// "status copied" (copied: 1 when the file arrived on the share).
std::string RunAndMountDuringTheWait(unsigned long Propagation, const std::string& Ini, const std::string& MountPoint,
                                     const std::string& Out) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe";
  pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    auto answer = [&](const std::string& Text) {
      if (write(pipeFds[1], Text.data(), Text.size()) < 0) {
      }
      _exit(0);
    };
    if (unshare(CLONE_NEWNS) != 0) answer("unshare failed");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) answer("rprivate failed");
    if (Propagation == MS_SHARED && mount(nullptr, "/", nullptr, MS_SHARED, nullptr) != 0) answer("shared failed");
    pid_t run = fork();
    if (run == 0) {
      int out = open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      execl(PALLASTON_CLI, PALLASTON_CLI, "--config", Ini.c_str(), "run", static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool mounted = false;
    int status = 0;
    for (;;) {
      if (waitpid(run, &status, WNOHANG) == run) break;
      // Output into a file shows only final lines: the ping's result is the last line before the wait.
      if (!mounted && ReadFile(Out).find("Waiting for Ping-Respons...success") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (mount("tmpfs", MountPoint.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) answer("mount failed");
        mkdir((MountPoint + "/backup").c_str(), 0700);
        mounted = true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(run, SIGKILL);
        waitpid(run, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    struct stat st {};
    const bool copied = stat((MountPoint + "/backup/disk.img").c_str(), &st) == 0 && st.st_size == 4096;
    if (mounted) umount2(MountPoint.c_str(), MNT_DETACH);
    answer(std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + " " +
           (copied ? "1" : "0"));
  }
  close(pipeFds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  return text;
}
}  // namespace

TEST(HostMountNamespace, AShareMountedDuringTheDirectoryWaitIsUsed) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  TLoopVolume source(TLoopFs::Xfs);
  ASSERT_TRUE(source.Ok()) << source.Error();
  std::ofstream(source.Path("disk.img"), std::ios::binary) << std::string(4096, 'x');
  TTempFolder folder;
  const std::string share = folder.Path() + "/nas";
  mkdir(share.c_str(), 0700);
  mkdir((folder.Path() + "/state").c_str(), 0700);
  const std::string ini = folder.Path() + "/pallaston.ini";
  {
    TSettings settings;
    settings.LoadFromFile(ini);
    auto computer = std::make_unique<TDestination>();
    computer->SetComputername("nas");
    computer->SetIPAddress("127.0.0.1");
    TGUID guid = computer->GUID();
    settings.Computerlist().Add(std::move(computer));
    auto job = std::make_unique<TCopyFile>();
    job->SetDescription("job");
    job->SetFilenames({source.Path("disk.img")});
    job->SetDestinationPath(share + "/backup");
    job->SetDestinationGUID(guid);
    settings.CopyFileList().Add(std::move(job));
    settings.Programm().SetTimeOutWOL(3);
    settings.Programm().SetTimeOutStartUp(40);
    // Until the share is mounted its folder is a plain folder of "/": that must not count.
    settings.Programm().SetAllowLocalTarget(false);
    settings.Programm().SetSnapshotStateDir(folder.Path() + "/state");
    settings.Programm().SetWritersDir(folder.Path() + "/writers.d");
    settings.SaveToFile();
  }
  struct {
    const char* Name;
    unsigned long Propagation;
  } cases[] = {{"private /", MS_PRIVATE}, {"shared /", MS_SHARED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out = folder.Path() + "/out.txt";
    EXPECT_EQ(RunAndMountDuringTheWait(c.Propagation, ini, share, out), "0 1") << ReadFile(out);
  }
}

// A file in a nested btrfs subvolume is read out of the snapshot of that subvolume, which is mounted
// only in the namespace of the job's copy process; the run itself never gets a mount of the snapshot.
TEST(HostMountNamespace, AFileInANestedSubvolumeIsCopiedThroughTheCopyProcessMounts) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  TLoopVolume source(TLoopFs::Btrfs);
  ASSERT_TRUE(source.Ok()) << source.Error();
  ASSERT_EQ(RunQuiet({"btrfs", "subvolume", "create", source.Path("images")}), 0);
  ASSERT_EQ(RunQuiet({"btrfs", "subvolume", "create", source.Path("images/inner")}), 0);
  std::ofstream(source.Path("images/inner/disk.img"), std::ios::binary) << std::string(3 << 20, 'n');
  TTempFolder folder;
  mkdir((folder.Path() + "/target").c_str(), 0700);
  mkdir((folder.Path() + "/state").c_str(), 0700);
  const std::string ini = folder.Path() + "/pallaston.ini";
  {
    TSettings settings;
    settings.LoadFromFile(ini);
    auto computer = std::make_unique<TDestination>();
    computer->SetComputername("nas");
    computer->SetIPAddress("127.0.0.1");
    TGUID guid = computer->GUID();
    settings.Computerlist().Add(std::move(computer));
    auto job = std::make_unique<TCopyFile>();
    job->SetDescription("job");
    job->SetFilenames({source.Path("images/inner/disk.img")});
    job->SetDestinationPath(folder.Path() + "/target");
    job->SetDestinationGUID(guid);
    settings.CopyFileList().Add(std::move(job));
    settings.Programm().SetTimeOutWOL(3);
    settings.Programm().SetAllowLocalTarget(true);
    settings.Programm().SetSnapshotProvider("btrfs");
    settings.Programm().SetSnapshotStateDir(folder.Path() + "/state");
    settings.Programm().SetWritersDir(folder.Path() + "/writers.d");
    settings.SaveToFile();
  }
  const std::string out = folder.Path() + "/out.txt";
  pid_t run = fork();
  if (run == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(PALLASTON_CLI, PALLASTON_CLI, "--config", ini.c_str(), "run", static_cast<char*>(nullptr));
    _exit(127);
  }
  // While it runs, the run's own mount table never shows the snapshot.
  const std::string snapshots = source.MountPoint() + "/.pallaston-snapshots";
  bool seen = false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (waitpid(run, &status, WNOHANG) != run) {
    if (ReadFile("/proc/" + std::to_string(run) + "/mountinfo").find(snapshots) != std::string::npos) seen = true;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(run, SIGKILL);
      waitpid(run, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(out);
  EXPECT_EQ(ReadFile(folder.Path() + "/target/disk.img"), std::string(3 << 20, 'n')) << ReadFile(out);
  EXPECT_FALSE(seen) << "a mount of the snapshot in the run's namespace";
}
