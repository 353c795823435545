// The admin commands of pallaston-cli over a real snapshot held by this process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "shadowcopy/service/linux_backup_components.h"
#include "shadowcopy/service/snapshot_service.h"
#include "shadowcopy/service/volumes.h"
#include "support/loop_volume.h"
#include "support/pid_namespace_child.h"

namespace {

// Status stays -1 when the pipe or the fork fails or the program did not exit normally.
struct TCliRun {
  int Status = -1;
  std::string Output;
};

// Detaches, in this process's own mount namespace, every loop-mounted filesystem but Volume: the
// program started afterwards sees this test's snapshots only, never those of other programs beside the
// test (which "delete-all" would otherwise remove). Answers false when the namespace cannot be had.
bool SeeOnlyVolume(const std::string& Volume) {
  // The mount tree is made recursively private, so the detaches below stay inside this namespace
  // and do not reach the host's mounts.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::ifstream table("/proc/self/mountinfo");
  std::vector<std::string> foreign;
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    const auto dash = std::find(w.begin(), w.end(), "-");
    if (w.size() < 5 || dash == w.end() || w.end() - dash < 3) continue;
    // In a mountinfo line, w[4] is the mount point, and the word two places after the "-"
    // separator is the mount source. Only loop-device sources other than Volume are collected.
    if (dash[2].rfind("/dev/loop", 0) == 0 && w[4] != Volume) foreign.push_back(w[4]);
  }
  // Unmounted in reverse order of the table, so mounts stacked on others go first.
  for (auto it = foreign.rbegin(); it != foreign.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  return true;
}

// Only the forked child enters the private mount namespace; the test process keeps its own mounts.
// Exit status 125 means the namespace could not be had, and 127 means sh could not be started.
TCliRun RunCli(const std::string& Config, const std::string& Arguments, const std::string& Volume) {
  TCliRun run;
  std::string command = std::string(PALLASTON_CLI) + " --config '" + Config + "' " + Arguments + " 2>&1";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on descriptor 1, so sh and the program inherit the pipe, while the
    // original pipe ends close at exec.
    dup2(out[1], 1);
    if (!SeeOnlyVolume(Volume)) {
      std::perror("a mount namespace of its own");
      _exit(125);
    }
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its write end first. Otherwise read would never see end of file once the
  // child exits.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return run;
  }
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;)
    if (n > 0) run.Output.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The same, run as a program inside a container runs: in a PID namespace of its own, where this process
// cannot be seen.
TCliRun RunCliInContainer(const std::string& Config, const std::string& Arguments, const std::string& Volume) {
  TCliRun run;
  TTempFolder folder;
  // The output and the exit status are written to files in a temporary folder and read back after
  // the container body ends.
  const std::string output = folder.Path() + "/output", status = folder.Path() + "/status";
  // Not our child: its output and status come through files.
  const std::string command = std::string(PALLASTON_CLI) + " --config '" + Config + "' " + Arguments + " > '" + output +
                              "' 2>&1; echo $? > '" + status + "'";
  {
    TPidNamespaceChild container([&]() {
      if (!SeeOnlyVolume(Volume)) return 125;
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    // Status stays -1 when the container could not be made or its body did not end within
    // WaitForBodyEnd's limit.
    if (!container.Ok() || !container.WaitForBodyEnd(300)) return run;
  }
  std::ifstream(status) >> run.Status;
  std::ifstream in(output);
  run.Output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// The snapshot service runs inside this test process with the same state and writers folders that
// the settings file names. This lets the command see, list and delete this process's snapshots as
// snapshots of another program.
class AdminCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FVolume = std::make_unique<TLoopVolume>(TLoopFs::Btrfs);
    ASSERT_TRUE(FVolume->Ok()) << FVolume->Error();
    std::filesystem::create_directory(FFolder.Path() + "/writers");
    FConfig = FFolder.Path() + "/pallaston.ini";
    // The settings lines end in CRLF and hold only the two folders the commands need.
    std::ofstream(FConfig) << "[Program]\r\nWritersDir=" << FFolder.Path() << "/writers\r\nSnapshotStateDir="
                           << FFolder.Path() << "/state\r\n";
    TSnapshotServiceOptions options;
    options.StateDir = FFolder.Path() + "/state";
    options.WritersDir = FFolder.Path() + "/writers";
    options.OnLogMessage = [](const std::string&) {};
    options.SearchesMountPoint = IsOwnTestVolume;
    FEngine = std::make_shared<TLinuxSnapshotService>(options);
    FEngine->Start();
  }

  // Takes a snapshot of the volume and answers its device folder.
  std::string Hold(std::shared_ptr<TLinuxBackupComponents>& Session) {
    std::ofstream(FVolume->Path("disk.img")) << "data";
    Session = std::make_shared<TLinuxBackupComponents>(FEngine);
    Session->InitializeForBackup(std::nullopt);
    VSS_ID set, id;
    std::shared_ptr<IVssAsync> async;
    Session->SetSnapshotScope({FVolume->Path("disk.img")});
    Session->StartSnapshotSet(set);
    // The volume is added by the name that VolumeNameForMountPoint gives for its mount point, not
    // by the mount point itself.
    Session->AddToSnapshotSet(VolumeNameForMountPoint(FVolume->MountPoint()), GUID_NULL, id);
    Session->DoSnapshotSet(async);
    VSS_SNAPSHOT_PROP prop;
    EXPECT_EQ(Session->GetSnapshotProperties(id, prop), S_OK);
    // Kept, so the tests can find the snapshot's ID in the listings and deletion messages.
    FSnapshotId = GUIDToString(id);
    return prop.m_pwszSnapshotDeviceObject;
  }

  TTempFolder FFolder;
  std::unique_ptr<TLoopVolume> FVolume;
  std::string FConfig, FSnapshotId;
  std::shared_ptr<TLinuxSnapshotService> FEngine;
};

TEST_F(AdminCommands, ListAndDeleteTheOldestSnapshotOfAVolume) {
  TCliRun empty = RunCli(FConfig, "snapshots list", FVolume->MountPoint());
  EXPECT_EQ(empty.Status, 0);
  EXPECT_NE(empty.Output.find("There are no shadow copies in the system"), std::string::npos) << empty.Output;

  std::shared_ptr<TLinuxBackupComponents> session;
  std::string device = Hold(session);
  TCliRun list = RunCli(FConfig, "snapshots list", FVolume->MountPoint());
  EXPECT_EQ(list.Status, 0);
  // The listing shows the ID, the device and the volume with a trailing slash, and names this
  // process as the owner that is still alive.
  EXPECT_NE(list.Output.find("* SNAPSHOT ID = " + FSnapshotId), std::string::npos) << list.Output;
  EXPECT_NE(list.Output.find("   - Shadow copy device name: " + device), std::string::npos) << list.Output;
  EXPECT_NE(list.Output.find("[" + FVolume->MountPoint() + "/]"), std::string::npos) << list.Output;
  EXPECT_NE(list.Output.find(FSnapshotId + "  " + FVolume->MountPoint() + "/  owner process " +
                             std::to_string(getpid()) + ", alive"),
            std::string::npos)
      << list.Output;

  // Another volume's name matches nothing; a path on the volume finds its snapshot.
  TCliRun other = RunCli(FConfig, "snapshots delete-oldest /", FVolume->MountPoint());
  EXPECT_NE(other.Output.find("There are no shadow copies on the system"), std::string::npos) << other.Output;
  EXPECT_TRUE(std::filesystem::exists(device));
  // Its owner (this process) still runs: kept unless forced.
  TCliRun kept = RunCli(FConfig, "snapshots delete-oldest '" + FVolume->Path("disk.img") + "'", FVolume->MountPoint());
  // The owner still runs, so deleting without --force keeps the snapshot and ends with status 1.
  EXPECT_EQ(kept.Status, 1) << kept.Output;
  EXPECT_NE(kept.Output.find("is kept: it belongs to process " + std::to_string(getpid())), std::string::npos)
      << kept.Output;
  EXPECT_TRUE(std::filesystem::exists(device));
  TCliRun del =
      RunCli(FConfig, "snapshots delete-oldest --force '" + FVolume->Path("disk.img") + "'", FVolume->MountPoint());
  EXPECT_EQ(del.Status, 0) << del.Output;
  EXPECT_NE(del.Output.find("- Deleting shadow copy \"" + FSnapshotId + "\""), std::string::npos) << del.Output;
  EXPECT_FALSE(std::filesystem::exists(device));
  session.reset();
  EXPECT_FALSE(std::filesystem::exists(FVolume->Path(".pallaston-snapshots")));
}

TEST_F(AdminCommands, DeleteAllAndWriterListings) {
  std::shared_ptr<TLinuxBackupComponents> session;
  std::string device = Hold(session);
  // delete-all counts the snapshots it keeps because their owners still run, and ends with status
  // 1.
  TCliRun kept = RunCli(FConfig, "snapshots delete-all", FVolume->MountPoint());
  EXPECT_EQ(kept.Status, 1) << kept.Output;
  EXPECT_NE(kept.Output.find("1 snapshot(s) of running processes kept; --force deletes them"), std::string::npos)
      << kept.Output;
  EXPECT_TRUE(std::filesystem::exists(device));
  TCliRun del = RunCli(FConfig, "snapshots delete-all --force", FVolume->MountPoint());
  EXPECT_EQ(del.Status, 0) << del.Output;
  EXPECT_FALSE(std::filesystem::exists(device));

  std::string definition = FFolder.Path() + "/writers/db.ini";
  // The File line is path|filespec|recursive. The detailed listing below shows it as Path,
  // Filespec and Recursive : Yes.
  std::ofstream(definition) << "[Writer]\nName=Database\n[Component main]\nLogicalPath=db\nFile=" << FVolume->MountPoint()
                            << "|*.db|yes\n";
  // Mode 0644: a definition that only its owner may write.
  chmod(definition.c_str(), 0644);
  TCliRun brief = RunCli(FConfig, "writers list", FVolume->MountPoint());
  EXPECT_EQ(brief.Status, 0);
  EXPECT_NE(brief.Output.find("* WRITER \"Database\""), std::string::npos) << brief.Output;
  // The brief listing names the writer without its file list; --detailed adds the list.
  EXPECT_EQ(brief.Output.find("File List"), std::string::npos) << brief.Output;
  TCliRun detailed = RunCli(FConfig, "writers list --detailed", FVolume->MountPoint());
  EXPECT_NE(detailed.Output.find("- File List : Path = " + FVolume->MountPoint() + ", Filespec = *.db Recursive : Yes"),
            std::string::npos)
      << detailed.Output;
  TCliRun status = RunCli(FConfig, "writers status", FVolume->MountPoint());
  EXPECT_NE(status.Output.find("- Status: 1 (Writer state : stable)"), std::string::npos) << status.Output;
  // An unknown option and a delete-oldest with no volume both end with usage status 2.
  EXPECT_EQ(RunCli(FConfig, "writers list --bogus", FVolume->MountPoint()).Status, 2);
  EXPECT_EQ(RunCli(FConfig, "snapshots delete-oldest", FVolume->MountPoint()).Status, 2);
}

// Seen from inside a container, this process's snapshot has an owner that cannot be seen: it may well
// run, so it is listed as such and kept by a deletion without --force.
TEST_F(AdminCommands, SnapshotOfAnOwnerNotVisibleFromAContainerIsListedAndKept) {
  std::shared_ptr<TLinuxBackupComponents> session;
  std::string device = Hold(session);
  // Inside a PID namespace of its own, the program cannot see this process, so the owner is
  // reported as not visible and treated as possibly running.
  TCliRun list = RunCliInContainer(FConfig, "snapshots list", FVolume->MountPoint());
  EXPECT_EQ(list.Status, 0) << list.Output;
  EXPECT_NE(list.Output.find("owner process " + std::to_string(getpid()) +
                             " of another PID namespace, not visible from here (kept: it may still run)"),
            std::string::npos)
      << list.Output;
  TCliRun kept = RunCliInContainer(FConfig, "snapshots delete-all", FVolume->MountPoint());
  EXPECT_EQ(kept.Status, 1) << kept.Output;
  EXPECT_NE(kept.Output.find("is kept: it belongs to process " + std::to_string(getpid()) + " of another PID namespace"),
            std::string::npos)
      << kept.Output;
  // The snapshot survives delete-all without --force.
  EXPECT_TRUE(std::filesystem::exists(device));
}

// A snapshot whose owner was killed: listed as gone, and removed by a deletion without --force.
TEST_F(AdminCommands, SnapshotOfAKilledOwnerIsListedAsGoneAndDeleted) {
  // The child reports its snapshot's device path through this pipe once the snapshot is held.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    std::shared_ptr<TLinuxBackupComponents> session;
    std::string device = Hold(session);
    ssize_t ignored = write(ready[1], device.data(), device.size());
    (void)ignored;
    // The child waits, holding the snapshot, until it is killed.
    pause();
    _exit(0);
  }
  close(ready[1]);
  char buffer[4096];
  ssize_t n = read(ready[0], buffer, sizeof(buffer));
  // The parent has closed its write end, so if the child dies before writing, read answers 0 and
  // the test stops at the ASSERT below.
  close(ready[0]);
  // SIGKILL gives the child no chance to release its snapshot, which is left behind with an owner
  // that is gone.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_GT(n, 0);
  const std::string device(buffer, static_cast<size_t>(n));
  TCliRun list = RunCli(FConfig, "snapshots list", FVolume->MountPoint());
  EXPECT_EQ(list.Status, 0) << list.Output;
  EXPECT_NE(list.Output.find("owner process " + std::to_string(child) + ", gone"), std::string::npos) << list.Output;
  EXPECT_TRUE(std::filesystem::exists(device)) << "listing changes nothing";
  // With its owner gone, the snapshot is deleted without --force and the status is 0.
  TCliRun del = RunCli(FConfig, "snapshots delete-all", FVolume->MountPoint());
  EXPECT_EQ(del.Status, 0) << del.Output;
  EXPECT_FALSE(std::filesystem::exists(device));
}

}  // namespace
