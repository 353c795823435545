// One copy job from start to end, against a loop-mounted XFS source volume, its snapshot, local target
// folders and a destination computer at 127.0.0.1.

#include "copy/th_copyfile.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <random>

#include "support/files.h"
#include "support/loop_volume.h"
#include "support/scripted_vss.h"
#include "support/job_snapshot_service.h"

namespace {
bool Exists(const std::string& Path) {
  struct stat st {};
  return lstat(Path.c_str(), &st) == 0;
}

// What a job left behind: its outcome, a deep copy of its result, and its log as a log view shows it
// (replacing lines applied).
struct TJobRun {
  TCopyInfo CopyInfo = ciSuccess;
  TResultInfo Result;
  std::vector<std::string> Log;
  int EndEvents = 0;
  int LogFileOutputs = 0;
};

struct TJobOptions {
  std::vector<std::string> Sources;
  std::string Destination;
  int32_t TimeOutWOL = 3;
  int32_t TimeOutStartUp = 0;
  int32_t CopyBufferSize = 65536;
  int32_t GWSource = 0;
  int32_t GWDestination = 0;
  // Runs on the copy thread for every log line (before it is recorded).
  std::function<void(TThCopyFile&, const std::string&)> OnLine;
  std::function<void(TThCopyFile&, int64_t)> OnProgress;
  bool TerminateFirst = false;
  // The target folders of these tests are local ones.
  bool AllowLocalTarget = true;
};

void RunJob(const TJobOptions& Options, TJobRun& Run) {
  auto thread = std::make_unique<TThCopyFile>(true, Options.Sources, Options.Destination, "127.0.0.1",
                                              Options.CopyBufferSize, Options.TimeOutWOL, Options.TimeOutStartUp,
                                              Options.GWSource, Options.GWDestination);
  thread->SetAllowLocalTarget(Options.AllowLocalTarget);
  std::promise<void> ended;
  thread->SetOnLogMessage([&](TThCopyFile* Sender, const std::string& Text, bool Replace) {
    if (Options.OnLine) Options.OnLine(*Sender, Text);
    if (Replace && !Run.Log.empty())
      Run.Log.back() = Text;
    else
      Run.Log.push_back(Text);
  });
  thread->SetOnUpdateProgress([&](TThCopyFile* Sender, int64_t Position, const std::string&) {
    if (Options.OnProgress) Options.OnProgress(*Sender, Position);
  });
  thread->SetOnLogFileOutput([&](TThCopyFile*, const std::vector<std::string>& Lines) {
    ++Run.LogFileOutputs;
    EXPECT_TRUE(Lines.empty());
  });
  thread->SetOnEndThread([&](TThCopyFile*, TCopyInfo CopyInfo, TResultInfo& Result) {
    Run.CopyInfo = CopyInfo;
    Result.AssignTo(&Run.Result);
    if (++Run.EndEvents == 1) ended.set_value();
  });
  if (Options.TerminateFirst) thread->Terminate();
  thread->Start();
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the job did not end";
  thread.reset();
  EXPECT_EQ(Run.EndEvents, 1);
  EXPECT_EQ(Run.LogFileOutputs, 1);
}

class CopyJobTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FService = std::make_unique<TJobSnapshotService>();
    FSource = std::make_unique<TLoopVolume>(TLoopFs::Xfs);
    ASSERT_TRUE(FSource->Ok()) << FSource->Error();
    mkdir(Vm("").c_str(), 0755);
    FDisk = RandomBytes(2 * 1024 * 1024 + 333, 11);
    WriteFile(Vm("disk1.img"), FDisk);
    WriteFile(Vm("a.vhdx"), RandomBytes(70000, 12));
    WriteFile(Vm("b.vhdx"), RandomBytes(65536, 13));
    WriteFile(Vm("empty.vhdx"), "");
  }
  std::string Vm(const std::string& Name) const { return FSource->Path("vm/") + Name; }
  std::string Target() const { return FTarget.Path() + "/"; }

  std::unique_ptr<TJobSnapshotService> FService;
  std::unique_ptr<TLoopVolume> FSource;
  TTempFolder FTarget;
  std::string FDisk;
};

TEST_F(CopyJobTest, CopiesEveryEntryOutOfTheSnapshot) {
  TJobRun run;
  TJobOptions options;
  options.Sources = {Vm("disk1.img"), Vm("*.vhdx")};
  options.Destination = FTarget.Path();  // without trailing separator: the job adds it
  // Files changed after the snapshot was taken must not show in the copy.
  options.OnLine = [&](TThCopyFile&, const std::string& Text) {
    if (Text == "Create Snapshot successfully") WriteFile(Vm("disk1.img"), "changed after the snapshot");
  };
  WriteFile(Target() + "disk1.img", "an old copy");
  RunJob(options, run);

  EXPECT_EQ(run.CopyInfo, ciSuccess);
  EXPECT_EQ(ReadFile(Target() + "disk1.img"), FDisk);
  for (const char* name : {"a.vhdx", "b.vhdx", "empty.vhdx"}) EXPECT_EQ(ReadFile(Target() + name), ReadFile(Vm(name))) << name;

  EXPECT_TRUE(run.Result.Result());
  EXPECT_EQ(run.Result.Destination(), Target());
  EXPECT_GT(run.Result.DestinationFree(), 0);
  EXPECT_GT(run.Result.DestinationSize(), run.Result.DestinationFree() - 1);
  EXPECT_FALSE(run.Result.FreeSpaceWarning());
  ASSERT_EQ(run.Result.SourceInfo().Count(), 2u);
  const TSourceFileInfo& disk = run.Result.SourceInfo()[0];
  EXPECT_EQ(disk.Filename(), Vm("disk1.img"));
  EXPECT_EQ(disk.Comment(), "Copy Success");
  EXPECT_TRUE(disk.Result());
  EXPECT_GT(disk.DiskSize(), 0);
  EXPECT_GT(disk.EndTime(), 0);
  const TSourceFileInfo& pattern = run.Result.SourceInfo()[1];
  EXPECT_EQ(pattern.Filename(), Vm("*.vhdx"));
  EXPECT_EQ(pattern.Filesize(), 70000 + 65536);
  EXPECT_EQ(pattern.Comment(), "Copy Success");

  ASSERT_GE(run.Log.size(), 6u);
  EXPECT_EQ(run.Log[0], "Waiting for Ping-Respons...success (PC is starting)");
  EXPECT_EQ(run.Log[1], "Waiting for directoryaccees...success (Directory is reachable)");
  EXPECT_EQ(run.Log[2], "Create Snapshot successfully");
  EXPECT_EQ(run.Log[3], "Copy " + Vm("disk1.img") + " ==> " + Target() + "disk1.img");
  EXPECT_EQ(run.Log[4].rfind("+-- Copy ", 0), 0u);
  EXPECT_EQ(run.Log[5], "Copy success");
  EXPECT_EQ(run.Log.back(), "Removing Snapshot successfully");
  // Nothing of the snapshot is left behind once the job has ended.
  EXPECT_TRUE(FService->Snapshots().empty());
}

// A snapshot made of clones holds what the entries matched when it was taken; a file that appears later
// is no fault of the job: it is named, and the next run copies it.
TEST_F(CopyJobTest, AFileMadeAfterTheSnapshotIsLeftToTheNextRun) {
  TJobRun run;
  TJobOptions options;
  options.Sources = {Vm("*.vhdx")};
  options.Destination = FTarget.Path();
  options.OnLine = [&](TThCopyFile&, const std::string& Text) {
    if (Text == "Create Snapshot successfully") WriteFile(Vm("late.vhdx"), "made after the snapshot");
  };
  RunJob(options, run);

  EXPECT_EQ(run.CopyInfo, ciSuccess);
  EXPECT_FALSE(Exists(Target() + "late.vhdx"));
  for (const char* name : {"a.vhdx", "b.vhdx", "empty.vhdx"}) EXPECT_EQ(ReadFile(Target() + name), ReadFile(Vm(name))) << name;
  const std::string note = "    Note: " + Vm("late.vhdx") + " was made after the snapshot was taken; the next run copies it";
  EXPECT_NE(std::find(run.Log.begin(), run.Log.end(), note), run.Log.end());
  ASSERT_EQ(run.Result.SourceInfo().Count(), 1u);
  EXPECT_EQ(run.Result.SourceInfo()[0].Comment(), "Copy Success");
}

TEST_F(CopyJobTest, FreeSpaceBelowTheLimitsWarnsButSucceeds) {
  TJobRun run;
  TJobOptions options;
  options.Sources = {Vm("a.vhdx")};
  options.Destination = FTarget.Path();
  options.GWSource = 1000000;
  options.GWDestination = 1000000;
  RunJob(options, run);
  EXPECT_EQ(run.CopyInfo, ciSuccess);
  EXPECT_TRUE(run.Result.FreeSpaceWarning());
  EXPECT_TRUE(run.Result.SourceInfo()[0].FreeSpaceWarning());
}

// The ways a job fails: each with its outcome, its log and its records.
TEST_F(CopyJobTest, FailuresEndWithTheirOutcome) {
  TLoopVolume readOnly(TLoopFs::Tmpfs, 4);
  ASSERT_TRUE(readOnly.Ok());
  WriteFile(readOnly.MountPoint() + "/a.vhdx", "old copy");
  ASSERT_EQ(mount("tmpfs", readOnly.MountPoint().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
  TLoopVolume tmpfsSource(TLoopFs::Tmpfs, 4);
  ASSERT_TRUE(tmpfsSource.Ok());
  WriteFile(tmpfsSource.MountPoint() + "/x.img", "x");
  mkdir((Target() + "blocked.img").c_str(), 0755);
  WriteFile(Vm("blocked.img"), "b");
  WriteFile(Vm("vanishing.img"), "v");

  const std::string ping = "Waiting for Ping-Respons...success (PC is starting)";
  const std::string dir = "Waiting for directoryaccees...success (Directory is reachable)";
  const std::string snap = "Create Snapshot successfully";
  const std::string removed = "Removing Snapshot successfully";
  struct TCase {
    const char* Name;
    TJobOptions Options;
    TCopyInfo Expected;
    std::vector<std::string> Log;       // the whole log when not empty
    std::vector<std::string> Comments;  // the records' comments
  };
  std::vector<TCase> cases;
  auto job = [&](std::vector<std::string> Sources, std::string Destination) {
    TJobOptions o;
    o.Sources = std::move(Sources);
    o.Destination = std::move(Destination);
    return o;
  };
  {
    TJobOptions o = job({Vm("a.vhdx")}, Target());
    o.TimeOutWOL = 0;
    cases.push_back({"no ping answer", o, ciErrorNoResponse, {"Waiting for Ping-Respons...failed (timeout)"}, {}});
  }
  {
    TJobOptions o = job({Vm("a.vhdx")}, Target() + "never");
    o.TimeOutStartUp = 1;
    cases.push_back({"directory never reachable", o, ciErrorNoDestinationPath,
                     {ping, "Waiting for directoryaccees...failed (timeout)",
                      "Error: target folder \"" + Target() + "never\" does not exist"},
                     {}});
  }
  {
    // A folder of the local root filesystem is what an unmounted share leaves behind.
    struct stat root {}, target {};
    if (stat("/", &root) == 0 && stat(Target().c_str(), &target) == 0 && root.st_dev == target.st_dev) {
      TJobOptions o = job({Vm("a.vhdx")}, Target());
      o.AllowLocalTarget = false;
      o.TimeOutStartUp = 1;
      cases.push_back({"local target not allowed", o, ciErrorNoDestinationPath,
                       {ping, "Waiting for directoryaccees...failed (timeout)",
                        "Error: target folder \"" + Target() +
                            "\" is on the local root filesystem, not on a mounted share (AllowLocalTarget=1 allows "
                            "local targets)"},
                       {}});
    }
  }
  cases.push_back({"no entries", job({}, Target()), ciErrorNoSourceFile, {ping, dir}, {}});
  cases.push_back({"snapshot failure", job({tmpfsSource.MountPoint() + "/x.img"}, Target()), ciErrorCreateSnapshot,
                   {ping, dir, "Create Snapshot...", "Create Snapshot failed",
                    "    No snapshot of " + tmpfsSource.MountPoint() + "/ (tmpfs) can be taken with provider \"auto\": "},
                   {}});
  cases.push_back({"missing entry", job({Vm("missing.img"), Vm("a.vhdx")}, Target()), ciErrorNoSourceFile,
                   {ping, dir, snap, "Error: source " + Vm("missing.img") + " not found in the snapshot",
                    "Removing Snapshot successfully"},
                   {"Sourcefile not Found"}});
  // The job goes on with its other entries, and the pattern is named.
  cases.push_back({"entry matching nothing", job({Vm("*.none"), Vm("a.vhdx")}, Target()), ciErrorNoSourceFile, {},
                   {"No file matches the pattern", "Copy Success"}});
  {
    TJobOptions o = job({Vm("vanishing.img"), Vm("a.vhdx")}, Target());
    o.OnLine = [](TThCopyFile&, const std::string& Text) {
      // The copy's source is the snapshot's file; it disappears just before it is opened.
      if (Text.rfind("+-- Copy ", 0) == 0) unlink(Text.substr(9, Text.find(" ==> ") - 9).c_str());
    };
    cases.push_back({"source unreadable", o, ciErrorCopyFile, {}, {""}});
  }
  cases.push_back({"destination not creatable", job({Vm("blocked.img"), Vm("a.vhdx")}, Target()), ciErrorCopyFile, {}, {""}});
  // The old copy is no longer deleted before the copy: on a read-only destination the new one cannot be
  // made, and the old one stays.
  cases.push_back({"read-only destination", job({Vm("a.vhdx")}, readOnly.MountPoint()), ciErrorCopyFile, {}, {""}});
  {
    TJobOptions o = job({Vm("a.vhdx")}, Target());
    o.TerminateFirst = true;
    // The ping wait looks at the request, so the job ends before anything else is tried.
    cases.push_back({"termination before the snapshot", o, ciAbortedByUser, {"Waiting for Ping-Respons...aborted"}, {}});
  }
  {
    TJobOptions o = job({Vm("a.vhdx")}, Target());
    o.CopyBufferSize = 0;
    cases.push_back({"copy buffer size 0", o, ciErrorCopyFile, {"Error: invalid copy buffer size 0"}, {}});
  }
  cases.push_back({"no destination directory", job({Vm("a.vhdx")}, ""), ciErrorNoDestinationPath,
                   {"Error: no destination directory given"}, {}});

  for (TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TJobRun run;
    RunJob(c.Options, run);
    EXPECT_EQ(run.CopyInfo, c.Expected);
    EXPECT_FALSE(run.Result.Result());
    if (!c.Log.empty()) {
      // A last expected line that ends in ": " is the start of the line with the reason.
      std::vector<std::string> log = run.Log;
      if (c.Log.back().ends_with(": ") && log.size() == c.Log.size() && log.back().starts_with(c.Log.back()))
        log.back() = c.Log.back();
      EXPECT_EQ(log, c.Log);
    }
    std::vector<std::string> comments;
    for (const auto& info : run.Result.SourceInfo()) comments.push_back(info->Comment());
    EXPECT_EQ(comments, c.Comments);
    if (!c.Comments.empty() && c.Expected != ciErrorCopyFile) {
      EXPECT_EQ(run.Result.SourceInfo()[0].Filename(), "") << "a record of an entry that failed early holds its comment only";
    }
    EXPECT_TRUE(FService->Snapshots().empty());
  }
  // Nothing of the failed copies is left under a final name.
  EXPECT_FALSE(Exists(Target() + "vanishing.img"));
  EXPECT_EQ(ReadFile(readOnly.MountPoint() + "/a.vhdx"), "old copy");
  umount2(readOnly.MountPoint().c_str(), MNT_DETACH);
}

TEST_F(CopyJobTest, TerminationDuringACopyRemovesTheSnapshotAndKeepsNoPartialFile) {
  WriteFile(Vm("big.img"), RandomBytes(8 * 1024 * 1024, 21));
  TJobRun run;
  TJobOptions options;
  options.Sources = {Vm("big.img"), Vm("a.vhdx")};
  options.Destination = Target();
  options.CopyBufferSize = 4096;
  options.OnProgress = [](TThCopyFile& Thread, int64_t Position) {
    if (Position >= 40) Thread.Terminate();
  };
  RunJob(options, run);
  EXPECT_EQ(run.CopyInfo, ciAbortedByUser);
  ASSERT_EQ(run.Result.SourceInfo().Count(), 1u) << "no further entry is started";
  EXPECT_EQ(run.Result.SourceInfo()[0].Comment(), "Copy aborted");
  EXPECT_FALSE(run.Result.SourceInfo()[0].Result());
  EXPECT_FALSE(Exists(Target() + "big.img"));
  EXPECT_FALSE(Exists(Target() + "a.vhdx"));
  EXPECT_EQ(run.Log.back(), "Removing Snapshot successfully");
  EXPECT_TRUE(FService->Snapshots().empty());
}
}  // namespace

namespace {
// The Linux service completes every backup; a service that refuses the completion stands in for the
// platform's service here.
TEST_F(CopyJobTest, SnapshotRemovalFailureWinsOverAnEarlierFailure) {
  TScriptedVssRegistration scripted;
  scripted->Fail["GetWriterComponentsCount"] = E_FAIL;
  TJobRun run;
  TJobOptions options;
  options.Sources = {Vm("*.none")};
  options.Destination = Target();
  RunJob(options, run);
  EXPECT_EQ(run.CopyInfo, ciErrorRemoveSnapshot);
  ASSERT_EQ(run.Result.SourceInfo().Count(), 1u);
  EXPECT_EQ(run.Result.SourceInfo()[0].Comment(), "No file matches the pattern");
  // The reason stands right below the result line.
  ASSERT_GE(run.Log.size(), 2u);
  EXPECT_EQ(run.Log[run.Log.size() - 2], "Removing Snapshot failed");
  EXPECT_EQ(run.Log.back(), "    TVolumeShadowCopy.BackupComplete:VssBackupComponents.GetWriterComponentsCount (<Unknown error code>)");
}
}  // namespace
