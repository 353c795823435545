// The history of a file at a real destination volume: nightly copies made with a simulated clock, the
// generations a policy keeps, the checksum manifest that sha256sum checks, and a process killed at each
// step of replacing a copy and pruning.

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "copy/block_index.h"
#include "copy/checksum_lock.h"
#include "copy/checksum_manifest.h"
#include "copy/copy_temporary.h"
#include "copy/destination_history.h"
#include "copy/file_checksum.h"
#include "copy/generations.h"
#include "copy/host_block_index.h"
#include "copy/sha256_stream.h"
#include "copy/th_copyfile.h"
#include "support/captured_run.h"
#include "support/checksum_lock_holder.h"
#include "support/files.h"
#include "support/held_copy_process.h"
#include "support/loop_volume.h"
#include "support/sshfs_share.h"
#include "support/standard_check.h"

namespace {
time_t Night(int Day, int Hour = 2) {
  tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = Day;
  t.tm_hour = Hour;
  t.tm_isdst = -1;
  return mktime(&t);
}

std::set<std::string> FolderNames(const std::string& Path) {
  std::set<std::string> names;
  if (DIR* dir = opendir(Path.c_str())) {
    while (dirent* e = readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(dir);
  }
  return names;
}

// The folder checked with standard tools, as an administrator checks it on any machine.
int Sha256sumCheck(const std::string& Folder, std::string* Output = nullptr) { return StandardToolsCheck(Folder, Output); }

class DestinationHistoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FSource = std::make_unique<TLoopVolume>(TLoopFs::Tmpfs, 8);
    ASSERT_TRUE(FSource->Ok()) << FSource->Error();
  }
  void TearDown() override {
    SetHistoryClock(0);
    FShare.reset();  // before the volume it serves
  }

  void UseSource(int SizeMB) {
    FSource = std::make_unique<TLoopVolume>(TLoopFs::Tmpfs, SizeMB);
    ASSERT_TRUE(FSource->Ok()) << FSource->Error();
  }
  void UseTarget(TLoopFs Fs, int SizeMB = 0) {
    FShare.reset();
    FTarget = std::make_unique<TLoopVolume>(Fs, SizeMB);
    ASSERT_TRUE(FTarget->Ok()) << FTarget->Error();
    FTargetPath = FTarget->MountPoint();
  }
  // A share mounted with sshfs from the test's sshd, which serves a folder of an ext4 volume.
  void UseSshfsTarget() {
    std::string why;
    if (!CanMountSshfs(&why)) GTEST_SKIP() << why;
    FShare.reset();
    FTarget = std::make_unique<TLoopVolume>(TLoopFs::Ext4, 128);
    ASSERT_TRUE(FTarget->Ok()) << FTarget->Error();
    FShare = std::make_unique<TSshfsShare>(FTarget->MountPoint());
    ASSERT_TRUE(FShare->Ok()) << FShare->Error();
    FTargetPath = FShare->MountPoint();
  }
  // One night's run: the source holds Content, the clock says When (and, with FSourceTimes, the source
  // was last written an hour before).
  bool CopyNight(const std::string& Content, time_t When, const TRetentionPolicy& Policy) {
    SetHistoryClock(When);
    WriteFile(FSource->Path("disk.img"), Content);
    if (FSourceTimes || FSourceModified) {
      const time_t modified = FSourceModified ? FSourceModified : When - 3600;
      const timespec times[2] = {{modified, 0}, {modified, 0}};
      utimensat(AT_FDCWD, FSource->Path("disk.img").c_str(), times, 0);
    }
    TThCopyFile thread(true, {}, FTargetPath, "127.0.0.1", 65536, 0, 0, 0, 0);
    thread.SetAllowLocalTarget(true);
    thread.SetRetentionPolicy(Policy);
    thread.SetVerifyAfterCopy(FVerifyAfterCopy);
    thread.SetHostIndexDir(HostIndexDir());
    thread.SetJobKey("job");
    thread.SetReadBackDays(FReadBackDays);
    thread.SetOnLogMessage([this](TThCopyFile*, const std::string& Text, bool) {
      FLog.push_back(Text);
      if (FOnLog) FOnLog(Text);
    });
    const bool copied = thread.CopyFiles(FSource->Path("disk.img"), FTargetPath);
    FKept = thread.GenerationsKept();
    FPruned = thread.PrunedGenerations();
    FWay = thread.Way();
    FWritten = thread.TransferWritten();
    FVerified = thread.Verified();
    return copied;
  }
  std::string HostIndexDir() const { return FHost.Path() + "/index"; }
  // How many block indexes this host keeps.
  size_t HostIndexes() const {
    size_t count = 0;
    for (const std::string& name : FolderNames(HostIndexDir())) count += name.size() > 7 && name.substr(name.size() - 7) == ".blocks";
    return count;
  }
  // This host's index of disk.img.
  std::string HostIndexPath() const {
    return HostIndexDir() + "/" + HostIndexFileName(HostIndexKey("job", FTarget->MountPoint(), "disk.img"));
  }
  bool Logged(const std::string& Text) const {
    for (const std::string& line : FLog)
      if (line.find(Text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<TLoopVolume> FSource;
  std::unique_ptr<TLoopVolume> FTarget;
  std::unique_ptr<TSshfsShare> FShare;  // over FTarget, when the target is an sshfs share
  std::string FTargetPath;              // where the copies go
  bool FSourceTimes = false;
  time_t FSourceModified = 0;  // when set, the source's modification time every night
  TTempFolder FHost;  // this host's state: its block indexes
  int32_t FReadBackDays = 14;
  std::vector<std::string> FLog;
  std::function<void(const std::string& Line)> FOnLog;  // each line as it comes
  int32_t FKept = 0;
  bool FVerifyAfterCopy = false;
  std::vector<std::string> FPruned;
  std::string FWay;
  int64_t FWritten = 0;
  int32_t FVerified = 0;
};
}  // namespace

TEST_F(DestinationHistoryTest, NightlyRunsKeepWhatThePolicyKeepsAndSha256sumChecksThem) {
  UseTarget(TLoopFs::Xfs);
  // Another program's file that looks like a generation: never counted, never touched.
  const std::string foreign = FTarget->Path("disk.img.2026-01-01_020000");
  WriteFile(foreign, "not ours");
  const TRetentionPolicy policy{2, 3, 0, 0, 0};
  std::map<std::string, std::string> contentByStamp;
  for (int day = 1; day <= 8; ++day) {
    FVerifyAfterCopy = day % 2 == 0;  // the read-back check passes a good copy, and says so
    const std::string content = RandomBytes(300000 + day, day);
    FLog.clear();
    ASSERT_TRUE(CopyNight(content, Night(day), policy)) << day;
    EXPECT_EQ(FVerified, FVerifyAfterCopy ? 1 : 0) << day;
    EXPECT_EQ(Logged(FTarget->Path("disk.img") + ": read back from the destination: ok"), FVerifyAfterCopy) << day;
    contentByStamp[GenerationStamp(Night(day))] = content;
  }
  // NAME is night 8; last 2 adds night 7, daily 3 adds nights 6, 5, 4.
  std::set<std::string> expected = {"disk.img", "disk.img.2026-01-01_020000", TChecksumManifest::FileName,
                                    BlockIndexName("disk.img")};
  for (int day : {7, 6, 5, 4}) expected.insert(GenerationName("disk.img", Night(day)));
  EXPECT_EQ(FolderNames(FTarget->MountPoint()), expected);
  EXPECT_EQ(ReadFile(FTarget->Path("disk.img")), contentByStamp[GenerationStamp(Night(8))]);
  for (int day : {7, 6, 5, 4})
    EXPECT_EQ(ReadFile(FTarget->Path(GenerationName("disk.img", Night(day)))), contentByStamp[GenerationStamp(Night(day))]);
  EXPECT_EQ(ReadFile(foreign), "not ours");
  EXPECT_EQ(FKept, 5);
  EXPECT_EQ(FPruned, std::vector<std::string>{GenerationName("disk.img", Night(3))});
  EXPECT_TRUE(Logged("Pruned generation " + FTarget->MountPoint() + "/" + GenerationName("disk.img", Night(3))));

  std::string output;
  EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint(), &output), 0) << output;
  EXPECT_EQ(output.find("2026-01-01_020000"), std::string::npos) << "another program's file is not listed";
  // One byte of a kept generation changed on the share: sha256sum finds it.
  const std::string victim = FTarget->Path(GenerationName("disk.img", Night(5)));
  std::string bytes = ReadFile(victim);
  bytes[1000] ^= 1;
  WriteFile(victim, bytes);
  EXPECT_NE(Sha256sumCheck(FTarget->MountPoint(), &output), 0);
  EXPECT_NE(output.find(GenerationName("disk.img", Night(5)) + ": FAILED"), std::string::npos) << output;
}

TEST_F(DestinationHistoryTest, ACopyThatDoesNotFitBesideTheKeptOnesFailsAndPrunesNothing) {
  UseTarget(TLoopFs::Tmpfs, 4);
  const TRetentionPolicy keepThree{3, 0, 0, 0, 0};
  for (int day = 1; day <= 3; ++day) ASSERT_TRUE(CopyNight(RandomBytes(1000000, day), Night(day), keepThree));
  const std::set<std::string> before = FolderNames(FTarget->MountPoint());
  ASSERT_EQ(before.size(), 5u);  // three copies, the manifest and the newest copy's block index
  // The policy now keeps only NAME, but the new copy fails: not one generation may go, not even to make room.
  EXPECT_FALSE(CopyNight(RandomBytes(2500000, 9), Night(4), {1, 0, 0, 0, 0}));
  EXPECT_EQ(FolderNames(FTarget->MountPoint()), before);
  EXPECT_TRUE(FPruned.empty());
  EXPECT_EQ(FKept, 3) << "the failed night still counts the copies the folder holds";
  EXPECT_TRUE(Logged("bytes are missing; the existing copies are kept"));
  EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint()), 0);
}

TEST_F(DestinationHistoryTest, WithoutAPolicyTheCopyIsReplacedAndRecorded) {
  UseTarget(TLoopFs::Xfs);
  ASSERT_TRUE(CopyNight("first", Night(1), {}));
  ASSERT_TRUE(CopyNight("second", Night(2), {}));
  EXPECT_EQ(FolderNames(FTarget->MountPoint()), (std::set<std::string>{"disk.img", TChecksumManifest::FileName}));
  EXPECT_EQ(ReadFile(FTarget->Path("disk.img")), "second");
  EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint()), 0);
}

// The read-back check finds a new copy that differs at the destination from what was read out of the
// snapshot: the copy process is held halfway, the test changes a byte of its temporary on the volume (as
// a faulty share or disk would), and the entry fails with its line while the old copy, its generations
// and the manifest stay exactly as they were. With a policy the copy is a clone with the changed blocks
// written into it, without one a full copy: both are checked.
TEST_F(DestinationHistoryTest, ANewCopyThatReadsBackDifferentlyFailsAndKeepsTheOldCopy) {
  const struct {
    const char* Name;
    TRetentionPolicy Policy;
  } cases[] = {{"history kept", {2, 0, 0, 0, 0}}, {"no history", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    UseTarget(TLoopFs::Xfs);
    FVerifyAfterCopy = true;
    const std::string first = RandomBytes(4 << 20, 1);
    ASSERT_TRUE(CopyNight(first, Night(1), c.Policy));
    const std::set<std::string> before = FolderNames(FTarget->MountPoint());
    const std::string manifest = ReadFile(FTarget->Path(TChecksumManifest::FileName));
    // Only the last MiB changes: the first byte, which the test spoils, is never written again.
    std::string second = first;
    second.replace(3 << 20, 1 << 20, RandomBytes(1 << 20, 2));
    FLog.clear();
    bool spoiled = false;
    {
      THeldCopyProcess held(1);
      std::thread spoiler([&] {
        if (!held.WaitUntilHeld()) return;
        const std::string prefix = CopyTemporaryPrefix("disk.img");
        for (const std::string& name : FolderNames(FTarget->MountPoint())) {
          if (name.rfind(prefix, 0) != 0) continue;
          const int fd = open(FTarget->Path(name).c_str(), O_WRONLY | O_CLOEXEC);
          const char byte = static_cast<char>(first[0] ^ 0x5A);
          spoiled = fd >= 0 && pwrite(fd, &byte, 1, 0) == 1 && fsync(fd) == 0;
          if (fd >= 0) close(fd);
        }
        held.Release();
      });
      EXPECT_FALSE(CopyNight(second, Night(2), c.Policy));
      spoiler.join();
    }
    ASSERT_TRUE(spoiled) << "the copy's temporary was not found while the copy was held";
    EXPECT_EQ(FVerified, -1);
    EXPECT_FALSE(Logged("read back from the destination: ok"));
    EXPECT_EQ(FKept, c.Policy.KeepsHistory() ? 1 : 0) << "the old copy is still there";
    EXPECT_TRUE(Logged("    Error: the new copy of " + FTarget->Path("disk.img") +
                       " differs from what was read out of the snapshot; the old copy is kept"));
    EXPECT_EQ(FolderNames(FTarget->MountPoint()), before);
    EXPECT_TRUE(ReadFile(FTarget->Path("disk.img")) == first);
    EXPECT_EQ(ReadFile(FTarget->Path(TChecksumManifest::FileName)), manifest);
    EXPECT_TRUE(FPruned.empty());
    EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint()), 0);
  }
}

namespace {
const char* GKillAt = nullptr;
void KillAtStep(const char* Step) {
  if (GKillAt && std::string(Step) == GKillAt) raise(SIGKILL);
}
}  // namespace

TEST_F(DestinationHistoryTest, AKillAtEachStepLeavesCompleteCopiesAndTheNextRunFinishes) {
  const TRetentionPolicy policy{2, 0, 0, 0, 0};
  for (const char* step : {"announced", "kept", "renamed", "recorded", "pruned"}) {
    SCOPED_TRACE(step);
    UseTarget(TLoopFs::Xfs);
    std::map<std::string, std::string> contents;  // name at the destination -> what it must hold
    for (int day = 1; day <= 2; ++day) ASSERT_TRUE(CopyNight("night " + std::to_string(day), Night(day), policy));
    contents["disk.img"] = "night 2";
    contents[GenerationName("disk.img", Night(1))] = "night 1";

    // The third night, in a child process killed at the step: the copy is complete under its temporary name.
    const std::string folderPath = FTarget->MountPoint();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SetHistoryClock(Night(3));
      GKillAt = step;
      SetHistoryStepHook(KillAtStep);
      int folder = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY);
      std::string temporary;
      int fd = CreateCopyTemporary(folder, "disk.img", 0600, temporary);
      if (fd < 0 || write(fd, "night 3", 7) != 7 || fsync(fd) != 0) _exit(3);
      TSha256Stream hash;
      hash.Update("night 3", 7);
      if (!CommitCopy(folder, "disk.img", temporary, hash.FinalHex(), policy).Ok()) _exit(4);
      PruneGenerations(folder, "disk.img", {1, 0, 0, 0, 0}, false);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Every step changes the folder under the checksum file's lock, which the killed process left.
    EXPECT_EQ(access(FTarget->Path(TChecksumLock::FileName).c_str(), F_OK), 0);

    // NAME old or new and complete, every generation intact, a manifest that checks.
    const std::string name = ReadFile(FTarget->Path("disk.img"));
    EXPECT_TRUE(name == "night 2" || name == "night 3") << name;
    for (const std::string& file : FolderNames(folderPath)) {
      if (file == "disk.img" || file == TChecksumManifest::FileName || file[0] == '.') continue;
      const std::string content = ReadFile(FTarget->Path(file));
      EXPECT_TRUE(content == "night 1" || content == "night 2") << file << ": " << content;
      if (contents.count(file)) {
        EXPECT_EQ(content, contents[file]) << file;
      }
    }
    std::string output;
    EXPECT_EQ(Sha256sumCheck(folderPath, &output), 0) << output;

    // The next night takes the lock over and finishes what was left: every copy there is listed again
    // and checks.
    FLog.clear();
    ASSERT_TRUE(CopyNight("night 4", Night(4), policy));
    EXPECT_TRUE(Logged("Took over the lock of pallaston.sha256 that process " + std::to_string(child) + " of host " +
                       ChecksumHostName()));
    EXPECT_TRUE(Logged("the process is gone"));
    EXPECT_EQ(ReadFile(FTarget->Path("disk.img")), "night 4");
    EXPECT_EQ(Sha256sumCheck(folderPath, &output), 0) << output;
    for (const std::string& file : FolderNames(folderPath)) {
      if (file == TChecksumManifest::FileName || file == BlockIndexName("disk.img")) continue;
      EXPECT_NE(file[0], '.') << "a temporary stayed: " << file;
      EXPECT_NE(output.find(file + ": OK"), std::string::npos) << file << " is not listed:\n" << output;
    }
    FTarget.reset();
  }
}

// Copies completed within one second (several hosts or jobs writing one name, started together) take the
// names of the seconds that follow; a newer copy still carries a later stamp than every copy before it, so
// the policy keeps the newest ones.
TEST_F(DestinationHistoryTest, CopiesCompletedWithinOneSecondKeepTheirOrder) {
  UseTarget(TLoopFs::Xfs);
  const TRetentionPolicy keepTwo{2, 0, 0, 0, 0};
  for (const char* content : {"first", "second", "third", "fourth"}) ASSERT_TRUE(CopyNight(content, Night(1), keepTwo));
  EXPECT_EQ(ReadFile(FTarget->Path("disk.img")), "fourth");
  int folder = open(FTarget->MountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::vector<TGenerationFile> kept = ListGenerationFiles(folder, "disk.img");
  close(folder);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(FTarget->Path(kept[0].FileName)), "third");
  std::string output;
  EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint(), &output), 0) << output;
}

// Another job (or host) starting a copy of the same name sweeps the partial copies that killed runs left:
// a complete new copy that waits for the checksum file's lock, or is being read back, is none of them.
TEST_F(DestinationHistoryTest, ACopyWaitingForTheChecksumLockIsNoLeftoverForAnotherCopyOfItsName) {
  UseTarget(TLoopFs::Xfs);
  const TRetentionPolicy policy{2, 0, 0, 0, 0};
  ASSERT_TRUE(CopyNight("night 1", Night(1), policy));
  TChecksumLockHolder holder(FTarget->MountPoint());
  ASSERT_TRUE(holder.Ok());
  std::vector<std::string> swept = {"(no wait seen)"};
  bool released = false;
  FOnLog = [&](const std::string& Line) {
    if (Line.find("Waiting up to 60 s for the lock of pallaston.sha256, held by process " +
                  std::to_string(holder.Pid())) == std::string::npos)
      return;
    const int folder = open(FTarget->MountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    swept = SweepStaleCopyTemporaries(folder, "disk.img");
    close(folder);
    released = holder.Release();
  };
  ASSERT_TRUE(CopyNight("night 2", Night(2), policy));
  FOnLog = nullptr;
  EXPECT_TRUE(released);
  EXPECT_EQ(swept, std::vector<std::string>{});
  EXPECT_EQ(ReadFile(FTarget->Path("disk.img")), "night 2");
  EXPECT_EQ(ReadFile(FTarget->Path(GenerationName("disk.img", Night(1)))), "night 1");
  EXPECT_TRUE(Logged("s at most for the lock of pallaston.sha256, held by process "));
  std::string output;
  EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint(), &output), 0) << output;
}

namespace {
// The temporaries of disk.img that a sweep in a process of its own removes: run as the host Host (a UTS
// namespace of its own; empty: this machine's name) in the folder at Path, where it also starts (and
// drops) an index of disk.img beside the copy, which sweeps that index's leftover temporaries.
std::vector<std::string> SweepAsHost(const std::string& Host, const std::string& Path) {
  int out[2];
  if (pipe(out) != 0) return {"(no pipe)"};
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (!Host.empty() && (unshare(CLONE_NEWUTS) != 0 || sethostname(Host.data(), Host.size()) != 0)) _exit(3);
    const int folder = open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) _exit(4);
    std::string names;
    for (const std::string& name : SweepStaleCopyTemporaries(folder, "disk.img")) names += name + "\n";
    { TBlockIndexWriter index(folder, "disk.img"); }
    if (write(out[1], names.data(), names.size()) != static_cast<ssize_t>(names.size())) _exit(5);
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"(sweeper failed: " + std::to_string(status) + ")"};
  std::vector<std::string> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace

// Two hosts that write one folder on an sshfs share, each through a mount of its own, where an flock of one
// is not seen by the other: a sweep of leftover temporaries removes only the sweeping host's own whose
// writer is gone, never a temporary (of a copy or of a block index) that a live copy still writes, also
// not one of its own host written through another mount.
TEST_F(DestinationHistoryTest, OnAShareEachHostSweepsOnlyItsOwnLeftoversAndNoneInUse) {
  UseSshfsTarget();
  if (HasFatalFailure() || IsSkipped()) return;
  TSshfsShare second(FTarget->MountPoint());
  ASSERT_TRUE(second.Ok()) << second.Error();
  const int folder = open(FTargetPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // A copy of this host under way: its temporary (flocked, its writer this process) and its index's.
  std::string live;
  TFileDescriptor copy(CreateCopyTemporary(folder, "disk.img", 0600, live));
  ForgetCopyTemporary();
  ASSERT_TRUE(copy.Valid());
  ASSERT_EQ(write(copy.Fd(), "half", 4), 4);
  auto index = std::make_unique<TBlockIndexWriter>(folder, "disk.img");
  ASSERT_TRUE(index->Error().empty()) << index->Error();
  // Left by killed copies (a process id that no process has) of each host.
  const std::string prefix = CopyTemporaryPrefix("disk.img");
  const std::string ownLeft = prefix + ChecksumHostName() + ".99999999.1.AAAAAA";
  const std::string otherLeft = prefix + "pallaston-host-b.99999999.1.BBBBBB";
  for (const std::string& name : {ownLeft, otherLeft}) WriteFile(FTargetPath + "/" + name, "left");
  const std::set<std::string> before = FolderNames(FTarget->MountPoint());

  EXPECT_EQ(SweepAsHost("pallaston-host-b", second.MountPoint()), std::vector<std::string>{otherLeft});
  EXPECT_EQ(SweepAsHost("", second.MountPoint()), std::vector<std::string>{ownLeft});
  std::set<std::string> after = before;
  after.erase(ownLeft);
  after.erase(otherLeft);
  EXPECT_EQ(FolderNames(FTarget->MountPoint()), after) << "a temporary in use was removed";
  // The copy under way completes.
  ASSERT_EQ(fsync(copy.Fd()), 0);
  index->Append(ZeroBlockDigest(4));
  TSha256Stream hash;
  hash.Update("half", 4);
  EXPECT_TRUE(CommitCopy(folder, "disk.img", live, hash.FinalHex(), {2, 0, 0, 0, 0}).Ok());
  EXPECT_EQ(ReadFile(FTarget->Path("disk.img")), "half");
  index.reset();
  close(folder);
}

// With history kept, the next night writes only the blocks that changed into a clone of the last copy,
// where the target can clone, and only while the last copy is the one its block index describes.
TEST_F(DestinationHistoryTest, ANightWritesOnlyTheChangedBlocksIntoACloneOfTheLastCopy) {
  struct TCase {
    const char* Name;
    TLoopFs Fs;
    const char* Way;  // of the second night
  };
  const TCase cases[] = {{"xfs", TLoopFs::Xfs, "clone+changes"},
                         {"btrfs", TLoopFs::Btrfs, "clone+changes"},
                         {"ext4", TLoopFs::Ext4, "full"}};
  constexpr size_t MiB = 1024 * 1024;
  const TRetentionPolicy policy{3, 0, 0, 0, 0};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    UseTarget(c.Fs);
    FLog.clear();
    const std::string first = RandomBytes(6 * MiB + 123, 1);
    ASSERT_TRUE(CopyNight(first, Night(1), policy));
    EXPECT_EQ(FWay, "full");
    std::string second = first;
    second.replace(3 * MiB + 10, 5, "night");
    ASSERT_TRUE(CopyNight(second, Night(2), policy));
    EXPECT_EQ(FWay, c.Way);
    EXPECT_EQ(ReadFile(FTarget->Path("disk.img")), second);
    EXPECT_EQ(ReadFile(FTarget->Path(GenerationName("disk.img", Night(1)))), first);
    if (std::string(c.Way) == "full") {
      EXPECT_TRUE(Logged("can neither clone"));
      FTarget.reset();
      continue;
    }
    EXPECT_LE(FWritten, static_cast<int64_t>(MiB));
    EXPECT_TRUE(Logged("by clone+changes: 1048576 bytes written"));

    // The copy changed at the destination behind the index's back: the next copy is full, and right.
    {
      std::string touched = second;
      touched[5 * MiB] ^= 1;
      WriteFile(FTarget->Path("disk.img"), touched);
    }
    std::string third = second;
    third.replace(1 * MiB, 5, "third");
    ASSERT_TRUE(CopyNight(third, Night(3), policy));
    EXPECT_EQ(FWay, "full");
    EXPECT_TRUE(Logged("it was changed since its block index was written"));
    EXPECT_EQ(ReadFile(FTarget->Path("disk.img")), third);

    // A damaged index on this host: a full copy again, never a wrong one.
    {
      std::string index = ReadFile(HostIndexPath());
      index[index.size() - 1] ^= 1;
      WriteFile(HostIndexPath(), index);
    }
    std::string fourth = third;
    fourth.replace(2 * MiB, 6, "fourth");
    ASSERT_TRUE(CopyNight(fourth, Night(4), policy));
    EXPECT_EQ(FWay, "full");
    EXPECT_TRUE(Logged("its block index is damaged (on this host)"));
    EXPECT_EQ(ReadFile(FTarget->Path("disk.img")), fourth);
    // And the night after, by changes again.
    std::string fifth = fourth;
    fifth.resize(5 * MiB);  // shrunk
    ASSERT_TRUE(CopyNight(fifth, Night(5), policy));
    EXPECT_EQ(FWay, c.Way);
    EXPECT_EQ(ReadFile(FTarget->Path("disk.img")), fifth);
    EXPECT_EQ(ReadFile(FTarget->Path(GenerationName("disk.img", Night(4)))), fourth);
    std::string output;
    EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint(), &output), 0) << output;
    FTarget.reset();
  }
}

namespace {
int64_t FreeBytesAt(const std::string& Path) {
  struct statvfs vfs {};
  if (statvfs(Path.c_str(), &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

// Leaves about Free bytes free on the volume of Folder by a file FILLER that takes the rest.
void FillUpTo(const std::string& Folder, int64_t Free) {
  const std::string filler = Folder + "/filler";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Filesystems count their own blocks for a file too: a few steps until the free space is right.
  for (int step = 0; step < 8; ++step) {
    syncfs(fd);
    const int64_t now = FreeBytesAt(Folder);
    if (now <= Free + 512 * 1024) break;
    struct stat st {};
    fstat(fd, &st);
    if (fallocate(fd, 0, st.st_size, now - Free) != 0) break;
  }
  syncfs(fd);
  close(fd);
}

std::set<std::string> Temporaries(const std::set<std::string>& Names) {
  std::set<std::string> found;
  for (const std::string& name : Names)
    if (name.find(".pallaston-") != std::string::npos) found.insert(name);
  return found;
}
}  // namespace

// A nearly full target with history: a night by changed blocks needs room only for what changed, and a
// change that does not fit ends the entry with the last copy, its index and every generation as they were.
TEST_F(DestinationHistoryTest, ANearlyFullTargetTakesTheChangeWhenItFitsAndLosesNothingWhenNot) {
  constexpr int64_t MiB = 1024 * 1024;
  struct TCase {
    const char* Name;
    TLoopFs Fs;
    int ChangedBlocks;  // of 100
    int64_t Free;       // left on the target before the second night
    const char* Way;    // of the second night; empty: it fails
    const char* Line;   // logged by the second night
  };
  const TCase cases[] = {
      {"xfs: 1 % changed, 8 MiB free", TLoopFs::Xfs, 1, 8 * MiB, "clone+changes", "by clone+changes: 1048576 bytes written"},
      {"btrfs: 1 % changed, 8 MiB free", TLoopFs::Btrfs, 1, 8 * MiB, "clone+changes", "by clone+changes: 1048576 bytes written"},
      {"xfs: 30 % changed, 4 MiB free", TLoopFs::Xfs, 30, 4 * MiB, "", "did not fit beside the kept copies ("},
      {"btrfs: 30 % changed, 4 MiB free", TLoopFs::Btrfs, 30, 4 * MiB, "", "did not fit beside the kept copies ("},
      {"ext4 cannot clone: the full size must fit", TLoopFs::Ext4, 1, 8 * MiB, "", "does not fit beside the kept copies"},
  };
  const TRetentionPolicy policy{3, 0, 0, 0, 0};
  UseSource(120);
  const std::string first = RandomBytes(100 * MiB, 11);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    UseTarget(c.Fs, 300);
    FLog.clear();
    ASSERT_TRUE(CopyNight(first, Night(1), policy));
    FillUpTo(FTarget->MountPoint(), c.Free);
    const int64_t free = FreeBytesAt(FTarget->MountPoint());
    ASSERT_LT(free, 100 * MiB) << "the full copy would fit";
    std::string second = first;
    for (int i = 0; i < c.ChangedBlocks; ++i) second.replace((i * 37 % 100) * MiB + 999, 16, "changed at night");
    const std::set<std::string> before = FolderNames(FTarget->MountPoint());
    const std::string indexBefore = ReadFile(FTarget->Path(BlockIndexName("disk.img")));

    const bool copied = CopyNight(second, Night(2), policy);
    EXPECT_TRUE(Logged(c.Line)) << c.Line;
    std::string output;
    EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint(), &output), 0) << output;
    EXPECT_EQ(Temporaries(FolderNames(FTarget->MountPoint())), std::set<std::string>{});
    if (*c.Way) {
      ASSERT_TRUE(copied);
      EXPECT_EQ(FWay, c.Way);
      EXPECT_TRUE(ReadFile(FTarget->Path("disk.img")) == second) << "the new copy differs from the source";
      EXPECT_TRUE(ReadFile(FTarget->Path(GenerationName("disk.img", Night(1)))) == first) << "the generation changed";
      FTarget.reset();
      continue;
    }
    EXPECT_FALSE(copied);
    EXPECT_TRUE(Logged("; the existing copies are kept") || Logged("; the last copy and its generations are kept"));
    if (c.Fs != TLoopFs::Ext4) {
      EXPECT_TRUE(Logged(std::to_string(free) + " bytes were free")) << "free before: " << free;
    }
    EXPECT_EQ(FolderNames(FTarget->MountPoint()), before);
    EXPECT_TRUE(ReadFile(FTarget->Path("disk.img")) == first) << "the last copy changed";
    EXPECT_TRUE(ReadFile(FTarget->Path(BlockIndexName("disk.img"))) == indexBefore) << "the index changed";
    // Room made: the next night goes the way the target allows, from the untouched last copy.
    ASSERT_EQ(unlink(FTarget->Path("filler").c_str()), 0);
    ASSERT_TRUE(CopyNight(second, Night(3), policy));
    EXPECT_EQ(FWay, c.Fs == TLoopFs::Ext4 ? "full" : "clone+changes");
    EXPECT_TRUE(ReadFile(FTarget->Path("disk.img")) == second);
    EXPECT_TRUE(ReadFile(FTarget->Path(GenerationName("disk.img", Night(1)))) == first);
    EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint(), &output), 0) << output;
    FTarget.reset();
  }
}

namespace {
// The checksum lines (sha256sum's, and those of the block kind), in order.
std::vector<std::string> ChecksumLines(const std::string& Folder) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(Folder + "/" + TChecksumManifest::FileName));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && (line[0] != '#' || line.rfind("# blocks:", 0) == 0)) lines.push_back(line);
  return lines;
}

std::string Sha256Of(const std::string& Data) {
  TSha256Stream hash;
  hash.Update(Data.data(), Data.size());
  return hash.FinalHex();
}

// The copies of disk.img in Folder with the checksum the manifest records for each (as the next run sees
// them: matched to the files; none for a file it does not know as its own).
std::map<std::string, std::string> RecordedCopies(const std::string& Folder) {
  std::map<std::string, std::string> copies;
  const int folder = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  TChecksumManifest manifest;
  manifest.Load(folder);
  manifest.Reconcile(folder, "disk.img");
  std::vector<std::string> names = {"disk.img"};
  for (const TGenerationFile& g : ListGenerationFiles(folder, "disk.img")) names.push_back(g.FileName);
  for (const std::string& name : names) {
    const TManifestEntry* entry = manifest.Find(name);
    copies[name] = !entry ? "not ours" : entry->Hash.empty() ? "no checksum" : entry->Hash;
  }
  close(folder);
  return copies;
}
}  // namespace

// Five weeks of nights with a real policy on each kind of target: the survivors, their checksum records and
// their bytes are the same on XFS, btrfs, ext4 and on an sshfs share, which shows a new inode number
// after every rename and keeps times in whole seconds only.
TEST_F(DestinationHistoryTest, TheSameNightsKeepTheSameCopiesOnEveryKindOfTarget) {
  const TRetentionPolicy policy{2, 7, 4, 2, 0};
  FSourceTimes = true;
  std::map<std::string, std::string> contentByName;
  // NAME is 5 February; last 2 adds 4 February, daily 7 the 3rd back to 28 January, weekly 4 the newest
  // copies of the four ISO weeks before (25, 18, 11 and 4 January); both months are covered already.
  std::set<std::string> expected = {"disk.img"};
  for (int day : {35, 34, 33, 32, 31, 30, 29, 28, 25, 18, 11, 4}) expected.insert(GenerationName("disk.img", Night(day)));
  std::vector<std::string> firstLines;
  for (const TTargetKind& c : kTargetKinds) {
    SCOPED_TRACE(c.Name);
    if (c.Sshfs) UseSshfsTarget();
    else UseTarget(c.Fs);
    if (HasFatalFailure() || IsSkipped()) return;
    FLog.clear();
    for (int day = 1; day <= 36; ++day) {
      const std::string content = RandomBytes(200000 + day * 7, day);
      ASSERT_TRUE(CopyNight(content, Night(day), policy)) << day;
      contentByName[day == 36 ? "disk.img" : GenerationName("disk.img", Night(day))] = content;
    }
    std::set<std::string> copies;
    for (const std::string& name : FolderNames(FTargetPath))
      if (name == "disk.img" || !GenerationStampOf("disk.img", name).empty()) copies.insert(name);
    EXPECT_EQ(copies, expected);
    EXPECT_EQ(FKept, static_cast<int32_t>(expected.size()));
    // Every kept copy is this program's, recorded with the checksum of its night, and holds its bytes.
    const std::map<std::string, std::string> recorded = RecordedCopies(FTargetPath);
    for (const std::string& name : expected) {
      EXPECT_EQ(recorded.count(name) ? recorded.at(name) : "gone", BlockChecksumOf(contentByName[name])) << name;
      EXPECT_TRUE(ReadFile(FTargetPath + "/" + name) == contentByName[name]) << name;
    }
    std::string output;
    EXPECT_EQ(Sha256sumCheck(FTargetPath, &output), 0) << output;
    const std::vector<std::string> lines = ChecksumLines(FTargetPath);
    EXPECT_EQ(lines.size(), expected.size());
    if (firstLines.empty()) firstLines = lines;
    else EXPECT_EQ(lines, firstLines) << "the checksum lines differ from the first target's";
    // A share that can neither clone nor offload says so, not that NAME was replaced.
    EXPECT_FALSE(Logged("another file than the one its block index describes"));
    EXPECT_FALSE(Logged("Warning")) << "a night warned";
    if (c.Fs == TLoopFs::Ext4) EXPECT_TRUE(Logged("can neither clone"));
    else EXPECT_TRUE(Logged("by clone+changes"));
    FShare.reset();
    FTarget.reset();
  }
}

// NAME without a record (copied by an earlier version, or its record lost) is kept as a generation in its
// place: after every recorded generation of the name and before the new copy, whatever its change time
// says. On sshfs that is its modification time, the source's (here twenty years back); on a local
// filesystem the time of its rename by the machine's clock, after the run's clock here. It is this host's
// to prune from then on.
TEST_F(DestinationHistoryTest, ACopyWithoutARecordIsKeptBetweenTheGenerationsBeforeItAndTheNewCopy) {
  const TRetentionPolicy policy{3, 0, 0, 0, 0};
  FSourceModified = Night(1) - 20 * 365 * 86400;
  for (bool sshfs : {false, true}) {
    SCOPED_TRACE(sshfs ? "sshfs" : "xfs");
    if (sshfs) UseSshfsTarget();
    else UseTarget(TLoopFs::Xfs);
    if (HasFatalFailure() || IsSkipped()) return;
    for (int day = 1; day <= 3; ++day) ASSERT_TRUE(CopyNight("night " + std::to_string(day), Night(day), policy));
    // The checksum file without NAME's record.
    std::string kept;
    bool inRecord = false;
    std::istringstream in(ReadFile(FTargetPath + "/" + TChecksumManifest::FileName));
    for (std::string line; std::getline(in, line);) {
      const bool ofName = line.size() > 9 && line.compare(line.size() - 9, 9, " disk.img") == 0;
      if (inRecord && (line.rfind("# identity ", 0) == 0 || line.rfind("# mode ", 0) == 0)) continue;
      inRecord = ofName && line.rfind("# copy ", 0) == 0;
      if (!ofName) kept += line + "\n";
    }
    WriteFile(FTargetPath + "/" + TChecksumManifest::FileName, kept);
    ASSERT_TRUE(CopyNight("night 4", Night(4), policy));
    ASSERT_TRUE(CopyNight("night 5", Night(5), policy));

    const int folder = open(FTargetPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    TChecksumManifest manifest;
    manifest.Load(folder);
    manifest.Reconcile(folder, "disk.img");
    std::vector<TGenerationFile> generations = ListGenerationFiles(folder, "disk.img");
    close(folder);
    std::sort(generations.begin(), generations.end(),
              [](const TGenerationFile& A, const TGenerationFile& B) { return A.Time < B.Time; });
    std::vector<std::string> contents;
    for (const TGenerationFile& g : generations) contents.push_back(ReadFile(FTargetPath + "/" + g.FileName));
    EXPECT_EQ(contents, (std::vector<std::string>{"night 3", "night 4"})) << "the newest copies are kept, in their order";
    EXPECT_EQ(ReadFile(FTargetPath + "/disk.img"), "night 5");
    const TManifestEntry* name = manifest.Find("disk.img");
    ASSERT_NE(name, nullptr);
    for (const TGenerationFile& g : generations) {
      EXPECT_LT(g.Time, ParseGenerationStamp(name->Stamp)) << g.FileName << " is dated after the copy that replaced it";
      const TManifestEntry* entry = manifest.Find(g.FileName);
      ASSERT_NE(entry, nullptr) << g.FileName;
      EXPECT_EQ(entry->Host, ChecksumHostName()) << g.FileName;
    }
    std::string output;
    EXPECT_EQ(Sha256sumCheck(FTargetPath, &output), 0) << output;
    FShare.reset();
    FTarget.reset();
  }
}

// What a hand at the destination or runs close together leave is healed, and said so: three runs in one
// second, a checksum file of the day before put back, NAME replaced, another program's file named like a
// generation. On a local filesystem and on sshfs alike.
TEST_F(DestinationHistoryTest, BookkeepingHealsAfterHandsAtTheDestination) {
  const TRetentionPolicy policy{5, 0, 0, 0, 0};
  FSourceTimes = true;
  for (bool sshfs : {false, true}) {
    SCOPED_TRACE(sshfs ? "sshfs" : "xfs");
    if (sshfs) UseSshfsTarget();
    else UseTarget(TLoopFs::Xfs);
    if (HasFatalFailure() || IsSkipped()) return;
    FLog.clear();

    // Three runs within one second: each newer copy has a newer stamp than the one it replaced.
    const time_t second = Night(1);
    for (int run = 1; run <= 3; ++run) {
      const std::string content = "run " + std::to_string(run);
      SetHistoryClock(second);
      WriteFile(FSource->Path("disk.img"), content);
      const timespec times[2] = {{second - 100 + run, 0}, {second - 100 + run, 0}};
      utimensat(AT_FDCWD, FSource->Path("disk.img").c_str(), times, 0);
      TThCopyFile thread(true, {}, FTargetPath, "127.0.0.1", 65536, 0, 0, 0, 0);
      thread.SetAllowLocalTarget(true);
      thread.SetRetentionPolicy(policy);
      ASSERT_TRUE(thread.CopyFiles(FSource->Path("disk.img"), FTargetPath)) << run;
    }
    {
      const int folder = open(FTargetPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      TChecksumManifest manifest;
      manifest.Load(folder);
      manifest.Reconcile(folder, "disk.img");
      std::map<std::string, std::string> contentByStamp;  // stamp -> bytes, oldest first
      contentByStamp[manifest.Find("disk.img") ? manifest.Find("disk.img")->Stamp : "?"] = ReadFile(FTargetPath + "/disk.img");
      for (const TGenerationFile& g : ListGenerationFiles(folder, "disk.img"))
        contentByStamp[g.Stamp] = ReadFile(FTargetPath + "/" + g.FileName);
      close(folder);
      std::vector<std::string> order;
      for (const auto& [stamp, content] : contentByStamp) order.push_back(content);
      EXPECT_EQ(order, (std::vector<std::string>{"run 1", "run 2", "run 3"})) << "stamps out of order";
    }

    // The checksum file of the night before put back by hand: the next look lists every copy again.
    const std::string before = ReadFile(FTargetPath + "/" + TChecksumManifest::FileName);
    ASSERT_TRUE(CopyNight(RandomBytes(5000, 2), Night(2), policy));
    WriteFile(FTargetPath + "/" + TChecksumManifest::FileName, before);
    ASSERT_TRUE(CopyNight(RandomBytes(5000, 3), Night(3), policy));
    // The copy of the third run, kept the night before, and the night before's copy, which this host's
    // records of the copies it made still know.
    EXPECT_TRUE(Logged("Listed disk.img." + GenerationStamp(second + 2) + " again")) << "no line says it";
    EXPECT_TRUE(Logged("Listed disk.img again as this host's copy")) << "no line says it";
    std::string output;
    EXPECT_EQ(Sha256sumCheck(FTargetPath, &output), 0) << output;
    for (const auto& [name, hash] : RecordedCopies(FTargetPath)) {
      EXPECT_TRUE(IsChecksum(hash)) << name << ": " << hash;
      EXPECT_NE(output.find(name + ": OK"), std::string::npos) << name << " is not listed:\n" << output;
    }

    // NAME replaced by hand: said at the next run, kept as this program's generation without a checksum,
    // and every other copy stays listed.
    WriteFile(FTargetPath + "/disk.img", "put here by hand");
    ASSERT_TRUE(CopyNight(RandomBytes(5000, 4), Night(4), policy));
    EXPECT_TRUE(Logged("disk.img is not the copy pallaston.sha256 records")) << "no line says it";
    std::string replaced;
    for (const std::string& name : FolderNames(FTargetPath))
      if (!GenerationStampOf("disk.img", name).empty() && ReadFile(FTargetPath + "/" + name) == "put here by hand")
        replaced = name;
    ASSERT_FALSE(replaced.empty()) << "the file put there by hand is gone";
    std::map<std::string, std::string> recorded = RecordedCopies(FTargetPath);
    EXPECT_EQ(recorded[replaced], "no checksum");
    EXPECT_EQ(recorded["disk.img"], BlockChecksumOf(RandomBytes(5000, 4)));
    EXPECT_EQ(Sha256sumCheck(FTargetPath, &output), 0) << output;

    // Another program's file named like a generation is not this program's, and never pruned.
    const std::string foreign = "disk.img." + GenerationStamp(Night(1) - 86400);
    WriteFile(FTargetPath + "/" + foreign, "not ours");
    for (int day = 5; day <= 11; ++day) ASSERT_TRUE(CopyNight(RandomBytes(5000, day), Night(day), policy));
    recorded = RecordedCopies(FTargetPath);
    EXPECT_EQ(recorded[foreign], "not ours");
    EXPECT_EQ(ReadFile(FTargetPath + "/" + foreign), "not ours");
    EXPECT_EQ(recorded.size(), 6u) << "the last five copies and the foreign file";
    EXPECT_EQ(Sha256sumCheck(FTargetPath, &output), 0) << output;
    FShare.reset();
    FTarget.reset();
  }
}

// A folder whose checksum file an earlier version wrote (records of completion time and inode only): its
// copies are this program's on every share, also where the inodes it recorded are long gone (sshfs), and
// the next night gives each record its size and time without losing a generation.
TEST_F(DestinationHistoryTest, AChecksumFileOfTheEarlierVersionIsTakenOver) {
  const TRetentionPolicy policy{5, 0, 0, 0, 0};
  for (bool sshfs : {false, true}) {
    SCOPED_TRACE(sshfs ? "sshfs, recorded inodes gone" : "xfs, recorded inodes");
    if (sshfs) UseSshfsTarget();
    else UseTarget(TLoopFs::Xfs);
    if (HasFatalFailure() || IsSkipped()) return;
    std::map<std::string, std::string> contents = {{"disk.img", "night 3"},
                                                   {GenerationName("disk.img", Night(2)), "night 2"},
                                                   {GenerationName("disk.img", Night(1)), "night 1"}};
    std::string manifest = "# Checksums of the copies in this folder, made by pallaston. Check them here with: "
                           "sha256sum -c pallaston.sha256\n";
    int day = 3;
    for (const auto& [name, content] : contents) {
      WriteFile(FTargetPath + "/" + name, content);
      struct stat st {};
      ASSERT_EQ(stat((FTargetPath + "/" + name).c_str(), &st), 0);
      const std::string stamp = name == "disk.img" ? GenerationStamp(Night(3)) : GenerationStampOf("disk.img", name);
      manifest += "# copy " + stamp + " " + std::to_string(sshfs ? 900000 + day-- : st.st_ino) + " " +
                  Sha256Of(content) + " " + name + "\n" + Sha256Of(content) + "  " + name + "\n";
    }
    WriteFile(FTargetPath + "/" + TChecksumManifest::FileName, manifest);
    std::string output;
    ASSERT_EQ(Sha256sumCheck(FTargetPath, &output), 0) << output;

    ASSERT_TRUE(CopyNight("night 4", Night(4), policy));
    contents[GenerationName("disk.img", Night(3))] = "night 3";
    contents["disk.img"] = "night 4";
    std::map<std::string, std::string> expected;
    // The copies recorded before keep their plain SHA-256; the new one has its checksum of the block kind.
    for (const auto& [name, content] : contents) expected[name] = name == "disk.img" ? BlockChecksumOf(content) : Sha256Of(content);
    EXPECT_EQ(RecordedCopies(FTargetPath), expected);
    EXPECT_EQ(Sha256sumCheck(FTargetPath, &output), 0) << output;
    const std::string written = ReadFile(FTargetPath + "/" + TChecksumManifest::FileName);
    size_t identities = 0;
    for (size_t at = written.find("\n# identity "); at != std::string::npos; at = written.find("\n# identity ", at + 1))
      ++identities;
    EXPECT_EQ(identities, contents.size()) << written;
    FShare.reset();
    FTarget.reset();
  }
}

// Only this host's index decides what a night writes. A setup of an earlier version has its index only on the
// share: that costs one full night, said in the log, and the nights after go by changes. A damaged or forged
// index on the share changes nothing.
TEST_F(DestinationHistoryTest, OnlyThisHostsIndexDecidesWhatANightWrites) {
  constexpr size_t MiB = 1024 * 1024;
  const TRetentionPolicy policy{5, 0, 0, 0, 0};
  UseTarget(TLoopFs::Xfs);
  std::string content = RandomBytes(6 * MiB + 5, 1);
  ASSERT_TRUE(CopyNight(content, Night(1), policy));
  ASSERT_EQ(access(HostIndexPath().c_str(), F_OK), 0) << "no index on this host";
  ASSERT_EQ(access(FTarget->Path(BlockIndexName("disk.img")).c_str(), F_OK), 0) << "no copy of it on the share";
  EXPECT_EQ(ReadFile(HostIndexPath()), ReadFile(FTarget->Path(BlockIndexName("disk.img"))));
  struct stat st {};
  ASSERT_EQ(stat(HostIndexDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  struct TCase {
    const char* Name;
    std::function<void()> Before;  // done between two nights
    const char* Way;               // of the night after
    const char* Line;              // logged by it
  };
  const TCase cases[] = {
      {"as left", [] {}, "clone+changes", "by clone+changes: 1048576 bytes written"},
      {"the share's index damaged", [&] {
         std::string index = ReadFile(FTarget->Path(BlockIndexName("disk.img")));
         index[index.size() - 1] ^= 1;
         WriteFile(FTarget->Path(BlockIndexName("disk.img")), index);
       }, "clone+changes", "by clone+changes: 1048576 bytes written"},
      {"the share's index gone", [&] { unlink(FTarget->Path(BlockIndexName("disk.img")).c_str()); },
       "clone+changes", "by clone+changes: 1048576 bytes written"},
      {"an earlier version's setup: the index only on the share", [&] { unlink(HostIndexPath().c_str()); }, "full",
       "this host keeps no block index of it yet (the one on the share, left by an earlier version, is not trusted)"},
      {"the night after it", [] {}, "clone+changes", "by clone+changes: 1048576 bytes written"},
      {"no index anywhere", [&] {
         unlink(HostIndexPath().c_str());
         unlink(FTarget->Path(BlockIndexName("disk.img")).c_str());
       }, "full", ": this host keeps no block index of it yet\n"},
  };
  int night = 2;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Before();
    FLog.clear();
    content.replace((night % 6) * MiB + 77, 5, "night");
    ASSERT_TRUE(CopyNight(content, Night(night), policy));
    EXPECT_EQ(FWay, c.Way);
    const std::string line = c.Line;
    // A line that ends in "\n" is the whole end of the logged line.
    if (line.back() == '\n') {
      const std::string whole = "    Full copy of " + FTarget->Path("disk.img") + line.substr(0, line.size() - 1);
      EXPECT_NE(std::find(FLog.begin(), FLog.end(), whole), FLog.end()) << whole;
    } else {
      EXPECT_TRUE(Logged(line)) << line;
    }
    EXPECT_TRUE(ReadFile(FTarget->Path("disk.img")) == content);
    ++night;
  }
  std::string output;
  EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint(), &output), 0) << output;
}

// A copy process killed at any step of replacing a copy costs no full copy: the night after goes by
// changes, and where the kill left the last copy with another change time than its index records (a second
// name given to it, the rename of the new copy), it first reads the whole last copy back against this
// host's index and says why.
TEST_F(DestinationHistoryTest, AKillAtAnyStepCostsNoFullCopy) {
  constexpr size_t MiB = 1024 * 1024;
  const TRetentionPolicy policy{2, 0, 0, 0, 0};
  struct TCase {
    const char* Step;
    bool ReadWhole;  // the night after reads the whole last copy back
  };
  const TCase cases[] = {{"announced", false}, {"kept", true},    {"renamed", true},
                         {"recorded", true},   {"pruned", true}, {"indexed", false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Step);
    UseTarget(TLoopFs::Xfs);
    FLog.clear();
    std::string content = RandomBytes(4 * MiB + 9, 2);
    for (int night = 1; night <= 2; ++night) {
      content.replace(night * MiB, 5, "night");
      ASSERT_TRUE(CopyNight(content, Night(night), policy));
    }
    const std::string before = content;
    content.replace(3 * MiB, 5, "third");
    setenv("PALLASTON_TEST_KILL_AT", c.Step, 1);
    bool copied = true;
    try {
      copied = CopyNight(content, Night(3), policy);
    } catch (const ECopyFileError&) {
      copied = false;
    }
    unsetenv("PALLASTON_TEST_KILL_AT");
    EXPECT_FALSE(copied) << "the copy process was not killed";
    const std::string name = ReadFile(FTarget->Path("disk.img"));
    EXPECT_TRUE(name == before || name == content);

    FLog.clear();
    content.replace(0, 6, "fourth");
    ASSERT_TRUE(CopyNight(content, Night(4), policy));
    EXPECT_EQ(FWay, "clone+changes") << [&] { std::string t; for (auto& l : FLog) t += l + "\n"; return t; }();
    // The blocks changed since the last complete copy: night 3's where its copy took its name, else night 4's.
    EXPECT_LE(FWritten, static_cast<int64_t>(2 * MiB));
    EXPECT_EQ(Logged("was cut short while the copy took its name; instead of a full copy the whole last copy is "
                     "read back"),
              c.ReadWhole);
    if (c.ReadWhole) {
      EXPECT_TRUE(Logged(", " + std::to_string(content.size()) + " bytes of the last copy read back and found intact"));
    }
    EXPECT_TRUE(ReadFile(FTarget->Path("disk.img")) == content);
    content.replace(2 * MiB, 5, "fifth");
    ASSERT_TRUE(CopyNight(content, Night(5), policy));
    EXPECT_EQ(FWay, "clone+changes");
    EXPECT_TRUE(ReadFile(FTarget->Path("disk.img")) == content);
    std::string output;
    EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint(), &output), 0) << output;
    FTarget.reset();
  }
}

// A checksum file that cannot be read is set aside and written anew: the copies it listed are this host's
// still, and its own records of the copies it made say so, so the policy goes on pruning them. The set-aside
// files themselves do not pile up, however often someone plants an unreadable one.
TEST_F(DestinationHistoryTest, CopiesOfASetAsideChecksumFileArePrunedAgain) {
  const TRetentionPolicy policy{3, 0, 0, 0, 0};
  FSourceTimes = true;
  for (bool sshfs : {false, true}) {
    SCOPED_TRACE(sshfs ? "sshfs" : "xfs");
    if (sshfs) UseSshfsTarget();
    else UseTarget(TLoopFs::Xfs);
    if (HasFatalFailure() || IsSkipped()) return;
    for (int day = 1; day <= 3; ++day) ASSERT_TRUE(CopyNight(RandomBytes(5000 + day, day), Night(day), policy)) << day;
    const std::string manifest = FTargetPath + "/" + TChecksumManifest::FileName;
    auto plantUnreadable = [&] {
      WriteFile(manifest, "");
      ASSERT_EQ(truncate(manifest.c_str(), off_t{65} << 20), 0);
    };
    plantUnreadable();
    FLog.clear();
    ASSERT_TRUE(CopyNight(RandomBytes(5004, 4), Night(4), policy));
    EXPECT_TRUE(Logged("set aside as pallaston.sha256.unusable-"));
    for (int day : {1, 2})
      EXPECT_TRUE(Logged("Listed " + GenerationName("disk.img", Night(day)) + " again as this host's copy"))
          << GenerationName("disk.img", Night(day));
    // Night 3's copy (NAME then) too: it was kept with its checksum, not "without a checksum".
    EXPECT_FALSE(Logged("kept without a checksum"));
    EXPECT_EQ(FPruned, std::vector<std::string>{GenerationName("disk.img", Night(1))});
    std::set<std::string> copies;
    for (const std::string& name : FolderNames(FTargetPath))
      if (name == "disk.img" || !GenerationStampOf("disk.img", name).empty()) copies.insert(name);
    EXPECT_EQ(copies, (std::set<std::string>{"disk.img", GenerationName("disk.img", Night(3)),
                                             GenerationName("disk.img", Night(2))}));
    const std::map<std::string, std::string> recorded = RecordedCopies(FTargetPath);
    for (int day : {2, 3})
      EXPECT_EQ(recorded.at(GenerationName("disk.img", Night(day))), BlockChecksumOf(RandomBytes(5000 + day, day))) << day;
    std::string output;
    EXPECT_EQ(Sha256sumCheck(FTargetPath, &output), 0) << output;

    // Planted again every night: only the newest few are kept.
    for (int day = 5; day <= 9; ++day) {
      plantUnreadable();
      FLog.clear();
      ASSERT_TRUE(CopyNight(RandomBytes(5000 + day, day), Night(day), policy)) << day;
      EXPECT_EQ(FPruned.size(), 1u) << day;
    }
    EXPECT_TRUE(Logged("an older set-aside checksum file (the newest 3 are kept)"));
    size_t aside = 0;
    for (const std::string& name : FolderNames(FTargetPath)) aside += name.rfind("pallaston.sha256.unusable-", 0) == 0;
    EXPECT_EQ(aside, 3u);
    EXPECT_EQ(Sha256sumCheck(FTargetPath, &output), 0) << output;
    FShare.reset();
    FTarget.reset();
  }
}

namespace {
constexpr size_t kMiB = 1024 * 1024;

// Bytes the test's sshfs client sent over its link to the sshd so far.
int64_t LinkBytesSent() {
  std::string output;
  RunCaptured({"ip", "netns", "exec", TSshServer::Shared().ClientNamespace(), "sh", "-c",
               "for i in /sys/class/net/*; do [ \"${i##*/}\" = lo ] || cat \"$i/statistics/tx_bytes\"; done"},
              &output);
  int64_t sum = 0;
  std::istringstream in(output);
  for (int64_t bytes = 0; in >> bytes;) sum += bytes;
  return sum;
}

// The image of night Night: every night writes five bytes into one more block (block Night), so a copy of
// night N differs from the one of night N-3 in exactly three blocks.
std::string ImageOfNight(int Night) {
  std::string image = RandomBytes(8 * kMiB + 123, 7);
  for (int night = 1; night <= Night; ++night) image.replace((night % 8) * kMiB + 10, 5, "n" + std::to_string(10000 + night).substr(1));
  return image;
}
}  // namespace

// Where the target can neither clone nor hand the copy to its server, the generation that the policy lets go
// is patched in place into the new copy: once there is one, a night writes (and on sshfs sends over the
// link) only the blocks that changed since that generation, and every kept copy checks and holds its night.
TEST_F(DestinationHistoryTest, WhereNothingClonesTheGenerationLetGoIsPatchedInPlace) {
  const TRetentionPolicy policy{3, 0, 0, 0, 0};
  for (const TTargetKind& c : kTargetKinds) {
    if (c.Fs != TLoopFs::Ext4) continue;
    SCOPED_TRACE(c.Name);
    if (c.Sshfs) UseSshfsTarget();
    else UseTarget(c.Fs, 128);
    if (HasFatalFailure() || IsSkipped()) return;
    UseSource(32);
    const size_t indexesBefore = HostIndexes();
    for (int night = 1; night <= 7; ++night) {
      SCOPED_TRACE(night);
      FLog.clear();
      FVerifyAfterCopy = night == 6;
      const int64_t sentBefore = c.Sshfs ? LinkBytesSent() : 0;
      ASSERT_TRUE(CopyNight(ImageOfNight(night), Night(night), policy));
      const int64_t sent = c.Sshfs ? LinkBytesSent() - sentBefore : 0;
      const std::string log = [&] { std::string t; for (auto& l : FLog) t += l + "\n"; return t; }();
      if (night <= 3) {
        EXPECT_EQ(FWay, "full") << log;
        if (c.Sshfs) {
          EXPECT_GT(sent, static_cast<int64_t>(8 * kMiB));
        }
        continue;
      }
      EXPECT_EQ(FWay, "patch+changes") << log;
      // The blocks of nights N-2, N-1 and N; on the link besides them only the commands and the small files.
      EXPECT_EQ(FWritten, static_cast<int64_t>(3 * kMiB)) << log;
      if (c.Sshfs) {
        EXPECT_LE(sent, static_cast<int64_t>(3.3 * kMiB) + 256 * 1024);
      }
      EXPECT_TRUE(Logged("The generation " + FTargetPath + "/" + GenerationName("disk.img", Night(night - 3)) +
                         ", which the policy lets go with this copy, is patched into it"))
          << log;
      EXPECT_TRUE(Logged(" bytes of the generation " + GenerationName("disk.img", Night(night - 3)) +
                         " read back and found intact"))
          << log;
      EXPECT_EQ(FVerified, FVerifyAfterCopy ? 1 : 0);
      EXPECT_EQ(FKept, 3);
      // The copies kept are the last three nights, each with its bytes, and sha256sum checks them all.
      std::set<std::string> expected = {"disk.img", GenerationName("disk.img", Night(night - 1)),
                                        GenerationName("disk.img", Night(night - 2))};
      std::set<std::string> copies;
      for (const std::string& name : FolderNames(FTargetPath)) {
        EXPECT_EQ(name.find(".pallaston-"), std::string::npos) << "a temporary stayed: " << name;
        if (name == "disk.img" || !GenerationStampOf("disk.img", name).empty()) copies.insert(name);
      }
      EXPECT_EQ(copies, expected);
      for (int back = 0; back < 3; ++back) {
        const std::string name = back == 0 ? "disk.img" : GenerationName("disk.img", Night(night - back));
        EXPECT_TRUE(ReadFile(FTargetPath + "/" + name) == ImageOfNight(night - back)) << name;
      }
      std::string output;
      EXPECT_EQ(Sha256sumCheck(FTargetPath, &output), 0) << output;
    }
    // This host keeps an index for NAME and for each generation that may be patched, no more.
    EXPECT_EQ(HostIndexes() - indexesBefore, 3u);
    FShare.reset();
    FTarget.reset();
  }
}

// A generation that was changed, forged or rotted at the destination is not patched into a new copy as if
// it were good: its size or time differs from this host's index, or the slice read back differs (the night
// is then a full copy and the entry says the generation is damaged), or the new copy's own read-back finds
// it (the night fails and the last copy stays).
TEST_F(DestinationHistoryTest, AGenerationChangedAtTheDestinationIsNotCarriedOnAsGood) {
  const TRetentionPolicy policy{3, 0, 0, 0, 0};
  struct TCase {
    const char* Name;
    bool KeepTime;         // the change keeps the generation's size and modification time
    int32_t ReadBackDays;  // 1: the whole generation is read back
    bool Verify;
    bool Copied;           // the fourth night succeeds
    const char* Way;
    const char* Line;
  };
  const TCase cases[] = {
      {"written to", false, 0, false, true, "full", "it was changed since its block index was written"},
      {"rotted, read back", true, 1, false, false, "full", "blocks read back differ from its block index on this host"},
      {"rotted, copy checked", true, 0, true, false, "patch+changes",
       "which may have been damaged; it is given up, the next copy is made anew"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    UseSource(32);
    UseTarget(TLoopFs::Ext4, 128);
    FReadBackDays = c.ReadBackDays;
    FVerifyAfterCopy = c.Verify;
    for (int night = 1; night <= 3; ++night) ASSERT_TRUE(CopyNight(ImageOfNight(night), Night(night), policy));
    // Block 6 never changes: a patch would keep it as the generation holds it.
    const std::string victim = FTarget->Path(GenerationName("disk.img", Night(1)));
    struct stat before {};
    ASSERT_EQ(stat(victim.c_str(), &before), 0);
    const int fd = open(victim.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_TRUE(fd >= 0 && pwrite(fd, "rot", 3, 6 * kMiB + 77) == 3);
    close(fd);
    // Written to as anyone would (a new modification time), or rotted under the same size and time.
    const timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec + (c.KeepTime ? 0 : 5), before.st_mtim.tv_nsec}};
    utimensat(AT_FDCWD, victim.c_str(), times, 0);
    const std::string last = ReadFile(FTarget->Path("disk.img"));
    FLog.clear();
    const bool copied = CopyNight(ImageOfNight(4), Night(4), policy);
    const std::string log = [&] { std::string t; for (auto& l : FLog) t += l + "\n"; return t; }();
    EXPECT_EQ(copied, c.Copied) << log;
    EXPECT_EQ(FWay, c.Way) << log;
    EXPECT_TRUE(Logged(c.Line)) << log;
    // Either the new copy holds the fourth night exactly, or the third night's copy is still NAME.
    EXPECT_TRUE(ReadFile(FTarget->Path("disk.img")) == (FWay == std::string("full") ? ImageOfNight(4) : last));
    std::string output;
    EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint(), &output), 0) << output;
    // The nights after go on, and every copy they make is what was read.
    FLog.clear();
    ASSERT_TRUE(CopyNight(ImageOfNight(5), Night(5), policy));
    EXPECT_TRUE(ReadFile(FTarget->Path("disk.img")) == ImageOfNight(5));
    EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint(), &output), 0) << output;
    FTarget.reset();
  }
  FReadBackDays = 14;
}

// A copy process killed at any step of patching a generation into the new copy costs at most one full copy
// on the nights after (the generation it took is missing from the count once), never the last copy: NAME is the last or the new copy, complete, every generation is
// intact and sha256sum checks the folder.
TEST_F(DestinationHistoryTest, AKillAtAnyStepOfPatchingCostsAtMostOneFullCopy) {
  const TRetentionPolicy policy{3, 0, 0, 0, 0};
  // Each night's image has its own modification time, as a running guest's has.
  FSourceTimes = true;
  for (const char* step : {"recycled", "patched", "announced", "kept", "renamed", "recorded", "indexed"}) {
    SCOPED_TRACE(step);
    UseSource(32);
    UseTarget(TLoopFs::Ext4, 128);
    for (int night = 1; night <= 3; ++night) ASSERT_TRUE(CopyNight(ImageOfNight(night), Night(night), policy));
    setenv("PALLASTON_TEST_KILL_AT", step, 1);
    bool copied = true;
    try {
      copied = CopyNight(ImageOfNight(4), Night(4), policy);
    } catch (const ECopyFileError&) {
      copied = false;
    }
    unsetenv("PALLASTON_TEST_KILL_AT");
    EXPECT_FALSE(copied) << "the copy process was not killed";
    const std::string name = ReadFile(FTarget->Path("disk.img"));
    EXPECT_TRUE(name == ImageOfNight(3) || name == ImageOfNight(4));
    for (int night = 2; night <= 3; ++night) {
      const std::string generation = FTarget->Path(GenerationName("disk.img", Night(night)));
      if (access(generation.c_str(), F_OK) == 0) {
        EXPECT_TRUE(ReadFile(generation) == ImageOfNight(night)) << night;
      }
    }
    std::string output;
    EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint(), &output), 0) << output;

    int fullNights = 0;
    std::string ways;  // each night's way, and why a full copy was made
    for (int night = 5; night <= 9; ++night) {
      FLog.clear();
      ASSERT_TRUE(CopyNight(ImageOfNight(night), Night(night), policy)) << night;
      fullNights += FWay == "full";
      ways += std::to_string(night) + ": " + FWay + "\n";
      for (const std::string& line : FLog)
        if (line.find("Full copy") != std::string::npos) ways += line + "\n";
      EXPECT_TRUE(ReadFile(FTarget->Path("disk.img")) == ImageOfNight(night)) << night;
      EXPECT_EQ(Sha256sumCheck(FTarget->MountPoint(), &output), 0) << output;
    }
    EXPECT_LE(fullNights, 1) << ways;
    EXPECT_EQ(FWay, "patch+changes");
    for (const std::string& file : FolderNames(FTarget->MountPoint())) {
      EXPECT_EQ(file.find(".pallaston-"), std::string::npos) << "a temporary stayed: " << file;
      const std::string stamp = GenerationStampOf("disk.img", file);
      if (!stamp.empty()) {
        EXPECT_NE(output.find(file + ": OK"), std::string::npos) << file << " is not listed";
      }
    }
    FTarget.reset();
  }
}
