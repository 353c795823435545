// Whoever writes the destination share cannot choose what a night writes, and a rotted block is found:
// real pallaston-cli runs out of an XFS volume (reflink snapshots) into a target on XFS with reflink, where
// nights go by changed blocks into clones of the last copy.

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "config/u_settings.h"
#include "copy/block_index.h"
#include "copy/generations.h"
#include "copy/host_block_index.h"
#include "support/cli_process.h"
#include "support/files.h"
#include "support/history_job_settings.h"
#include "support/loop_volume.h"
#include "support/sshfs_share.h"

namespace {
constexpr off_t MiB = 1024 * 1024;

bool HasText(const TCliResult& Result, const std::string& Text) {
  return Result.Out.find(Text) != std::string::npos || Result.Err.find(Text) != std::string::npos;
}

// The file's bytes as the disk holds them now, not as this machine remembers them.
std::string ReadUncached(const std::string& Path) {
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
  return ReadFile(Path);
}

void Patch(const std::string& Path, off_t At, const std::string& Bytes) {
  const int fd = open(Path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << Path;
  ASSERT_EQ(pwrite(fd, Bytes.data(), Bytes.size(), At), static_cast<ssize_t>(Bytes.size()));
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
}

void Put(std::string& To, size_t At, uint64_t Value, int Bytes) {
  for (int i = 0; i < Bytes; ++i) To[At + i] = static_cast<char>((Value >> (8 * i)) & 0xff);
}
std::string Sha256Bytes(const std::string& Data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(Data.data(), Data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), 32);
}

// What an attacker on the share does after writing into the copy: the index beside it made to describe the
// copy as it now is (its identity in the header) and sealed again, as anyone can.
void ForgeShareIndex(const std::string& Index, const std::string& Copy) {
  std::string bytes = ReadFile(Index);
  ASSERT_GT(bytes.size(), 120u);
  struct stat st {};
  ASSERT_EQ(stat(Copy.c_str(), &st), 0);
  auto ns = [](const timespec& T) { return static_cast<uint64_t>(T.tv_sec) * 1000000000 + T.tv_nsec; };
  Put(bytes, 24, st.st_size, 8);
  Put(bytes, 32, ns(st.st_mtim), 8);
  Put(bytes, 40, ns(st.st_ctim), 8);
  Put(bytes, 48, st.st_ino, 8);
  const std::string sealed = bytes.substr(0, 88) + Sha256Bytes(bytes.substr(120));
  bytes.replace(88, 32, Sha256Bytes(sealed));
  WriteFile(Index, bytes);
}

// The block device a mount point's filesystem lies on.
std::string DeviceOf(const std::string& MountPoint) {
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, field;
    fields >> id >> parent >> numbers >> root >> point;
    if (point != MountPoint) continue;
    while (fields >> field && field != "-") {
    }
    std::string type, source;
    fields >> type >> source;
    return source;
  }
  return "";
}

// Changes one byte of the file at Offset on its disk, under the filesystem (as a rotting sector does): its
// times, its size and its index stay as they were.
void RotByte(const std::string& MountPoint, const std::string& File, off_t Offset) {
  const int fd = open(File.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fsync(fd), 0);
  alignas(fiemap) char buffer[sizeof(fiemap) + 32 * sizeof(fiemap_extent)] = {};
  auto* map = reinterpret_cast<fiemap*>(buffer);
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 32;
  ASSERT_EQ(ioctl(fd, FS_IOC_FIEMAP, map), 0);
  close(fd);
  off_t physical = -1;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    const fiemap_extent& e = map->fm_extents[i];
    if (static_cast<off_t>(e.fe_logical) <= Offset && Offset < static_cast<off_t>(e.fe_logical + e.fe_length))
      physical = static_cast<off_t>(e.fe_physical) + (Offset - static_cast<off_t>(e.fe_logical));
  }
  ASSERT_GE(physical, 0) << "no extent holds the byte";
  const std::string device = DeviceOf(MountPoint);
  ASSERT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
  const int disk = open(device.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(disk, 0) << device;
  char byte = 0;
  ASSERT_EQ(pread(disk, &byte, 1, physical), 1);
  byte = static_cast<char>(byte ^ 0x20);
  ASSERT_EQ(pwrite(disk, &byte, 1, physical), 1);
  ASSERT_EQ(fsync(disk), 0);
  close(disk);
  // Whoever reads the file next through the filesystem (an sftp server serving it) reads the disk.
  const int again = open(File.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  posix_fadvise(again, 0, 0, POSIX_FADV_DONTNEED);
  close(again);
}

// The kinds of target the share's attacks are tried on: XFS with reflink, where nights go by changed blocks
// into clones of the last copy, and an sshfs share (served from such a volume), where every night is a full
// copy (it can neither clone nor hand a copy to its server) and a file shows a new inode after a rename.
struct TShareKind {
  const char* Name;
  bool Sshfs;
};
constexpr TShareKind kShareKinds[] = {{"xfs", false}, {"sshfs", true}};

class HostIndexCliTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  }
  // A fresh source, target (on Kind) and settings.
  void Prepare(const TShareKind& Kind) {
    FShare.reset();
    FTarget.reset();
    FSource = std::make_unique<TLoopVolume>(TLoopFs::Xfs);
    ASSERT_TRUE(FSource->Ok()) << FSource->Error();
    if (Kind.Sshfs) {
      std::string why;
      if (!CanMountSshfs(&why)) GTEST_SKIP() << why;
      // A plain folder: the test's sshd, started once per program, does not see volumes mounted after it.
      FServed = FFolder.Path() + "/served" + std::to_string(++FServedCount);
      ASSERT_EQ(mkdir(FServed.c_str(), 0755), 0);
      FShare = std::make_unique<TSshfsShare>(FServed);
      ASSERT_TRUE(FShare->Ok()) << FShare->Error();
      FTargetPath = FShare->MountPoint();
    } else {
      FTarget = std::make_unique<TLoopVolume>(TLoopFs::Xfs);
      ASSERT_TRUE(FTarget->Ok()) << FTarget->Error();
      FServed = FTargetPath = FTarget->MountPoint();
    }
    mkdir(FSource->Path("vm").c_str(), 0755);
    unlink(FIni.c_str());
    WriteHistoryJobSettings(FIni, FFolder.Path(), FSource->Path("vm/disk.img"), FTargetPath, {5, 0, 0, 0, 0},
                            [](TProgramm& Program) { Program.SetReadBackDays(4); });
  }
  // One byte of the copy changes where it is kept, its size and times as they were: under the filesystem on
  // the XFS volume; on the sshfs server's disk, where the share shows no change time.
  void Rot(off_t Offset) {
    if (FTarget) return RotByte(FTarget->MountPoint(), CopyOnDisk(), Offset);
    struct stat st {};
    ASSERT_EQ(stat(CopyOnDisk().c_str(), &st), 0);
    const int fd = open(CopyOnDisk().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, Offset), 1);
    byte = static_cast<char>(byte ^ 0x20);
    ASSERT_EQ(pwrite(fd, &byte, 1, Offset), 1);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
  TCliResult Night(int Number) {
    return RunCli({"--config", FIni, "run", "--json", FFolder.Path() + "/night" + std::to_string(Number) + ".json"});
  }
  // The copy as the host sees it (through the share), and as the target's own disk holds it.
  std::string Copy() const { return FTargetPath + "/disk.img"; }
  std::string CopyOnDisk() const { return FServed + "/disk.img"; }
  std::vector<TGenerationFile> ListedGenerations() const {
    const int folder = open(FTargetPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<TGenerationFile> generations = ListGenerationFiles(folder, "disk.img");
    close(folder);
    return generations;
  }
  std::string Json(int Number) const { return ReadFile(FFolder.Path() + "/night" + std::to_string(Number) + ".json"); }

  TTempFolder FFolder;  // settings, results, and the folders an sshfs share serves
  std::string FIni = FFolder.Path() + "/pallaston.ini";
  std::unique_ptr<TLoopVolume> FSource;
  std::unique_ptr<TLoopVolume> FTarget;  // XFS: the target
  std::unique_ptr<TSshfsShare> FShare;   // sshfs: the target, serving FServed
  std::string FServed;                   // the target's folder on this machine
  int FServedCount = 0;
  std::string FTargetPath;
};
}  // namespace

// Bytes planted into the copy on the share, with the share's index forged to describe the copy as it now is:
// the next night does not build on them. (Trusting the share's index, it wrote the one changed block into a
// clone of the planted copy and called that a success.)
TEST_F(HostIndexCliTest, AForgedIndexOnTheShareIsNotBelieved) {
  for (const TShareKind& kind : kShareKinds) {
    SCOPED_TRACE(kind.Name);
    Prepare(kind);
    if (HasFatalFailure() || IsSkipped()) return;
    // Why night 2 is full, and how night 3 goes: on sshfs every night is full for the target's sake.
    const std::string fullWhy = kind.Sshfs ? "the target can neither clone nor hand the copy to its server"
                                           : "it was changed since its block index was written";
    std::string source = RandomBytes(8 * MiB, 1);
    WriteFile(FSource->Path("vm/disk.img"), source);
    TCliResult night = Night(1);
    ASSERT_EQ(night.Status, 0) << night.Out << night.Err;

    Patch(Copy(), 2 * MiB + 100, std::string(25, 'X'));
    ForgeShareIndex(FTargetPath + "/" + BlockIndexName("disk.img"), Copy());
    source.replace(5 * MiB + 7, 6, "change");
    WriteFile(FSource->Path("vm/disk.img"), source);
    night = Night(2);
    EXPECT_TRUE(HasText(night, "Full copy of " + Copy() + ": " + fullWhy)) << night.Out;
    EXPECT_FALSE(HasText(night, "by clone+changes")) << night.Out;
    EXPECT_TRUE(ReadUncached(CopyOnDisk()) == source) << "the planted bytes were carried into the new copy";
    EXPECT_EQ(night.Status, 0) << night.Out << night.Err;
    // The copy of the index on the share is this host's again; the night after goes by changes where the
    // target can.
    source.replace(6 * MiB + 7, 6, "change");
    WriteFile(FSource->Path("vm/disk.img"), source);
    night = Night(3);
    EXPECT_EQ(night.Status, 0) << night.Out << night.Err;
    EXPECT_EQ(HasText(night, "by clone+changes: 1048576 bytes written"), !kind.Sshfs) << night.Out;
    EXPECT_TRUE(ReadUncached(CopyOnDisk()) == source);
    // Only the copy that was written to on the share differs; no copy after it holds the planted bytes.
    const TCliResult verify = RunCli({"--config", FIni, "verify", "vms"});
    EXPECT_TRUE(HasText(verify, "3 copies checked, 1 differ, 0 missing: failed\n")) << verify.Out;
    EXPECT_TRUE(HasText(verify, "ok: " + Copy() + "\n")) << verify.Out;
  }
}

// A byte of the copy rots on the target's disk, under the filesystem: no time, size or index changes. On XFS
// the rolling read-back finds it within ReadBackDays nights; that night copies in full, names the damaged copy
// and the generations that share its blocks, and fails; the nights after go by changes from the good copy.
// On sshfs every night is a full copy, built on nothing: no night's copy holds the rotted byte.
TEST_F(HostIndexCliTest, ARottedBlockIsFoundWithinReadBackDaysAndNotBuiltOn) {
  for (const TShareKind& kind : kShareKinds) {
    SCOPED_TRACE(kind.Name);
    Prepare(kind);
    if (HasFatalFailure() || IsSkipped()) return;
    std::string source = RandomBytes(8 * MiB, 2);
    WriteFile(FSource->Path("vm/disk.img"), source);
    TCliResult night = Night(1);
    ASSERT_EQ(night.Status, 0) << night.Out << night.Err;
    // Block 6 is read back on the fourth night by changes (two of the eight blocks each night).
    Rot(6 * MiB + 4242);
    int found = 0;
    for (int number = 2; number <= 5 && !found; ++number) {
      SCOPED_TRACE(number);
      source.replace(static_cast<size_t>(number) * 1000, 5, "night");  // block 0 changes every night
      WriteFile(FSource->Path("vm/disk.img"), source);
      night = Night(number);
      if (HasText(night, "is damaged")) {
        found = number;
        break;
      }
      EXPECT_EQ(night.Status, 0) << night.Out << night.Err;
      if (kind.Sshfs) {
        EXPECT_TRUE(HasText(night, "Full copy of " + Copy() + ": the target can neither clone")) << night.Out;
        EXPECT_TRUE(ReadUncached(CopyOnDisk()) == source) << "the night's copy is not the source";
      } else {
        EXPECT_TRUE(HasText(night, "by clone+changes: 1048576 bytes written")) << night.Out;
      }
    }
    if (kind.Sshfs) {
      EXPECT_EQ(found, 0) << "a night built on the rotted copy: " << night.Out;
      // The rotted copy is kept as a generation, built on by no night; verify finds it.
      const TCliResult verify = RunCli({"--config", FIni, "verify", "vms"});
      EXPECT_EQ(verify.Status, 1) << verify.Out;
      EXPECT_TRUE(HasText(verify, "differs: " + Copy() + ".")) << verify.Out;
      continue;
    }
    ASSERT_NE(found, 0) << "the rotted block was not found within ReadBackDays nights";
    EXPECT_EQ(night.Status, 1) << night.Out << night.Err;
    EXPECT_TRUE(HasText(night, "Error: the last copy " + Copy() + " is damaged: 1 of the 2 blocks read back differ")) << night.Out;
    EXPECT_TRUE(HasText(night, "(block 6 at byte 6291456)")) << night.Out;
    // Every earlier night's copy shares the rotted block with it: nights 2.. were clones of night 1's copy.
    // The newest generation is the damaged copy itself, kept under its stamp now.
    std::vector<TGenerationFile> generations = ListedGenerations();
    ASSERT_EQ(generations.size(), static_cast<size_t>(found - 1));
    std::sort(generations.begin(), generations.end(), [](auto& A, auto& B) { return A.Time < B.Time; });
    generations.pop_back();
    for (const TGenerationFile& generation : generations) {
      EXPECT_TRUE(HasText(night, FTargetPath + "/" + generation.FileName)) << generation.FileName << night.Out;
      EXPECT_NE(Json(found).find(FTargetPath + "/" + generation.FileName), std::string::npos) << Json(found);
    }
    EXPECT_NE(Json(found).find("\"damaged\": [\"" + Copy()), std::string::npos) << Json(found);
    // The reasons of the failed job (as the report mail shows them) say it.
    EXPECT_NE(Json(found).find("Error: the last copy " + Copy() + " is damaged"), std::string::npos) << Json(found);
    EXPECT_FALSE(HasText(night, "by clone+changes")) << night.Out;
    EXPECT_TRUE(HasText(night, "Full copy of " + Copy() + ": the last copy is damaged")) << night.Out;
    EXPECT_TRUE(ReadUncached(CopyOnDisk()) == source) << "the night's copy is not the source";
    // Every copy that holds the rotted block is shown as damaged from now on; the night's new copy is not.
    const TCliResult list = RunCli({"--config", FIni, "generations", "vms"});
    EXPECT_TRUE(HasText(list, "bytes  checksum recorded  disk.img\n")) << list.Out;
    for (const TGenerationFile& generation : ListedGenerations())
      EXPECT_TRUE(HasText(list, "bytes  damaged (read back differently in block 6 at byte 6291456)  " +
                                    generation.FileName + "\n"))
          << generation.FileName << list.Out;

    // The nights after go by changes again, from the good copy, and are good.
    for (int number = found + 1; number <= found + 2; ++number) {
      SCOPED_TRACE(number);
      source.replace(static_cast<size_t>(number) * 1000, 5, "after");
      WriteFile(FSource->Path("vm/disk.img"), source);
      night = Night(number);
      EXPECT_EQ(night.Status, 0) << night.Out << night.Err;
      EXPECT_TRUE(HasText(night, "by clone+changes: 1048576 bytes written")) << night.Out;
      EXPECT_TRUE(ReadUncached(CopyOnDisk()) == source);
    }
  }
}

// A copy found reading back wrong by VerifyAfterCopy (a new copy built on it) or by verify is recorded on
// this host as damaged: the next night is a full copy that does not build on it, the nights after go by
// changes again. (Before, with VerifyAfterCopy every night failed and never recovered.)
TEST_F(HostIndexCliTest, ACopyFoundDamagedIsNotBuiltOnTheNextNight) {
  struct TCase {
    const char* Name;
    bool VerifyAfterCopy;
    bool RunVerify;
    const char* Found;  // the line of what found it
    const char* Mark;   // the reason of the full copy the night after
  };
  const TCase cases[] = {
      {"VerifyAfterCopy", true, false, "which may be damaged; the next copy is made in full and does not build on it",
       "a copy built on it read back differently"},
      {"verify", false, true, "recorded on this host as damaged: the next run copies it in full",
       "verify found it differing from its checksum"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Prepare(kShareKinds[0]);  // a fresh source, target and settings
    if (HasFatalFailure()) return;
    {
      TSettings settings;
      settings.LoadFromFile(FIni);
      settings.Programm().SetVerifyAfterCopy(c.VerifyAfterCopy);
      settings.Programm().SetReadBackDays(0);  // the read-back would find it first
      settings.SaveToFile();
    }
    std::string source = RandomBytes(6 * MiB, 3);
    WriteFile(FSource->Path("vm/disk.img"), source);
    TCliResult night = Night(1);
    ASSERT_EQ(night.Status, 0) << night.Out << night.Err;
    Rot(3 * MiB + 17);
    source.replace(100, 5, "night");
    WriteFile(FSource->Path("vm/disk.img"), source);
    if (c.RunVerify) {
      const TCliResult verify = RunCli({"--config", FIni, "verify", "vms", "--newest"});
      EXPECT_EQ(verify.Status, 1);
      EXPECT_TRUE(HasText(verify, "differs: " + Copy())) << verify.Out;
      EXPECT_TRUE(HasText(verify, c.Found)) << verify.Out;
    } else {
      night = Night(2);
      EXPECT_EQ(night.Status, 1) << night.Out << night.Err;
      EXPECT_TRUE(HasText(night, "differs from what was read out of the snapshot")) << night.Out;
      EXPECT_TRUE(HasText(night, "Error: it was built on the last copy " + Copy() + ", " + c.Found)) << night.Out;
    }
    night = Night(3);
    EXPECT_EQ(night.Status, 0) << night.Out << night.Err;
    EXPECT_TRUE(HasText(night, "Full copy of " + Copy() + ": the last copy was found damaged (" + c.Mark +
                                   "); this copy does not build on it"))
        << night.Out;
    EXPECT_TRUE(ReadUncached(Copy()) == source);
    source.replace(4 * MiB, 5, "after");
    WriteFile(FSource->Path("vm/disk.img"), source);
    night = Night(4);
    EXPECT_EQ(night.Status, 0) << night.Out << night.Err;
    EXPECT_TRUE(HasText(night, "by clone+changes: 1048576 bytes written")) << night.Out;
    EXPECT_TRUE(ReadUncached(Copy()) == source);
  }
}

// The verify timer's run (verify as its service starts it) leaves its result in a metrics file of its own
// beside the run's, which neither clobbers the other; the copies it finds differing are recorded on this host
// as damaged, and generations shows them so (text and JSON) until they are gone, while the next night's copy,
// made in full, is good.
TEST_F(HostIndexCliTest, VerifyReportsToTheMetricsAndGenerationsShowsDamagedCopies) {
  Prepare(kShareKinds[0]);
  if (HasFatalFailure()) return;
  mkdir((FFolder.Path() + "/metrics").c_str(), 0755);
  const std::string runMetrics = FFolder.Path() + "/metrics/pallaston.prom";
  const std::string verifyMetrics = FFolder.Path() + "/metrics/pallaston-verify.prom";
  {
    TSettings settings;
    settings.LoadFromFile(FIni);
    settings.Programm().SetMetricsFile(runMetrics);
    settings.Programm().SetReadBackDays(0);  // verify is to find it
    settings.SaveToFile();
  }
  std::string source = RandomBytes(6 * MiB, 4);
  for (int number = 1; number <= 2; ++number) {
    source.replace(100, 5, "night");
    source[100] = static_cast<char>('0' + number);
    WriteFile(FSource->Path("vm/disk.img"), source);
    const TCliResult night = Night(number);
    ASSERT_EQ(night.Status, 0) << night.Out << night.Err;
  }
  const std::string afterRun = ReadFile(runMetrics);
  ASSERT_NE(afterRun.find("pallaston_job_success{job=\"vms\"} 1"), std::string::npos) << afterRun;

  TCliResult verify = RunCli({"--config", FIni, "verify", "vms"});
  EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;
  EXPECT_TRUE(HasText(verify, "2 copies checked, 0 differ, 0 missing\n")) << verify.Out;
  std::string metrics = ReadFile(verifyMetrics);
  EXPECT_NE(metrics.find("pallaston_verify_success{job=\"vms\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("pallaston_verify_copies_checked{job=\"vms\"} 2\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("pallaston_verify_copies_damaged{job=\"vms\"} 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("pallaston_verify_last_run_timestamp_seconds{job=\"vms\"} "), std::string::npos) << metrics;
  EXPECT_EQ(ReadFile(runMetrics), afterRun) << "verify changed the run's metrics";

  // Night 2's copy is a clone of night 1's: a block that rots under it rots in both.
  Rot(3 * MiB + 5);
  verify = RunCli({"--config", FIni, "verify", "vms"});
  EXPECT_EQ(verify.Status, 1) << verify.Out << verify.Err;
  EXPECT_TRUE(HasText(verify, "2 copies checked, 2 differ, 0 missing: failed\n")) << verify.Out;
  EXPECT_TRUE(HasText(verify, "recorded on this host as damaged: the next run copies it in full")) << verify.Out;
  metrics = ReadFile(verifyMetrics);
  EXPECT_NE(metrics.find("pallaston_verify_success{job=\"vms\"} 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("pallaston_verify_copies_damaged{job=\"vms\"} 2\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("pallaston_verify_exit_status 1\n"), std::string::npos) << metrics;

  auto damagedShown = [&](const TCliResult& List, const std::string& File) {
    return HasText(List, "bytes  damaged (verify found it differing from its checksum)  " + File + "\n");
  };
  const std::string json = FFolder.Path() + "/generations.json";
  TCliResult list = RunCli({"--config", FIni, "generations", "vms", "--json", json});
  EXPECT_EQ(list.Status, 0) << list.Out << list.Err;
  EXPECT_TRUE(damagedShown(list, "disk.img")) << list.Out;
  EXPECT_FALSE(HasText(list, "checksum recorded")) << list.Out;
  std::string listed = ReadFile(json);
  EXPECT_NE(listed.find("\"file\": \"disk.img\", "), std::string::npos) << listed;
  EXPECT_EQ(listed.find("\"damaged\": false"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"damaged\": true"), std::string::npos) << listed;

  // The next night is a full copy, good, and the run's metrics file does not drop verify's.
  source.replace(4 * MiB, 5, "after");
  WriteFile(FSource->Path("vm/disk.img"), source);
  const TCliResult night = Night(3);
  EXPECT_EQ(night.Status, 0) << night.Out << night.Err;
  EXPECT_TRUE(HasText(night, "Full copy of " + Copy() + ": the last copy was found damaged")) << night.Out;
  EXPECT_EQ(ReadFile(verifyMetrics), metrics) << "the run changed verify's metrics";
  list = RunCli({"--config", FIni, "generations", "vms", "--json", json});
  EXPECT_TRUE(HasText(list, "bytes  checksum recorded  disk.img\n")) << list.Out;
  size_t damaged = 0;
  for (size_t at = list.Out.find("damaged (verify found"); at != std::string::npos; at = list.Out.find("damaged (verify found", at + 1))
    ++damaged;
  EXPECT_EQ(damaged, 2u) << list.Out;
  listed = ReadFile(json);
  EXPECT_NE(listed.find("{\"file\": \"disk.img\", \"stamp\": "), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"damaged\": false"), std::string::npos) << listed;
}
