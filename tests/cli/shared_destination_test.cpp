// Several hosts, or several jobs of one host, writing into one target folder: real pallaston-cli runs
// with settings files of their own and one DestinationPath on a loop-mounted XFS volume, started together
// round after round, each keeping history of a file of its own and of one file name that all of them
// copy. Every round must leave a checksum file that sha256sum checks, that lists every kept copy exactly
// once with its true checksum and no removed one, and each host's own copies as its own policy keeps them.

#include <dirent.h>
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
#include "support/standard_check.h"

namespace {
constexpr const char* kShared = "disk.img";  // the name every host copies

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
  std::string Ini;
};

class SharedDestinationTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare";
    FSource = std::make_unique<TLoopVolume>(TLoopFs::Xfs);
    ASSERT_TRUE(FSource->Ok()) << FSource->Error();
    FTarget = std::make_unique<TLoopVolume>(TLoopFs::Xfs);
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
    ASSERT_EQ(mkdir(FSource->Path(label).c_str(), 0755), 0);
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
    job->SetFilenames({FSource->Path(label + "/" + kShared), FSource->Path(label + "/" + Own)});
    job->SetDestinationPath(FTarget->MountPoint());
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
      const std::string label = "h" + std::to_string(h);
      for (const std::string& name : {std::string(kShared), FHosts[h].Own}) {
        const std::string content = RandomBytes(200000 + Number * 1000 + h * 100, Number * 100 + h * 10 + name.size());
        WriteFile(FSource->Path(label + "/" + name), content);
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
        const std::vector<std::string> args = {"--config", FHosts[h].Ini, "run"};
        results[h] = FHosts[h].HostName.empty() ? RunCli(args) : RunCliOnHost(FHosts[h].HostName, args);
      });
    for (std::thread& run : runs) run.join();
    FLastOutput.clear();
    for (const TCliResult& result : results) FLastOutput += result.Out;
    for (size_t h = 0; h < FHosts.size(); ++h) {
      EXPECT_EQ(results[h].Status, 0) << "round " << Number << ", host " << h << ":\n"
                                      << results[h].Out << results[h].Err;
      for (const std::string& line : results[h].Lines)
        if (size_t at = line.find("Pruned generation " + FTarget->MountPoint() + "/"); at != std::string::npos)
          FPruned.insert(line.substr(at + std::string("Pruned generation " + FTarget->MountPoint() + "/").size()));
    }
  }

  // What every round must leave in the folder.
  // Count rounds of all hosts started together, each followed by a look at the folder.
  void RunRounds(int Count) {
    for (int round = 1; round <= Count; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Round(round);
      CheckFolder();
      if (HasFatalFailure()) return;
    }
  }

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
      if (file == TChecksumManifest::FileName) continue;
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

  std::unique_ptr<TLoopVolume> FSource;
  std::unique_ptr<TLoopVolume> FTarget;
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

TEST_F(SharedDestinationTest, ThreeHostsStartedTogetherKeepEveryRecordRightAndPruneOnlyTheirOwnCopies) {
  AddHost("pallaston-host-a", 2, "a.img");
  AddHost("pallaston-host-b", 3, "b.img");
  AddHost("pallaston-host-c", 1, "c.img");
  RunRounds(10);
  if (HasFatalFailure()) return;
  for (const THost& host : FHosts) {
    TCliResult verify = RunCliOnHost(host.HostName, {"--config", host.Ini, "verify"});
    EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;
  }
  // prune of one host leaves the others' copies of the shared name alone, and says so.
  const THost& a = FHosts[0];
  TCliResult prune = RunCliOnHost(a.HostName, {"--config", a.Ini, "prune"});
  EXPECT_EQ(prune.Status, 0) << prune.Out << prune.Err;
  int left = 0;
  for (const std::string& line : prune.Lines) {
    if (line.rfind("  leave   " + std::string(kShared) + ".", 0) == 0) ++left;
    EXPECT_EQ(line.find("remove"), std::string::npos) << line;
  }
  int othersGenerations = 0;
  std::istringstream in(ReadFile(FTarget->Path(TChecksumManifest::FileName)));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("# made-by ", 0) == 0 && line.rfind("# made-by " + a.HostName + " ", 0) != 0 &&
        !GenerationStampOf(kShared, line.substr(line.rfind(' ') + 1)).empty())
      ++othersGenerations;
  EXPECT_EQ(othersGenerations, 3 + 1 - (ReadFile(FTarget->Path(TChecksumManifest::FileName))
                                                .find("# made-by " + a.HostName + " " + kShared + "\n") == std::string::npos))
      << "b keeps 3 copies, c 1, one of them perhaps as NAME";
  EXPECT_EQ(left, othersGenerations) << prune.Out;
  CheckFolder();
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
