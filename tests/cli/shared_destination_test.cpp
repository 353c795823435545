// Several hosts, or several jobs of one host, writing into one target folder: real pallaston-cli runs
// with settings files of their own and one target folder (on a loop-mounted XFS, btrfs or ext4 volume, or
// an sshfs share that each host mounts on its own, with a cache of its own, as hosts do), started together
// round after round, each keeping history of a file of its own and of one file name that all of them
// copy. Every round must leave a checksum file that sha256sum checks, that lists every kept copy exactly
// once with its true checksum and no removed one, and each host's own copies as its own policy keeps them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "config/u_settings.h"
#include "copy/checksum_lock.h"
#include "copy/checksum_manifest.h"
#include "copy/generations.h"
#include "copy/sha256_stream.h"
#include "support/checksum_lock_holder.h"
#include "support/cli_process.h"
#include "support/files.h"
#include "support/loop_volume.h"
#include "support/sshfs_share.h"
#include "support/standard_check.h"

namespace {
constexpr const char* kShared = "disk.img";  // the name every host copies
// Every copied file holds data, a hole of this size and data again.
constexpr off_t kHole = 2 << 20;

std::string Sha256(const std::string& Data) {
  TSha256Stream hash;
  hash.Update(Data.data(), Data.size());
  return hash.FinalHex();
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

// The copy's base name: NAME for NAME and for NAME.STAMP.
std::string BaseName(const std::string& File, const std::set<std::string>& Names) {
  for (const std::string& name : Names)
    if (File == name || !GenerationStampOf(name, File).empty()) return name;
  return "";
}

struct THost {
  std::string HostName;  // empty: the machine's own name, in the machine's own namespace
  int KeepLast = 0;
  std::string Own;       // the name only this host copies
  std::unique_ptr<TTempFolder> Folder;
  std::unique_ptr<TLoopVolume> Source;
  std::string Ini;
  std::unique_ptr<TSshfsShare> Share;  // this host's own mount of the folder, on an sshfs target
  std::string Destination;             // the folder as this host reaches it
};

class SharedDestinationTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare";
    UseTarget(kTargetKinds[0]);
  }

  // A new, empty target folder of Kind, and no hosts yet.
  void UseTarget(const TTargetKind& Kind) {
    FHosts.clear();
    FMadeBy.clear();
    FPruned.clear();
    FCopiesMade.clear();
    FTarget.reset();
    std::string why;
    if (Kind.Sshfs && !CanMountSshfs(&why)) GTEST_SKIP() << why;
    FSshfs = Kind.Sshfs;
    FTarget = std::make_unique<TLoopVolume>(Kind.Fs, Kind.Fs == TLoopFs::Ext4 ? 256 : 0);
    ASSERT_TRUE(FTarget->Ok()) << FTarget->Error();
  }

  // A settings file of its own for the host: one job copying its own file and the shared name into the
  // one target folder.
  void AddHost(const std::string& HostName, int KeepLast, const std::string& Own) {
    THost host;
    host.HostName = HostName;
    host.KeepLast = KeepLast;
    host.Own = Own;
    host.Folder = std::make_unique<TTempFolder>();
    const std::string label = "h" + std::to_string(FHosts.size());
    // A source volume of its own, as every host has its own disks.
    host.Source = std::make_unique<TLoopVolume>(TLoopFs::Xfs);
    ASSERT_TRUE(host.Source->Ok()) << host.Source->Error();
    host.Destination = FTarget->MountPoint();
    if (FSshfs) {
      host.Share = std::make_unique<TSshfsShare>(FTarget->MountPoint());
      ASSERT_TRUE(host.Share->Ok()) << host.Share->Error();
      host.Destination = host.Share->MountPoint();
    }
    host.Ini = host.Folder->Path() + "/pallaston.ini";
    mkdir((host.Folder->Path() + "/state").c_str(), 0700);
    TSettings settings;
    settings.LoadFromFile(host.Ini);
    auto computer = std::make_unique<TDestination>();
    computer->SetComputername("loopback");
    computer->SetIPAddress("127.0.0.1");
    TGUID guid = computer->GUID();
    settings.Computerlist().Add(std::move(computer));
    auto job = std::make_unique<TCopyFile>();
    job->SetDescription("vms " + label);
    job->SetFilenames({host.Source->Path(kShared), host.Source->Path(Own)});
    job->SetDestinationPath(host.Destination);
    job->SetDestinationGUID(guid);
    settings.CopyFileList().Add(std::move(job));
    settings.Programm().SetTimeOutWOL(3);
    settings.Programm().SetTimeOutStartUp(0);
    settings.Programm().SetSnapshotStateDir(host.Folder->Path() + "/state");
    settings.Programm().SetWritersDir(host.Folder->Path() + "/writers.d");
    settings.Programm().SetIndexDir(host.Folder->Path() + "/index");
    settings.Programm().SetKeep({KeepLast, 0, 0, 0, 0});
    settings.SaveToFile();
    FHosts.push_back(std::move(host));
  }

  std::string HostNameOf(const THost& Host) const { return Host.HostName.empty() ? ChecksumHostName() : Host.HostName; }

  // New content for every host's files, then all runs started together.
  void Round(int Number) {
    for (size_t h = 0; h < FHosts.size(); ++h) {
      for (const std::string& name : {std::string(kShared), FHosts[h].Own}) {
        const std::string content = WriteSparse(FHosts[h].Source->Path(name), Number * 100 + h * 10 + name.size());
        FMadeBy[Sha256(content)] = {name, HostNameOf(FHosts[h])};
        ++FCopiesMade[{name, HostNameOf(FHosts[h])}];
      }
    }
    std::vector<TCliResult> results(FHosts.size());
    std::atomic<size_t> ready{0};
    std::vector<std::thread> runs;
    for (size_t h = 0; h < FHosts.size(); ++h)
      runs.emplace_back([&, h] {
        ++ready;
        while (ready.load() < FHosts.size()) std::this_thread::yield();
        results[h] = Cli(FHosts[h], {"run"});
      });
    for (std::thread& run : runs) run.join();
    FLastOutput.clear();
    for (const TCliResult& result : results) FLastOutput += result.Out;
    for (size_t h = 0; h < FHosts.size(); ++h) {
      EXPECT_EQ(results[h].Status, 0) << "round " << Number << ", host " << h << ":\n"
                                      << results[h].Out << results[h].Err;
      const std::string pruned = "Pruned generation " + FHosts[h].Destination + "/";
      for (const std::string& line : results[h].Lines)
        if (size_t at = line.find(pruned); at != std::string::npos) FPruned.insert(line.substr(at + pruned.size()));
    }
  }

  // Data, a hole, data: written as a sparse file; answers the whole content.
  static std::string WriteSparse(const std::string& Path, unsigned Seed) {
    const std::string head = RandomBytes(100000 + Seed % 1000, Seed), tail = RandomBytes(50000, Seed + 1);
    const int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << Path;
    EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size()) + kHole),
              static_cast<ssize_t>(tail.size()));
    close(fd);
    return head + std::string(kHole, '\0') + tail;
  }

  TCliResult Cli(const THost& Host, const std::vector<std::string>& Args) {
    std::vector<std::string> all = {"--config", Host.Ini};
    all.insert(all.end(), Args.begin(), Args.end());
    return Host.HostName.empty() ? RunCli(all) : RunCliOnHost(Host.HostName, all);
  }

  // Hosts (two or three) started together on a target of Kind, round after round: each prunes only its
  // own copies, verify passes on each, and each one's prune leaves the others' copies of the shared name
  // alone and says so. A kept copy that a host restores from there holds the bytes of its round and its
  // hole again.
  void HostsStartedTogether(const TTargetKind& Kind, int Hosts) {
    SCOPED_TRACE(std::string(Kind.Name) + ", " + std::to_string(Hosts) + " hosts");
    UseTarget(Kind);
    if (HasFatalFailure() || IsSkipped()) return;
    AddHost("pallaston-host-a", 2, "a.img");
    AddHost("pallaston-host-b", 3, "b.img");
    if (Hosts == 3) AddHost("pallaston-host-c", 1, "c.img");
    if (HasFatalFailure()) return;
    RunRounds(10);
    if (HasFatalFailure()) return;
    for (const THost& host : FHosts) {
      TCliResult verify = Cli(host, {"verify"});
      EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;
    }
    for (size_t h = 0; h < FHosts.size(); ++h) {
      const THost& host = FHosts[h];
      const int folder = open(FTarget->MountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const std::vector<TGenerationFile> kept = ListGenerationFiles(folder, host.Own);
      close(folder);
      if (kept.empty()) continue;
      const std::string restored = host.Source->Path("restored.img");
      unlink(restored.c_str());
      TCliResult restore = Cli(host, {"restore", "vms h" + std::to_string(h), host.Own, "--generation",
                                      kept.front().Stamp, "--to", restored});
      ASSERT_EQ(restore.Status, 0) << restore.Out << restore.Err;
      EXPECT_NE(restore.Out.find("(checksum ok)"), std::string::npos) << restore.Out;
      const auto made = FMadeBy.find(Sha256(ReadFile(restored)));
      ASSERT_NE(made, FMadeBy.end()) << "the restored copy holds what no run copied";
      EXPECT_EQ(made->second, std::make_pair(host.Own, host.HostName));
      struct stat st {};
      ASSERT_EQ(stat(restored.c_str(), &st), 0);
      EXPECT_LT(st.st_blocks * 512, kHole) << "the hole was filled";
    }
    // prune of one host leaves the others' copies of the shared name alone, and says so.
    const THost& a = FHosts[0];
    TCliResult prune = Cli(a, {"prune"});
    EXPECT_EQ(prune.Status, 0) << prune.Out << prune.Err;
    int left = 0;
    for (const std::string& line : prune.Lines) {
      if (line.rfind("  leave   " + std::string(kShared) + ".", 0) == 0) ++left;
      EXPECT_EQ(line.find("remove"), std::string::npos) << line;
    }
    const std::string records = ReadFile(FTarget->Path(TChecksumManifest::FileName));
    int othersGenerations = 0, othersExpected = 0;
    std::istringstream in(records);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("# made-by ", 0) == 0 && line.rfind("# made-by " + a.HostName + " ", 0) != 0 &&
          !GenerationStampOf(kShared, line.substr(line.rfind(' ') + 1)).empty())
        ++othersGenerations;
    for (size_t h = 1; h < FHosts.size(); ++h) {
      othersExpected += std::min(FHosts[h].KeepLast, FCopiesMade[{kShared, FHosts[h].HostName}]);
      if (records.find("# made-by " + FHosts[h].HostName + " " + kShared + "\n") != std::string::npos) --othersExpected;
    }
    EXPECT_EQ(othersGenerations, othersExpected) << records;
    EXPECT_EQ(left, othersGenerations) << prune.Out;
    CheckFolder();
  }

  // Count rounds of all hosts started together, each followed by a look at the folder.
  void RunRounds(int Count) {
    for (int round = 1; round <= Count; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Round(round);
      CheckFolder();
      if (HasFatalFailure()) return;
    }
  }

  // What every round must leave in the folder.
  void CheckFolder() {
    std::string output;
    EXPECT_EQ(StandardToolsCheck(FTarget->MountPoint(), &output), 0) << output;
    // The checksum lines, and this program's records of who made each copy.
    std::map<std::string, std::string> listed;
    std::map<std::string, std::string> madeBy;
    std::istringstream in(ReadFile(FTarget->Path(TChecksumManifest::FileName)));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("# made-by ", 0) == 0) {
        const std::string rest = line.substr(10);
        madeBy[rest.substr(rest.find(' ') + 1)] = rest.substr(0, rest.find(' '));
        continue;
      }
      EXPECT_NE(line.rfind("# held ", 0), 0u) << "left unlisted: " << line;
      EXPECT_NE(line.rfind("# pending ", 0), 0u) << "left pending: " << line;
      if (line.rfind("# blocks:", 0) != 0) continue;
      const size_t gap = line.find("  ");
      ASSERT_NE(gap, std::string::npos) << line;
      const std::string name = line.substr(gap + 2);
      EXPECT_EQ(listed.count(name), 0u) << name << " is listed twice";
      listed[name] = line.substr(2, gap - 2);
    }
    std::set<std::string> names = {kShared};
    for (const THost& host : FHosts) names.insert(host.Own);
    std::map<std::pair<std::string, std::string>, int> copiesOf;  // (name, host) -> kept copies
    for (const std::string& file : FolderNames(FTarget->MountPoint())) {
      if (file == TChecksumManifest::FileName || file == "lost+found") continue;  // (ext4's own)
      if (file[0] == '.') {
        EXPECT_NE(file.find(".pallaston.blocks"), std::string::npos) << "left behind: " << file;
        continue;
      }
      const std::string base = BaseName(file, names);
      ASSERT_FALSE(base.empty()) << "a file nobody copies: " << file;
      const std::string content = ReadFile(FTarget->Path(file));
      const std::string hash = Sha256(content);
      EXPECT_EQ(listed[file], BlockChecksumOf(content)) << file << " is not listed with its true checksum";
      auto made = FMadeBy.find(hash);
      ASSERT_NE(made, FMadeBy.end()) << file << " holds what no run copied";
      EXPECT_EQ(made->second.first, base) << file;
      EXPECT_EQ(madeBy[file], made->second.second) << file << " is recorded as another host's copy";
      ++copiesOf[{base, made->second.second}];
    }
    // (A name removed may be taken again by a later copy completed at that time; then it is checked above.)
    for (const std::string& pruned : FPruned) {
      if (access(FTarget->Path(pruned).c_str(), F_OK) != 0) {
        EXPECT_EQ(listed.count(pruned), 0u) << "the removed " << pruned << " is listed";
      }
    }
    for (const auto& [name, hash] : listed) EXPECT_EQ(access(FTarget->Path(name).c_str(), F_OK), 0) << name;
    // Each host's own copies are as many as its own policy keeps; another host's policy took none of them.
    std::map<std::string, int> keepOf;
    for (const THost& host : FHosts) keepOf[HostNameOf(host)] = host.KeepLast;
    for (const THost& host : FHosts) {
      const std::string name = HostNameOf(host);
      for (const std::string& file : {host.Own, std::string(kShared)}) {
        const int kept = copiesOf[{file, name}], made = FCopiesMade[{file, name}];
        EXPECT_EQ(kept, std::min(made, keepOf[name])) << file << " of " << name << "\n"
                                                          << ReadFile(FTarget->Path(TChecksumManifest::FileName));
      }
    }
  }

  std::unique_ptr<TLoopVolume> FTarget;  // the folder as its server holds it
  bool FSshfs = false;                   // each host reaches it over an sshfs mount of its own
  std::vector<THost> FHosts;
  std::map<std::string, std::pair<std::string, std::string>> FMadeBy;  // checksum -> (name, host)
  std::set<std::string> FPruned;
  std::string FLastOutput;  // what the runs of the last round wrote
  std::map<std::pair<std::string, std::string>, int> FCopiesMade;  // (name, host) -> copies made so far
};
}  // namespace

TEST_F(SharedDestinationTest, TwoJobsOfOneHostStartedTogetherKeepEveryRecordRight) {
  // One host: the shared name's copies are all this host's, two a round, and each job's policy (the same
  // here) keeps the newest of them.
  AddHost("", 2, "first.img");
  AddHost("", 2, "second.img");
  RunRounds(10);
  if (HasFatalFailure()) return;
  for (const THost& host : FHosts) {
    TCliResult verify = RunCli({"--config", host.Ini, "verify"});
    EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;
  }
}

// Three hosts, and then two, on every kind of target, sshfs among them (each count in a test of its own: a
// test process serves one sshfs share at a time).
TEST_F(SharedDestinationTest, ThreeHostsStartedTogetherKeepEveryRecordRightAndPruneOnlyTheirOwnCopiesOnEveryTarget) {
  for (const TTargetKind& kind : kTargetKinds) {
    HostsStartedTogether(kind, 3);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

TEST_F(SharedDestinationTest, TwoHostsStartedTogetherKeepEveryRecordRightAndPruneOnlyTheirOwnCopiesOnEveryTarget) {
  for (const TTargetKind& kind : kTargetKinds) {
    HostsStartedTogether(kind, 2);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

// A run killed while it changes the checksum file leaves its lock: the next run on this machine takes it
// over at once, says so, and leaves none behind.
TEST_F(SharedDestinationTest, ARunTakesOverTheLockThatAKilledProcessLeft) {
  AddHost("", 2, "own.img");
  Round(1);
  pid_t holder = 0;
  {
    TChecksumLockHolder killed(FTarget->MountPoint());
    ASSERT_TRUE(killed.Ok());
    holder = killed.Pid();
    killed.Kill();
  }
  ASSERT_EQ(access(FTarget->Path(TChecksumLock::FileName).c_str(), F_OK), 0);

  Round(2);
  EXPECT_NE(FLastOutput.find("Took over the lock of pallaston.sha256 that process " + std::to_string(holder) +
                             " of host " + ChecksumHostName()),
            std::string::npos)
      << FLastOutput;
  EXPECT_NE(FLastOutput.find("the process is gone"), std::string::npos) << FLastOutput;
  CheckFolder();
}
