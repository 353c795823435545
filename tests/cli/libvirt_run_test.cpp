// pallaston-cli run on a running virtual machine's disk image on ext4, which can take no snapshot of its
// own: the libvirt provider (chosen by "auto") switches the disk to an overlay for the copy and merges it
// back. The guest is real (support/libvirt_guest.h) and writes its stamped pattern all the time; one of
// them runs a guest agent that freezes its writer between two rounds.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "config/u_settings.h"
#include "support/cli_process.h"
#include "support/files.h"
#include "support/guest_pattern.h"
#include "support/libvirt_guest.h"
#include "support/loop_volume.h"

namespace {

class LibvirtRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    std::string why;
    if (!EnsureLibvirtForTests(why)) GTEST_SKIP() << "no test guest here: " << why;
    FVolume = std::make_unique<TLoopVolume>(TLoopFs::Ext4, 400);
    ASSERT_TRUE(FVolume->Ok()) << FVolume->Error();
    mkdir(FVolume->Path("vm").c_str(), 0755);
    FImage = FVolume->Path("vm/disk.img");
    ASSERT_EQ(RunQuiet({"truncate", "-s", "256M", FImage}), 0);
    FIni = FFolder.Path() + "/pallaston.ini";
    mkdir((FFolder.Path() + "/target").c_str(), 0755);
    mkdir((FFolder.Path() + "/state").c_str(), 0700);
  }

  // Persistent, as a host's domains are: a switch to an overlay must not outlive the copy in the
  // definition the domain starts from next time.
  void StartGuest(bool Agent) {
    std::string why;
    ASSERT_TRUE(FGuest.Start(FImage, why, {.Agent = Agent, .Persistent = true})) << why;
    ASSERT_TRUE(FGuest.WaitForRound(2, 300)) << "the guest does not write:\n" << FGuest.Console();
  }

  // The state folder holds no record, not even a half-written one: neither of a snapshot nor of a freeze
  // watchdog.
  std::string RecordsLeft() const {
    std::string records;
    DIR* state = opendir((FFolder.Path() + "/state").c_str());
    if (!state) return "no state folder";
    while (dirent* e = readdir(state)) {
      const std::string name = e->d_name;
      if (name.find(".snapshot") != std::string::npos || name.find(".watchdog") != std::string::npos)
        records += name + " ";
    }
    closedir(state);
    return records;
  }

  void WriteSettings(const std::string& Provider) {
    unlink(FIni.c_str());
    TSettings settings;
    settings.LoadFromFile(FIni);
    auto computer = std::make_unique<TDestination>();
    computer->SetComputername("loopback");
    computer->SetIPAddress("127.0.0.1");
    TGUID guid = computer->GUID();
    settings.Computerlist().Add(std::move(computer));
    auto job = std::make_unique<TCopyFile>();
    job->SetDescription("vm");
    job->SetFilenames({FImage});
    job->SetDestinationPath(FFolder.Path() + "/target");
    job->SetDestinationGUID(guid);
    settings.CopyFileList().Add(std::move(job));
    settings.Programm().SetTimeOutWOL(3);
    settings.Programm().SetTimeOutStartUp(0);
    settings.Programm().SetSnapshotProvider(Provider);
    settings.Programm().SetAllowLocalTarget(true);  // the target is a local folder of the test
    settings.Programm().SetSnapshotStateDir(FFolder.Path() + "/state");
    settings.Programm().SetWritersDir(FFolder.Path() + "/writers.d");
    settings.SaveToFile();
  }

  std::string Copy() const { return FFolder.Path() + "/target/disk.img"; }
  std::string OverlayRoot() const { return FVolume->Path(".pallaston-snapshots"); }

  // The guest held still: what the image holds then is one moment of its disk.
  TPatternCheck CheckImageWhilePaused() { return FGuest.CheckImageWhilePaused(FImage); }

  std::unique_ptr<TLoopVolume> FVolume;
  TTempFolder FFolder;
  TTestGuest FGuest;  // after the volume: the domain ends before its disk goes
  std::string FImage;
  std::string FIni;
};

// One guest for every step (its start costs most of the time): copies while it writes, the same copy
// without a snapshot, then a run killed while the disk is on its overlay.
TEST_F(LibvirtRunTest, AutoCopiesARunningGuestConsistentlyAndAKilledRunsOverlayIsMergedAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(StartGuest(false));
  WriteSettings("auto");
  unsigned long long before = FGuest.LastRound();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    unlink(Copy().c_str());
    TCliResult result = RunCli({"--config", FIni, "run"}, nullptr, 300);
    ASSERT_EQ(result.Status, 0) << result.Out << result.Err;
    // The service's line joins the job's log.
    EXPECT_NE((result.Out + result.Err).find("no guest agent that answers"), std::string::npos) << result.Out;
    TPatternCheck check = CheckPattern(Copy());
    EXPECT_TRUE(check.PointInTime) << check.Why;
    EXPECT_EQ(FGuest.DiskSource(), FImage) << "the disk is back on its image";
    EXPECT_EQ(FGuest.DefinedDiskSource(), FImage) << "and starts from it next time";
    struct stat st {};
    EXPECT_NE(lstat(OverlayRoot().c_str(), &st), 0) << "no overlay or folder is left";
  }
  EXPECT_TRUE(FGuest.Running());
  EXPECT_TRUE(FGuest.WaitForRound(FGuest.LastRound() + 1, 120)) << "the guest goes on writing";
  EXPECT_GT(FGuest.LastRound(), before);
  TPatternCheck merged = CheckImageWhilePaused();
  EXPECT_TRUE(merged.PointInTime) << "the merged image: " << merged.Why;

  {
    SCOPED_TRACE("the same copy from the live image");
    WriteSettings("none");
    int torn = 0;
    for (int run = 0; run < 3 && torn == 0; ++run) {
      unlink(Copy().c_str());
      TCliResult result = RunCli({"--config", FIni, "run"}, nullptr, 300);
      ASSERT_EQ(result.Status, 0) << result.Out << result.Err;
      if (!CheckPattern(Copy()).PointInTime) ++torn;
    }
    EXPECT_GT(torn, 0) << "the checker never caught a live copy torn";
    WriteSettings("auto");
  }

  TCliResult writers = RunCli({"--config", FIni, "writers", "list"}, nullptr, 120);
  EXPECT_NE(writers.Out.find("libvirt domain " + FGuest.Name() + " (running, no guest agent): disk vda \"" + FImage +
                             "\": switched to an overlay, crash-consistent"),
            std::string::npos)
      << writers.Out;

  SCOPED_TRACE("a run killed while the disk is on its overlay");
  std::string seen;
  TCliResult listing;
  pid_t killedPid = 0;
  TCliResult result = RunCli({"--config", FIni, "run"}, [&](pid_t Pid) {
    for (int i = 0; i < 6000; ++i) {
      std::string source = FGuest.DiskSource();
      if (!source.empty() && source != FImage) {
        // Held still, the run keeps its overlay while the listing shows it; then it dies.
        kill(Pid, SIGSTOP);
        listing = RunCli({"--config", FIni, "snapshots", "list"}, nullptr, 120);
        kill(Pid, SIGKILL);
        killedPid = Pid;
        seen = source;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }, 300);
  ASSERT_FALSE(seen.empty()) << "the disk was never seen on an overlay: " << result.Out << result.Err;
  ASSERT_EQ(result.Status, 128 + SIGKILL);
  EXPECT_EQ(seen.rfind(OverlayRoot() + "/", 0), 0u) << seen;
  EXPECT_EQ(FGuest.DiskSource(), seen) << "nobody merged it back yet";
  EXPECT_NE(listing.Out.find("libvirt overlay: disk vda of domain " + FGuest.Name() + " on \"" + seen + "\", image \"" +
                             FImage + "\""),
            std::string::npos)
      << listing.Out << listing.Err;

  // The next run finds the dead run's record, merges the overlay back, and copies as usual.
  unlink(Copy().c_str());
  TCliResult next = RunCli({"--config", FIni, "run"}, nullptr, 300);
  EXPECT_EQ(next.Status, 0) << next.Out << next.Err;
  EXPECT_NE(next.Err.find("left behind by process " + std::to_string(killedPid)), std::string::npos) << next.Err;
  EXPECT_EQ(FGuest.DiskSource(), FImage) << next.Out << next.Err;
  EXPECT_EQ(FGuest.DefinedDiskSource(), FImage);
  TPatternCheck copy = CheckPattern(Copy());
  EXPECT_TRUE(copy.PointInTime) << copy.Why;
  struct stat st {};
  EXPECT_NE(lstat(seen.c_str(), &st), 0) << "the overlay is removed";
  EXPECT_NE(lstat(OverlayRoot().c_str(), &st), 0) << "no folder is left";
  EXPECT_EQ(RecordsLeft(), "");
  EXPECT_TRUE(FGuest.Running());
  EXPECT_TRUE(FGuest.WaitForRound(FGuest.LastRound() + 1, 120)) << "the guest goes on writing";
  TPatternCheck image = CheckImageWhilePaused();
  EXPECT_TRUE(image.PointInTime) << "the merged image: " << image.Why;
}

// A guest agent that answers: the copy is of a moment the guest's application chose (its writer stopped
// between two rounds), and a run killed while the guest is frozen leaves it frozen only until the
// watchdog's thaw.
TEST_F(LibvirtRunTest, AGuestAgentMakesTheCopyApplicationConsistentAndAKilledFreezeIsThawed) {
  ASSERT_NO_FATAL_FAILURE(StartGuest(true));
  for (int i = 0; i < 600 && !FGuest.AgentConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(FGuest.AgentConnected()) << FGuest.Console();
  WriteSettings("auto");

  {
    SCOPED_TRACE("a quiesced copy");
    TCliResult result = RunCli({"--config", FIni, "run"}, nullptr, 300);
    ASSERT_EQ(result.Status, 0) << result.Out << result.Err;
    std::string log = result.Out + result.Err;
    EXPECT_NE(log.find("was quiesced through its guest agent"), std::string::npos) << log;
    EXPECT_EQ(log.find("crash-consistent"), std::string::npos) << log;
    TPatternCheck copy = CheckPattern(Copy());
    ASSERT_TRUE(copy.PointInTime) << copy.Why;
    EXPECT_EQ(copy.Boundary, 0u) << "the copy holds one whole round, the one the writer stopped after";
    EXPECT_EQ(FGuest.ConsoleCount("frozen " + std::to_string(copy.Round)), 1) << FGuest.Console();
    EXPECT_EQ(FGuest.ConsoleCount("agent: thawed"), 1) << FGuest.Console();
    EXPECT_EQ(RecordsLeft(), "");
    EXPECT_EQ(FGuest.DiskSource(), FImage);
    EXPECT_EQ(FGuest.DefinedDiskSource(), FImage);
    EXPECT_TRUE(FGuest.WaitForRound(copy.Round + 2, 120)) << "the guest goes on writing";
  }

  SCOPED_TRACE("a run killed while the guest is frozen");
  int frozenBefore = FGuest.ConsoleCount("agent: frozen");
  int thawedBefore = FGuest.ConsoleCount("agent: thawed");
  std::chrono::steady_clock::time_point killed;
  TCliResult result = RunCli({"--config", FIni, "run"}, [&](pid_t Pid) {
    for (int i = 0; i < 12000 && FGuest.ConsoleCount("agent: frozen") == frozenBefore; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(Pid, SIGKILL);
    killed = std::chrono::steady_clock::now();
  }, 300);
  ASSERT_EQ(result.Status, 128 + SIGKILL) << result.Out << result.Err;
  ASSERT_EQ(FGuest.ConsoleCount("agent: frozen"), frozenBefore + 1) << "killed before the freeze: " << FGuest.Console();
  ASSERT_EQ(FGuest.ConsoleCount("agent: freeze answered"), frozenBefore) << "killed after the freeze was answered";
  // The watchdog, busy until the guest is thawed, is recorded for the next run to find.
  EXPECT_NE(RecordsLeft().find(".watchdog"), std::string::npos) << RecordsLeft();
  // The freeze in the guest outlives its maker; the watchdog's thaw comes once libvirt has its answer.
  bool thawed = false;
  while (!thawed && std::chrono::steady_clock::now() - killed < std::chrono::seconds(90)) {
    thawed = FGuest.ConsoleCount("agent: thawed") > thawedBefore;
    if (!thawed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(thawed) << FGuest.Console();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::cout << "thawed " << seconds << " s after the kill" << std::endl;
  EXPECT_TRUE(FGuest.WaitForRound(FGuest.LastRound() + 2, 120)) << "the guest goes on writing";
  EXPECT_EQ(FGuest.DiskSource(), FImage) << "no disk was switched";

  // The next run clears what the killed one left and copies as before.
  unlink(Copy().c_str());
  TCliResult next = RunCli({"--config", FIni, "run"}, nullptr, 300);
  EXPECT_EQ(next.Status, 0) << next.Out << next.Err;
  EXPECT_TRUE(CheckPattern(Copy()).PointInTime);
  struct stat st {};
  EXPECT_NE(lstat(OverlayRoot().c_str(), &st), 0) << "no folder is left";
  EXPECT_EQ(RecordsLeft(), "");
}

// restore never writes over a disk of a running domain, however the path is spelled: the guest would go
// on writing into a file that no longer is its disk, and its next start would find another disk. A
// domain that is only defined (shut off) has no such guard: restoring its disk is what restore is for.
TEST_F(LibvirtRunTest, RestoreRefusesTheDiskOfARunningDomainButNotOfAShutOffOne) {
  std::string why;
  ASSERT_TRUE(FGuest.Start(FImage, why, {.Persistent = true})) << why;
  ASSERT_TRUE(FGuest.Running());
  WriteSettings("auto");
  const std::string kept = "the kept copy of the disk";
  WriteFile(Copy(), kept);
  struct stat before {};
  ASSERT_EQ(stat(FImage.c_str(), &before), 0);
  const std::string link = FFolder.Path() + "/vms";
  ASSERT_EQ(symlink(FVolume->Path("vm").c_str(), link.c_str()), 0);
  const struct {
    const char* Name;
    std::string To;
    bool Force;
  } cases[] = {
      {"the disk's path", FImage, true},
      {"without --force", FImage, false},
      {"another spelling", FVolume->Path("vm/./disk.img"), true},
      {"through a linked folder", link + "/disk.img", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = {"--config", FIni, "restore", "vm", "disk.img", "--to", c.To};
    if (c.Force) args.push_back("--force");
    TCliResult result = RunCli(args);
    EXPECT_EQ(result.Status, 1) << result.Out << result.Err;
    EXPECT_NE(result.Err.find("is a disk of the running domain " + FGuest.Name() + " (vda); shut the domain down first"),
              std::string::npos)
        << result.Err;
    struct stat after {};
    ASSERT_EQ(stat(FImage.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the disk was replaced";
    EXPECT_EQ(after.st_size, before.st_size);
    DIR* folder = opendir(FVolume->Path("vm").c_str());
    ASSERT_NE(folder, nullptr);
    std::vector<std::string> names;
    while (dirent* e = readdir(folder))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(folder);
    EXPECT_EQ(names, std::vector<std::string>{"disk.img"}) << "a temporary was left beside the disk";
  }
  EXPECT_TRUE(FGuest.Running());

  ASSERT_EQ(RunQuiet({"virsh", "-q", "-c", "qemu:///system", "destroy", FGuest.Name()}), 0);
  ASSERT_FALSE(FGuest.Running());
  TCliResult result = RunCli({"--config", FIni, "restore", "vm", "disk.img", "--to", FImage, "--force"});
  EXPECT_EQ(result.Status, 0) << result.Out << result.Err;
  EXPECT_EQ(ReadFile(FImage), kept);
  unlink(link.c_str());
}

}  // namespace
