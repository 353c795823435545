// The libvirt provider decides which domains' disks a job's files are. A user who can write the folder of a
// job's images keeps swapping a link to another domain's disk with a file of the user's own, hoping that
// the provider takes the link for the disk (and so switches that domain to an overlay and back) while the
// check looks at the own file. Against a real libvirt daemon with that domain running, 1000 times.

#include <fcntl.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "shadowcopy/service/snapshot_providers.h"
#include "support/libvirt_guest.h"
#include "support/loop_volume.h"
#include "support/test_user.h"

namespace {

constexpr const char* kUri = "qemu:///system";

class LibvirtScopeRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    if (access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs useradd";
    std::string why;
    if (!EnsureLibvirtForTests(why)) GTEST_SKIP() << "no test guest here: " << why;
  }
};

TEST_F(LibvirtScopeRaceTest, AUsersLinkSwappedForItsOwnFileIsNeverTakenForAnotherDomainsDisk) {
  TTestUser user;
  ASSERT_TRUE(user.Ok()) << user.Error();
  TLoopVolume volume(TLoopFs::Ext4, 64);
  ASSERT_TRUE(volume.Ok()) << volume.Error();
  const std::string other = volume.Path("other");
  const std::string vm = volume.Path("vm");
  mkdir(other.c_str(), 0700);
  mkdir(vm.c_str(), 0755);
  ASSERT_EQ(chown(vm.c_str(), user.Uid(), user.Gid()), 0);
  const std::string disk = other + "/b.img";
  ASSERT_EQ(RunQuiet({"truncate", "-s", "1M", disk}), 0);
  TTestGuest domain;
  std::string why;
  ASSERT_TRUE(domain.Start(disk, why, {.Idle = true})) << why;

  TSnapshotRequest request;
  request.MountPoint = volume.MountPoint() + "/";
  request.HasScope = true;
  // Root's own link to the disk is followed: the disk is found through it, by the file it leads to.
  ASSERT_EQ(symlink("../other/b.img", (vm + "/root-link.img").c_str()), 0);
  request.ScopeEntries = {vm + "/root-link.img"};
  EXPECT_TRUE(CanUseLibvirt(request, kUri, why)) << why;
  ASSERT_EQ(unlink((vm + "/root-link.img").c_str()), 0);

  const int dir = open(vm.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const pid_t attacker = user.Spawn([&] {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (symlinkat("../other/b.img", dir, "evil.img") != 0) _exit(2);
    const int own = openat(dir, "own.img", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (own < 0 || write(own, "OWN", 3) != 3) _exit(3);
    close(own);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (unsigned n = 0;; ++n) {
      if (renameat2(dir, "evil.img", dir, "own.img", RENAME_EXCHANGE) != 0) _exit(4);
      if (n % 4096 == 0 && std::chrono::steady_clock::now() > end) _exit(0);
    }
  });
  close(dir);
  ASSERT_GT(attacker, 0);
  TSpawnedChild endAttacker(attacker);
  struct stat st {};
  for (int wait = 0; wait < 500 && lstat((vm + "/own.img").c_str(), &st) != 0; ++wait) usleep(10000);

  // The link named by the entry, and the link met by a pattern: neither is ever the other domain's disk.
  constexpr int kRuns = 1000;
  int taken = 0, asked = 0;
  for (int run = 0; run < kRuns; ++run) {
    request.ScopeEntries = {run % 2 ? vm + "/evil.img" : vm + "/*.img"};
    std::string reason;
    if (CanUseLibvirt(request, kUri, reason)) ++taken;
    else asked += reason.find("no file of the job is a disk of a libvirt domain") != std::string::npos;
    int status = 0;
    ASSERT_EQ(waitpid(attacker, &status, WNOHANG), 0) << "the attacker stopped: " << WEXITSTATUS(status);
  }
  EXPECT_EQ(taken, 0) << "a user's link was taken for another domain's disk " << taken << " times in " << kRuns;
  EXPECT_EQ(asked, kRuns) << "the daemon did not answer every time";
  EXPECT_EQ(domain.DiskSource(), disk);
}

}  // namespace
