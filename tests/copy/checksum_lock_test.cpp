// The lock of a target folder's checksum file, between real processes on a loop-mounted XFS volume: a
// holder that is alive is waited for, and the wait ends at its bound; a holder killed while it holds the
// lock leaves it to the next one, which says so; a holder whose process this machine cannot see (another
// pid namespace, another host) is taken over only once its lock has not been refreshed for the stale time.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "copy/checksum_lock.h"
#include "copy/checksum_manifest.h"
#include "copy/copy_temporary.h"
#include "copy/destination_history.h"
#include "copy/sha256_stream.h"
#include "support/checksum_lock_holder.h"
#include "support/files.h"
#include "support/loop_volume.h"
#include "support/pid_namespace_child.h"

namespace {
using std::chrono::milliseconds;

class ChecksumLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FTarget = std::make_unique<TLoopVolume>(TLoopFs::Xfs);
    ASSERT_TRUE(FTarget->Ok()) << FTarget->Error();
    FFolder.Reset(open(FTarget->MountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(FFolder.Valid());
  }
  void TearDown() override { TChecksumLock::SetTimes({}); }

  TChecksumLockWait Logging() {
    TChecksumLockWait wait;
    wait.Log = [this](const std::string& Line) { FLog.push_back(Line); };
    wait.Waiting = wait.Log;
    return wait;
  }
  bool Logged(const std::string& Text) const {
    for (const std::string& line : FLog)
      if (line.find(Text) != std::string::npos) return true;
    return false;
  }
  std::string LockText() const { return ReadFile(FTarget->Path(TChecksumLock::FileName)); }
  bool LockExists() const { return access(FTarget->Path(TChecksumLock::FileName).c_str(), F_OK) == 0; }

  // A complete new copy of disk.img under its temporary name, and its checksum.
  std::string NewCopy(const std::string& Content, std::string& Temporary) {
    TFileDescriptor fd(CreateCopyTemporary(FFolder.Fd(), "disk.img", 0600, Temporary));
    ForgetCopyTemporary();
    EXPECT_TRUE(fd.Valid());
    EXPECT_EQ(write(fd.Fd(), Content.data(), Content.size()), static_cast<ssize_t>(Content.size()));
    TSha256Stream hash;
    hash.Update(Content.data(), Content.size());
    return hash.FinalHex();
  }

  std::unique_ptr<TLoopVolume> FTarget;
  TFileDescriptor FFolder;
  std::vector<std::string> FLog;
};
}  // namespace

// The holder is alive: the commit waits and says so, and goes on once the lock is free; with the holder
// still there at the end of the bound, the commit fails with the holder named and changes nothing.
TEST_F(ChecksumLockTest, ALiveHolderIsWaitedForWithinTheBound) {
  const TRetentionPolicy policy{2, 0, 0, 0, 0};
  std::string temporary;
  const std::string first = NewCopy("night 1", temporary);
  ASSERT_TRUE(CommitCopy(FFolder.Fd(), "disk.img", temporary, first, policy).Ok());
  const std::string manifest = ReadFile(FTarget->Path(TChecksumManifest::FileName));
  ASSERT_FALSE(LockExists()) << "a commit leaves no lock behind";

  TChecksumLock::SetTimes({milliseconds(1500), milliseconds(600000), milliseconds(20000)});
  {
    TChecksumLockHolder holder(FTarget->MountPoint());
    ASSERT_TRUE(holder.Ok());
    const std::string held = LockText();
    const std::string hash = NewCopy("night 2", temporary);
    const auto started = std::chrono::steady_clock::now();
    TCommitResult commit = CommitCopy(FFolder.Fd(), "disk.img", temporary, hash, policy, 0, Logging());
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(1500));
    EXPECT_FALSE(commit.Ok());
    EXPECT_NE(commit.Error.find("pallaston.sha256 was not free within 1500 ms"), std::string::npos) << commit.Error;
    EXPECT_NE(commit.Error.find("process " + std::to_string(holder.Pid()) + " of host " + ChecksumHostName()),
              std::string::npos)
        << commit.Error;
    EXPECT_TRUE(Logged("Waiting up to 1500 ms for the lock of pallaston.sha256, held by process " +
                       std::to_string(holder.Pid())));
    EXPECT_FALSE(Logged("Waited")) << "the wait did not end with the lock";
    // It gave up by itself: the holder still holds its lock, and nothing changed.
    EXPECT_EQ(LockText(), held);
    EXPECT_EQ(ReadFile(FTarget->Path("disk.img")), "night 1");
    EXPECT_EQ(ReadFile(FTarget->Path(TChecksumManifest::FileName)), manifest);
    EXPECT_EQ(ReadFile(FTarget->Path(temporary)), "night 2") << "the new copy is the caller's to remove";
    unlinkat(FFolder.Fd(), temporary.c_str(), 0);
    ASSERT_TRUE(holder.Release());
  }

  TChecksumLock::SetTimes({});
  TChecksumLockHolder holder(FTarget->MountPoint());
  ASSERT_TRUE(holder.Ok());
  const std::string hash = NewCopy("night 3", temporary);
  TChecksumLockWait wait = Logging();
  bool released = false;
  wait.Waiting = [&](const std::string& Line) {
    FLog.push_back(Line);
    // The holder lets go once the commit is seen waiting.
    if (Line.find("Waiting up to 60 s") != std::string::npos) released = holder.Release();
  };
  TCommitResult commit = CommitCopy(FFolder.Fd(), "disk.img", temporary, hash, policy, 0, wait);
  EXPECT_TRUE(released);
  ASSERT_TRUE(commit.Ok()) << commit.Error;
  EXPECT_EQ(ReadFile(FTarget->Path("disk.img")), "night 3");
  EXPECT_FALSE(Logged("Took over")) << "a lock let go is not taken over";
  EXPECT_TRUE(Logged("s at most for the lock of pallaston.sha256, held by process "));
  EXPECT_FALSE(LockExists());
}

// Who may take over a lock that is there: a table of holders, each judged by a waiter that may wait
// Wait and takes a lock over that was not refreshed for Stale.
TEST_F(ChecksumLockTest, ALockIsTakenOverOnlyWhenItsHolderIsProvablyGone) {
  enum class TKind { Killed, KilledInContainer, AliveInContainer, OtherHostOld, OtherHostFresh, BreakerOfKilled };
  struct TCase {
    const char* Name;
    TKind Kind;
    bool TakenOver;
    const char* Why;  // in the take-over line, or in the error
    int WaitMs = 6000;
  };
  const TCase cases[] = {
      {"a holder of this machine killed while it holds it", TKind::Killed, true, "the process is gone"},
      {"a waiter killed while it takes a lock over leaves its breaker", TKind::BreakerOfKilled, true,
       "the process is gone"},
      // A pid of another pid namespace says nothing here (process 2 of a container is not this machine's
      // process 2): only the lock's time tells.
      {"a holder in a container, killed: its lock is no longer refreshed", TKind::KilledInContainer, true,
       "not refreshed since"},
      {"a holder in a container, alive and refreshing its lock", TKind::AliveInContainer, false, "was not free within"},
      {"another host's lock, an hour old", TKind::OtherHostOld, true, "not refreshed since"},
      // Nobody refreshes it: the waiter gives up before it could be stale.
      {"another host's lock, fresh", TKind::OtherHostFresh, false, "was not free within 1500 ms", 1500},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FLog.clear();
    // Refreshed every 200 ms, stale after 3 s unrefreshed; a waiter waits up to 6 s.
    TChecksumLock::SetTimes({milliseconds(c.WaitMs), milliseconds(3000), milliseconds(200)});
    std::unique_ptr<TPidNamespaceChild> container;
    std::string holderPid;
    if (c.Kind == TKind::Killed || c.Kind == TKind::BreakerOfKilled) {
      TChecksumLockHolder holder(FTarget->MountPoint());
      ASSERT_TRUE(holder.Ok());
      holderPid = std::to_string(holder.Pid());
      holder.Kill();
      ASSERT_TRUE(LockExists());
      if (c.Kind == TKind::BreakerOfKilled) {
        // The breaker names the killed process too; the lock is judged by the same rule.
        ASSERT_EQ(link(FTarget->Path(TChecksumLock::FileName).c_str(), FTarget->Path(TChecksumLock::BreakerName).c_str()), 0);
      }
    } else if (c.Kind == TKind::KilledInContainer || c.Kind == TKind::AliveInContainer) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      const std::string path = FTarget->MountPoint();
      container = std::make_unique<TPidNamespaceChild>([fds, path]() {
        close(fds[0]);
        const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        TChecksumLock lock;
        if (folder < 0 || !lock.Acquire(folder).empty()) return 1;
        if (write(fds[1], "held\n", 5) != 5) return 1;
        pause();
        return 0;
      });
      close(fds[1]);
      ASSERT_TRUE(container->Ok());
      ASSERT_EQ(ReadLineWithin(fds[0], 30), "held");
      close(fds[0]);
      holderPid = "2";  // as the lock names it, inside the container
      if (c.Kind == TKind::KilledInContainer) container->KillBody();
    } else {
      // Written as another host's run writes it: a machine of another boot.
      WriteFile(FTarget->Path(TChecksumLock::FileName),
                "pallaston checksum lock\nhost: elsewhere\nboot: 00000000-0000-0000-0000-000000000000\n"
                "pidns: pid:[1]\npid: 4242\nstart: 1\nsince: 1\ntoken: 4242-1-0\n");
      holderPid = "4242";
      if (c.Kind == TKind::OtherHostOld) {
        const struct timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, FTarget->Path(TChecksumLock::FileName).c_str(), hourAgo, 0), 0);
      }
    }

    TChecksumLock lock;
    const std::string error = lock.Acquire(FFolder.Fd(), Logging());
    if (c.TakenOver) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(lock.Held());
      EXPECT_TRUE(Logged("Took over the lock of pallaston.sha256 that process " + holderPid)) << holderPid;
      EXPECT_TRUE(Logged(c.Why)) << c.Why;
      EXPECT_EQ(lock.Check(), "");
      EXPECT_NE(LockText().find("pid: " + std::to_string(getpid()) + "\n"), std::string::npos) << LockText();
      EXPECT_NE(access(FTarget->Path(TChecksumLock::BreakerName).c_str(), F_OK), 0) << "the breaker stays";
      lock.Release();
      EXPECT_FALSE(LockExists());
    } else {
      EXPECT_NE(error.find(c.Why), std::string::npos) << error;
      EXPECT_NE(error.find("held by process " + holderPid), std::string::npos) << error;
      EXPECT_FALSE(lock.Held());
      EXPECT_FALSE(Logged("Took over"));
      EXPECT_TRUE(LockExists());
    }
    container.reset();
    unlink(FTarget->Path(TChecksumLock::FileName).c_str());
    unlink(FTarget->Path(TChecksumLock::BreakerName).c_str());
  }
}

// A holder that works long keeps its lock's time fresh, so that no waiter takes it for gone; once let go
// the file is removed. A holder whose lock was taken over anyway (it did not refresh it for the stale
// time) knows it and writes nothing more.
TEST_F(ChecksumLockTest, AHolderRefreshesItsLockAndKnowsWhenItWasTakenOver) {
  TChecksumLock::SetTimes({milliseconds(1000), milliseconds(600000), milliseconds(100)});
  TChecksumLock lock;
  ASSERT_EQ(lock.Acquire(FFolder.Fd()), "");
  struct stat first {};
  ASSERT_EQ(stat(FTarget->Path(TChecksumLock::FileName).c_str(), &first), 0);
  bool refreshed = false;
  for (int i = 0; i < 300 && !refreshed; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    struct stat now {};
    ASSERT_EQ(stat(FTarget->Path(TChecksumLock::FileName).c_str(), &now), 0);
    refreshed = now.st_mtim.tv_sec != first.st_mtim.tv_sec || now.st_mtim.tv_nsec != first.st_mtim.tv_nsec;
  }
  EXPECT_TRUE(refreshed) << "the holder did not refresh its lock";
  EXPECT_EQ(lock.Check(), "");

  // Another took it over (as it does after the stale time): this holder's writes stop.
  ASSERT_EQ(unlink(FTarget->Path(TChecksumLock::FileName).c_str()), 0);
  TChecksumLock other;
  ASSERT_EQ(other.Acquire(FFolder.Fd()), "");
  EXPECT_NE(lock.Check().find("taken over by process " + std::to_string(getpid())), std::string::npos) << lock.Check();
  lock.Release();
  EXPECT_TRUE(LockExists()) << "the release removed another's lock";
  EXPECT_EQ(other.Check(), "");
  other.Release();
  EXPECT_FALSE(LockExists());
}
