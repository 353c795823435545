// A run over several jobs, driven on the test's main thread through the queue dispatcher, against a
// loop-mounted XFS source volume, local target folders and destination computers at 127.0.0.1.

#include "run/run_controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "config/u_settings.h"
#include "run/queue_dispatcher.h"
#include "support/files.h"
#include "support/loop_volume.h"
#include "support/job_snapshot_service.h"

namespace {
// Tail longer than Text gives false before compare could be handed a start position that lies
// before the beginning.
bool EndsWith(const std::string& Text, const std::string& Tail) {
  return Text.size() >= Tail.size() && Text.compare(Text.size() - Tail.size(), Tail.size(), Tail) == 0;
}

class RunControllerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Loop volumes need root, so without them every test in this fixture is skipped rather than
    // failed.
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FService = std::make_unique<TJobSnapshotService>();
    FSource = std::make_unique<TLoopVolume>(TLoopFs::Xfs);
    ASSERT_TRUE(FSource->Ok()) << FSource->Error();
    mkdir(FSource->Path("vm").c_str(), 0755);
    // The settings file's folder also fixes where the job log goes: the first test expects
    // pallaston.log beside it.
    FSettings.LoadFromFile(FFolder.Path() + "/pallaston.ini");  // no file yet: defaults, and its name
    // Short waits keep runs quick. The termination test raises the start-up timeout to 10 so that
    // job 2's wait is still going on when it is stopped.
    FSettings.Programm().SetTimeOutWOL(3);
    FSettings.Programm().SetTimeOutStartUp(0);
    // Every target is a folder on this machine, which a run only accepts with local targets
    // allowed.
    FSettings.Programm().SetAllowLocalTarget(true);
    // The buffer-size test replaces this value with 0 to make every job fail.
    FSettings.Programm().SetCopyBufferSize(65536);
    auto computer = std::make_unique<TDestination>();
    computer->SetComputername("loopback");
    computer->SetIPAddress("127.0.0.1");
    // Add takes ownership of the computer. FComputer keeps the pointer it returns so that each job
    // can name this computer's GUID.
    FComputer = FSettings.Computerlist().Add(std::move(computer));
  }

  TCopyFile& AddJob(const std::string& Description, const std::string& File, size_t Size) {
    // The seed is the size, so a file's content can be rebuilt as RandomBytes(Size, Size). The
    // stall test does this with 1000 for after.img.
    WriteFile(FSource->Path("vm/") + File, RandomBytes(Size, static_cast<unsigned>(Size)));
    std::string target = FFolder.Path() + "/" + Description;
    // Each job gets its own target folder, named after its description, inside the temporary
    // folder.
    mkdir(target.c_str(), 0755);
    auto job = std::make_unique<TCopyFile>();
    job->SetDescription(Description);
    job->Filenames().push_back(FSource->Path("vm/") + File);
    job->SetDestinationPath(target);
    job->SetDestinationGUID(FComputer->GUID());
    // Returning a reference into the job list lets a test change the job's target, computer or
    // files after adding it.
    return *FSettings.CopyFileList().Add(std::move(job));
  }

  // The log as a log view shows it.
  void Record(const std::string& Line, bool Replace) {
    // A replace on an empty log appends instead, so the first line is never lost.
    if (Replace && !FLog.empty())
      FLog.back() = Line;
    else
      FLog.push_back(Line);
  }

  // The tests read results as soon as this returns, so StartRun must return only once the run has
  // ended.
  void Run(TRunController& Controller) {
    Controller.SetOnAddLog([&](const std::string& Line, bool Replace) { Record(Line, Replace); });
    Controller.SetOnOverallProgress(
        [&](int Position, int Max) { FOverall.push_back(std::to_string(Position) + "/" + std::to_string(Max)); });
    Controller.SetOnRunEnded([&] { ++FRunEnded; });
    ASSERT_TRUE(Controller.StartRun());
    // The copy built from the callbacks equals the controller's own lines only if every add and
    // replace arrived, in order.
    EXPECT_EQ(FLog, Controller.LogLines());
  }

  int Count(const std::string& Text) const {
    return static_cast<int>(std::count_if(FLog.begin(), FLog.end(), [&](const std::string& Line) {
      // 21 is the length of the prefix: 10 for the date, a space, 8 for the time, then a colon and
      // a space. A line of 21 characters or fewer has no text after it and is never counted.
      return Line.size() > 21 && Line.substr(21) == Text;  // after "yyyy.mm.dd hh:nn:ss: "
    }));
  }

  std::unique_ptr<TJobSnapshotService> FService;
  std::unique_ptr<TLoopVolume> FSource;
  TTempFolder FFolder;
  TSettings FSettings;
  TDestination* FComputer = nullptr;
  TQueueDispatcher FDispatcher;
  std::vector<std::string> FLog;
  // Holds one "position/max" entry for each overall progress report.
  std::vector<std::string> FOverall;
  // Every test that runs a controller expects exactly one run-ended call.
  int FRunEnded = 0;
};

// The sizes 300000, 5000 and 0 include an empty file, and only job1 writes a shutdown file.
TEST_F(RunControllerTest, ThreeJobsGiveThreeResultsInJobOrder) {
  AddJob("job1", "one.img", 300000).SetCreateShutdownFile(true);
  AddJob("job2", "two.img", 5000);
  AddJob("job3", "three.img", 0);
  FSettings.Programm().SetSaveLog(true);
  TRunController controller(FSettings, FDispatcher);
  controller.SetAutomaticmode(true);
  std::vector<std::string> events;
  controller.SetOnStartCaption([&](const std::string& Caption) { events.push_back(Caption); });
  // "close" means the controller no longer reports itself as running at the moment it asks the
  // program to close.
  controller.SetOnCloseProgram([&] { events.push_back(controller.RunActive() ? "close while running" : "close"); });
  Run(controller);
  // The caption turns to "Abbrechen" as the run starts and back to "Start Copy" before the close,
  // which automatic mode asks for once the run is over.
  EXPECT_EQ(events, (std::vector<std::string>{"Abbrechen", "Start Copy", "close"}));
  // The end of the run followed the last job: the shutdown file, the saved log with the log's lines.
  EXPECT_EQ(ReadFile(FFolder.Path() + "/job1/shutdownfile.txt").rfind("Shutdownfile Pallaston ", 0), 0u);
  EXPECT_EQ(Count("Write Shutdownfile: loopback"), 1);
  std::string savedLog;
  for (const auto& entry : std::filesystem::directory_iterator(FFolder.Path()))
    if (entry.path().filename().string().rfind("Pallaston_", 0) == 0) savedLog = ReadFile(entry.path());
  // The log saved because of SaveLog is the folder entry whose name starts with "Pallaston_", and
  // its lines end in CR LF.
  EXPECT_NE(savedLog.find(FLog[0] + "\r\n"), std::string::npos) << "the saved run log holds the log's lines";

  ASSERT_EQ(controller.ResultInfoList().Count(), 3u);
  const char* names[] = {"job1", "job2", "job3"};
  const char* files[] = {"one.img", "two.img", "three.img"};
  for (size_t i = 0; i < 3; ++i) {
    const TResultInfo& result = controller.ResultInfoList()[i];
    EXPECT_EQ(result.Description(), names[i]);
    EXPECT_TRUE(result.Result());
    // The destination is reported with a trailing slash after the job folder.
    EXPECT_EQ(result.Destination(), FFolder.Path() + "/" + names[i] + "/");
    EXPECT_EQ(ReadFile(FFolder.Path() + "/" + names[i] + "/" + files[i]), ReadFile(FSource->Path("vm/") + files[i]));
  }
  EXPECT_TRUE(controller.ResultInfoList().Result());
  EXPECT_EQ(Count("Theadende: Erfolgreich"), 3);
  // One progress line per file, rewritten in place up to 100.
  EXPECT_EQ(Count("Kopierfortschritt: 100 %"), 3);
  // Each file's progress line is rewritten in place, so no "0 %" line survives once 100 is
  // reached.
  EXPECT_EQ(Count("Kopierfortschritt: 0 %"), 0);
  // The overall bar, in steps of 100 per job: it starts at 0, passes the start of every job, never goes
  // back, and stands full once the run is over.
  ASSERT_FALSE(FOverall.empty());
  // Three jobs at 100 steps each give 300 as the maximum.
  EXPECT_EQ(FOverall.front(), "0/300");
  std::vector<int> positions;
  for (const std::string& p : FOverall) {
    EXPECT_EQ(p.substr(p.find('/')), "/300") << p;
    positions.push_back(std::stoi(p));
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  // Positions 100 and 200 are where job 2 and job 3 begin.
  for (int start : {100, 200}) EXPECT_NE(std::find(positions.begin(), positions.end(), start), positions.end()) << start;
  EXPECT_EQ(FOverall.back(), "300/300");
  EXPECT_EQ(FRunEnded, 1);
  EXPECT_FALSE(controller.RunActive());
  EXPECT_FALSE(controller.JobRunning());
  // The job log beside the settings file is rewritten at the end of every job (nothing is ever in it).
  struct stat st {};
  EXPECT_EQ(controller.JobLogFilename(), FFolder.Path() + "/pallaston.log");
  ASSERT_EQ(stat(controller.JobLogFilename().c_str(), &st), 0);
  // The job log exists but stays empty.
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(RunControllerTest, TerminationDuringJobTwoStopsOnlyJobTwo) {
  AddJob("job1", "one.img", 1000);
  TCopyFile& second = AddJob("job2", "two.img", 1000);
  AddJob("job3", "three.img", 1000);
  // Job 2 waits for its target folder; the termination is asked for during that wait.
  std::string secondTarget = second.DestinationPath() + "-late";
  second.SetDestinationPath(secondTarget);
  FSettings.Programm().SetTimeOutStartUp(10);
  TRunController controller(FSettings, FDispatcher);
  controller.SetOnAddLog([&](const std::string& Line, bool Replace) {
    // The callback acts before it records the line. Index 1 is the second job, and only that job's
    // waiting line triggers the termination.
    if (controller.AktComputerIndex() == 1 && EndsWith(Line, ": Waiting for directoryaccees...")) {
      controller.TerminateRunningJob();
      // With the folder now present the wait could succeed, so a failure of job 2 comes from the
      // termination and not from a missing folder.
      mkdir(secondTarget.c_str(), 0755);
    }
    Record(Line, Replace);
  });
  controller.SetOnRunEnded([&] { ++FRunEnded; });
  ASSERT_TRUE(controller.StartRun());

  ASSERT_EQ(controller.ResultInfoList().Count(), 3u);
  EXPECT_TRUE(controller.ResultInfoList()[0].Result());
  EXPECT_FALSE(controller.ResultInfoList()[1].Result());
  EXPECT_EQ(controller.ResultInfoList()[1].Description(), "job2");
  EXPECT_TRUE(controller.ResultInfoList()[2].Result());
  EXPECT_EQ(controller.ResultInfoList()[2].Description(), "job3");
  // Only the terminated job leaves a bare "Theadende: " line.
  EXPECT_EQ(Count("Theadende: "), 1) << "an aborted job has no text behind Theadende";
  EXPECT_EQ(Count("Theadende: Erfolgreich"), 2);
  EXPECT_EQ(FRunEnded, 1);
  // One failed job is enough to make the list's overall result false.
  EXPECT_FALSE(controller.ResultInfoList().Result());
}

TEST_F(RunControllerTest, JobWithoutItsComputerIsReportedAndPassedOver) {
  AddJob("job1", "one.img", 1000);
  TCopyFile& orphan = AddJob("orphan", "two.img", 1000);
  // A fresh GUID names no computer in the list.
  orphan.SetDestinationGUID(NewGUID());
  AddJob("job3", "three.img", 1000);
  TRunController controller(FSettings, FDispatcher);
  Run(controller);
  ASSERT_EQ(controller.ResultInfoList().Count(), 3u);
  EXPECT_TRUE(controller.ResultInfoList()[0].Result());
  const TResultInfo& skipped = controller.ResultInfoList()[1];
  EXPECT_FALSE(skipped.Result());
  EXPECT_EQ(skipped.Description(), "orphan");
  // The job that was passed over still gets a result with this comment, and the run goes on to
  // job3.
  EXPECT_EQ(skipped.Comment(), "Zielcomputer nicht gefunden");
  EXPECT_TRUE(controller.ResultInfoList()[2].Result());
  EXPECT_EQ(Count("Zielcomputer des Jobs \"orphan\" nicht gefunden, Job wird übersprungen"), 1);
  EXPECT_EQ(FRunEnded, 1);
}

TEST_F(RunControllerTest, TheRemainingTimeIsClearedAtTheEndOfEveryJobAndOfTheRun) {
  // A copied job, then a last job that is passed over because its computer is gone.
  AddJob("job1", "one.img", 300000);
  TCopyFile& orphan = AddJob("orphan", "two.img", 1000);
  orphan.SetDestinationGUID(NewGUID());
  TRunController controller(FSettings, FDispatcher);
  std::vector<std::string> texts;
  // Speed texts and "update" markers go into one list so that their order can be checked.
  controller.SetOnSpeedText([&](const std::string& Text) { texts.push_back(Text); });
  controller.SetOnUpdateProgress([&](int64_t, const std::string&) { texts.push_back("update"); });
  Run(controller);
  ASSERT_FALSE(texts.empty());
  // The last text is empty because the label is cleared when the run ends.
  EXPECT_EQ(texts.back(), "");
  // Every job starts with its own text and ends with an empty label.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Restdauer: wird berechnet..."), 2);
  // There are two empty texts for the two jobs: one between the jobs and one at the very end. So
  // no clear is sent twice.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), ""), 2);
  const auto second = std::find(std::find(texts.begin(), texts.end(), "Restdauer: wird berechnet...") + 1, texts.end(),
                                "Restdauer: wird berechnet...");
  ASSERT_NE(second, texts.end());
  // The text just before the second job's starting text is the first job's clear.
  EXPECT_EQ(*(second - 1), "");
}

TEST_F(RunControllerTest, UnusableCopyBufferSizeFailsEveryJobButEndsTheRun) {
  AddJob("job1", "one.img", 1000);
  AddJob("job2", "two.img", 1000);
  // 0 is an unusable buffer size. Each job fails with its own error line, yet the run still ends
  // exactly once.
  FSettings.Programm().SetCopyBufferSize(0);
  TRunController controller(FSettings, FDispatcher);
  Run(controller);
  ASSERT_EQ(controller.ResultInfoList().Count(), 2u);
  EXPECT_FALSE(controller.ResultInfoList()[0].Result());
  EXPECT_FALSE(controller.ResultInfoList()[1].Result());
  EXPECT_EQ(Count("Error: invalid copy buffer size 0"), 2);
  EXPECT_EQ(FRunEnded, 1);
}

TEST_F(RunControllerTest, EmptyJobListStartsNothing) {
  TRunController controller(FSettings, FDispatcher);
  // With no jobs, StartRun returns false and logs nothing.
  EXPECT_FALSE(controller.StartRun());
  EXPECT_TRUE(controller.LogLines().empty());
}
}  // namespace

TEST_F(RunControllerTest, ACopyThatStopsProgressingIsGivenUpAndTheRunGoesOn) {
  // A frozen target filesystem stands in for a share whose server is gone: the copy's first write to
  // it sleeps in the kernel. The job is given up after CopyStallTimeOut, the next job still runs.
  TLoopVolume frozen(TLoopFs::Xfs);
  ASSERT_TRUE(frozen.Ok()) << frozen.Error();
  AddJob("stuck", "stuck.img", 300000).SetDestinationPath(frozen.MountPoint());
  AddJob("after", "after.img", 1000);
  FSettings.Programm().SetCopyStallTimeOut(2);
  // fsfreeze -f makes writes to the mount block until fsfreeze -u is run.
  ASSERT_EQ(RunQuiet({"fsfreeze", "-f", frozen.MountPoint()}), 0);
  // The thaw runs in a destructor so that an ASSERT which returns early cannot leave the volume
  // frozen.
  struct TThaw {
    std::string MountPoint;
    ~TThaw() { RunQuiet({"fsfreeze", "-u", MountPoint}); }
  } thaw{frozen.MountPoint()};
  const auto start = std::chrono::steady_clock::now();
  {
    // The dispatcher and controller live in this block and are destroyed at its closing brace,
    // before the log counts below are read.
    TQueueDispatcher dispatcher;
    TRunController controller(FSettings, dispatcher);
    Run(controller);
    // 60 seconds lies far above the 2-second stall timeout, so it catches a run that keeps waiting
    // on the frozen write.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // Thawing here lets the write that is blocked in the kernel finish.
    RunQuiet({"fsfreeze", "-u", frozen.MountPoint()});
    ASSERT_EQ(controller.ResultInfoList().Count(), 2);
    EXPECT_FALSE(controller.ResultInfoList()[0].Result());
    EXPECT_EQ(controller.ResultInfoList()[0].Comment(), "Copy stalled, job given up");
    EXPECT_TRUE(controller.ResultInfoList()[1].Result());
  }
  EXPECT_EQ(FRunEnded, 1);
  EXPECT_EQ(Count("Error: the copy made no progress for 2 seconds (the destination does not answer); the job is "
                  "given up"),
            1);
  // The stuck job's snapshot is removed by the controller, the next job's by its own thread.
  EXPECT_EQ(Count("Removing Snapshot successfully"), 2);
  // AddJob made after.img with seed 1000, so this compares the copy with the source bytes.
  EXPECT_EQ(ReadFile(FFolder.Path() + "/after/after.img"), RandomBytes(1000, 1000));
}

TEST_F(RunControllerTest, AJobGivenUpInTheMiddleCountsTheBytesItWrote) {
  // The destination freezes once the first file has landed, while the second (large) one is written.
  TLoopVolume target(TLoopFs::Xfs);
  ASSERT_TRUE(target.Ok()) << target.Error();
  const size_t first = 300000;
  TCopyFile& job = AddJob("stuck", "first.img", first);
  job.SetDestinationPath(target.MountPoint());
  // The file is 100 MiB with seed 7, large enough that the copy is still writing when the target
  // freezes.
  WriteFile(FSource->Path("vm/second.img"), RandomBytes(100 * 1024 * 1024, 7));
  job.Filenames().push_back(FSource->Path("vm/second.img"));
  FSettings.Programm().SetCopyStallTimeOut(2);
  std::atomic<bool> stop{false};
  // The thread polls every millisecond for first.img on the target and freezes the target as soon
  // as it appears. stop ends the poll if the run finishes first.
  std::thread freezer([&] {
    while (!stop && !std::filesystem::exists(target.Path("first.img")))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!stop) RunQuiet({"fsfreeze", "-f", target.MountPoint()});
  });
  struct TThaw {
    std::string MountPoint;
    ~TThaw() { RunQuiet({"fsfreeze", "-u", MountPoint}); }
  } thaw{target.MountPoint()};
  {
    TQueueDispatcher dispatcher;
    TRunController controller(FSettings, dispatcher);
    Run(controller);
    // stop is set before join so that the thread cannot poll forever when first.img never appears.
    stop = true;
    freezer.join();
    RunQuiet({"fsfreeze", "-u", target.MountPoint()});
    ASSERT_EQ(controller.ResultInfoList().Count(), 1);
    const TResultInfo& result = controller.ResultInfoList()[0];
    EXPECT_EQ(result.Comment(), "Copy stalled, job given up");
    // The count includes at least the whole first file and is less than both files together.
    EXPECT_GE(result.BytesWritten(), static_cast<int64_t>(first));
    EXPECT_LT(result.BytesWritten(), static_cast<int64_t>(first + 100 * 1024 * 1024));
  }
}

namespace {
TEST_F(RunControllerTest, EachJobIsNamedInTheLogAndAFailedJobKeepsItsReasons) {
  // The ampersand must appear unchanged in the job's log line.
  AddJob("good & well", "good.img", 4000);
  TCopyFile& bad = AddJob("broken", "here.img", 10);
  // A second file that does not exist makes job 2 fail and gives it reasons.
  bad.Filenames().push_back(FSource->Path("vm/gone.img"));
  TRunController controller(FSettings, FDispatcher);
  Run(controller);
  EXPECT_EQ(Count("Job 1/2: good & well"), 1);
  EXPECT_EQ(Count("Job 2/2: broken"), 1);
  // The name stands above the job's own lines.
  const auto first = std::find_if(FLog.begin(), FLog.end(), [](auto& L) { return EndsWith(L, ": Job 2/2: broken"); });
  const auto wait = std::find_if(first, FLog.end(), [](auto& L) { return L.find("Waiting for Ping-Respons") != std::string::npos; });
  EXPECT_NE(wait, FLog.end());
  // A job that succeeded has no reason lines.
  EXPECT_TRUE(controller.JobReasonLines(0).empty());
  const std::vector<std::string>& reasons = controller.JobReasonLines(1);
  ASSERT_GE(reasons.size(), 2u);
  EXPECT_NE(reasons[0].find("gone.img not found"), std::string::npos) << reasons[0];
  // The last reason is the job's Theadende line, ending in "Quelldatei nicht gefunden".
  EXPECT_TRUE(EndsWith(reasons.back(), "Theadende: Quelldatei nicht gefunden")) << reasons.back();
  for (const std::string& line : reasons)
    EXPECT_NE(std::find(FLog.begin(), FLog.end(), line), FLog.end()) << "a reason is a log line as it stands: " << line;
  // An index past the jobs gives an empty list.
  EXPECT_TRUE(controller.JobReasonLines(7).empty());
}
}  // namespace
