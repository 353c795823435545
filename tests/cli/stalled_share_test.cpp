// pallaston-cli run against a share that stops answering in the middle of a copy: the job is given up
// after CopyStallTimeOut, the run goes on with the next job and ends with its status, a stop request is
// obeyed within seconds, a second one at once, and the old copy on the share is never touched.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "config/u_settings.h"
#include "support/files.h"
#include "support/loop_volume.h"
#include "support/stalling_share.h"

namespace {
const std::string kOldCopy = "the copy of last night";

struct TTimedRun {
  int Status = -1;
  double Seconds = 0;         // from the start to the end of the program
  double LastSignalSeconds = -1;  // from the last signal to the end of the program
};

// Runs pallaston-cli with its output into OutFile. With Signals above 0, that many SIGTERMs are sent,
// half a second apart, once Mark exists. Killed after LimitSeconds.
TTimedRun RunCliTimed(const std::vector<std::string>& Args, const std::string& OutFile, int Signals,
                      const std::string& Mark, int LimitSeconds) {
  TTimedRun run;
  std::vector<std::string> argv = {PALLASTON_CLI};
  argv.insert(argv.end(), Args.begin(), Args.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) _exit(126);
    dup2(out, 1);
    dup2(out, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  std::chrono::steady_clock::time_point marked{}, signalled{};
  int sent = 0, status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    auto now = std::chrono::steady_clock::now();
    if (Signals > 0 && marked == std::chrono::steady_clock::time_point{} && access(Mark.c_str(), F_OK) == 0)
      marked = now;
    if (sent < Signals && marked != std::chrono::steady_clock::time_point{} &&
        now - marked >= std::chrono::milliseconds(500) * (sent + 1)) {
      kill(pid, SIGTERM);
      signalled = now;
      ++sent;
    }
    if (now - start > std::chrono::seconds(LimitSeconds)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto end = std::chrono::steady_clock::now();
  run.Seconds = std::chrono::duration<double>(end - start).count();
  if (sent > 0) run.LastSignalSeconds = std::chrono::duration<double>(end - signalled).count();
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

bool HasLine(const std::string& Out, const std::string& Start) {
  std::istringstream lines(Out);
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 21 && line.compare(21, Start.size(), Start) == 0) return true;
  return false;
}
}  // namespace

class StalledShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FSource = std::make_unique<TLoopVolume>(TLoopFs::Xfs);
    ASSERT_TRUE(FSource->Ok()) << FSource->Error();
    mkdir(FSource->Path("vm").c_str(), 0755);
    std::ofstream(FSource->Path("vm/disk.img"), std::ios::binary) << std::string(1 << 20, 'd');
    for (const char* d : {"share", "local", "state"}) mkdir(Path(d).c_str(), 0700);
    FIni = Path("pallaston.ini");
  }
  std::string Path(const std::string& Name) const { return FFolder.Path() + "/" + Name; }

  // Job 1 copies into the share, job 2 into a local folder (or only the jobs into Targets).
  void WriteSettings(int StallTimeOut, const std::vector<const char*>& Targets = {"share", "local"}) {
    TSettings settings;
    settings.LoadFromFile(FIni);
    auto computer = std::make_unique<TDestination>();
    computer->SetComputername("loopback");
    computer->SetIPAddress("127.0.0.1");
    TGUID guid = computer->GUID();
    settings.Computerlist().Add(std::move(computer));
    for (const char* target : Targets) {
      auto job = std::make_unique<TCopyFile>();
      job->SetDescription(std::string("to ") + target);
      job->SetFilenames({FSource->Path("vm/disk.img")});
      job->SetDestinationPath(Path(target));
      job->SetDestinationGUID(guid);
      settings.CopyFileList().Add(std::move(job));
    }
    settings.Programm().SetTimeOutWOL(3);
    settings.Programm().SetTimeOutStartUp(0);
    settings.Programm().SetAllowLocalTarget(true);
    settings.Programm().SetCopyStallTimeOut(StallTimeOut);
    settings.Programm().SetSnapshotStateDir(Path("state"));
    settings.Programm().SetWritersDir(Path("writers.d"));
    settings.SaveToFile();
  }

  // Runs the CLI with the share in place; the share stops answering after WritesBeforeStall writes.
  TTimedRun Run(int Signals, int LimitSeconds, std::string& Out, int WritesBeforeStall = 3, int FirstAnswerDelayMs = 0) {
    TStallingShareSetup setup;
    setup.MountPoint = Path("share");
    setup.Files = {{"disk.img", kOldCopy}};
    setup.WritesBeforeStall = WritesBeforeStall;
    setup.FirstAnswerDelayMs = FirstAnswerDelayMs;
    setup.StalledMark = Path("stalled");
    setup.FinalState = Path("share-state");
    setup.LimitSeconds = LimitSeconds + 30;
    std::string error;
    int status = WithStallingShare(setup, [&] {
      TTimedRun run = RunCliTimed({"--config", FIni, "run", "--json", Path("run.json")}, Path("out.txt"), Signals,
                                  Path("stalled"), LimitSeconds);
      std::ofstream(Path("timing")) << run.Status << ' ' << run.Seconds << ' ' << run.LastSignalSeconds;
      return 0;
    }, &error);
    TTimedRun run;
    if (status == -1) {
      ADD_FAILURE() << "no FUSE share: " << error;
      return run;
    }
    EXPECT_EQ(status, 0);
    std::ifstream(Path("timing")) >> run.Status >> run.Seconds >> run.LastSignalSeconds;
    Out = ReadFile(Path("out.txt"));
    return run;
  }

  std::map<std::string, std::string> ShareFiles() const { return ReadStallingShareState(Path("share-state")); }

  std::unique_ptr<TLoopVolume> FSource;
  TTempFolder FFolder;
  std::string FIni;
};

TEST_F(StalledShareTest, TheJobIsGivenUpTheNextJobRunsAndTheRunEndsWithItsStatus) {
  const int stall = 3;
  WriteSettings(stall);
  std::string out;
  TTimedRun run = Run(0, 180, out);
  EXPECT_EQ(run.Status, 1) << out;
  // The stall limit, the worker's grace, and a generous margin for the snapshot and the second job.
  EXPECT_LT(run.Seconds, stall + 5 + 60) << out;
  EXPECT_TRUE(HasLine(out, "Error: the copy made no progress for 3 seconds")) << out;
  const std::string json = ReadFile(Path("run.json"));
  EXPECT_NE(json.find("\"description\": \"to share\", \"outcome\": 1"), std::string::npos) << json;
  EXPECT_NE(json.find("\"description\": \"to local\", \"outcome\": 0"), std::string::npos) << json;
  EXPECT_EQ(ReadFile(Path("local/disk.img")).size(), 1u << 20) << out;
  auto files = ShareFiles();
  EXPECT_EQ(files["disk.img"], kOldCopy) << "the old copy on the share is untouched";
}

// The run ends right after the stalled job, its last: the snapshot it says it removed is removed then, not
// left to the stuck job's thread, which the program does not wait for (the next run would find it
// "left behind").
TEST_F(StalledShareTest, TheSnapshotOfAStalledLastJobIsRemovedWhenTheRunSaysSo) {
  WriteSettings(3, {"share"});
  std::string out;
  TTimedRun run = Run(0, 180, out);
  EXPECT_EQ(run.Status, 1) << out;
  ASSERT_TRUE(HasLine(out, "Error: the copy made no progress for 3 seconds")) << out;
  EXPECT_TRUE(HasLine(out, "Removing Snapshot successfully")) << out;
  struct stat st {};
  const std::string snapshots = FSource->Path(".pallaston-snapshots");
  EXPECT_TRUE(stat(snapshots.c_str(), &st) != 0 || st.st_nlink <= 2) << "a snapshot was left on the source\n" << out;
}

TEST_F(StalledShareTest, AStopDuringAStuckWriteEndsTheRunInSecondsAndASecondOneAtOnce) {
  struct {
    const char* Name;
    int Signals;
    double Bound;  // seconds from the last signal to the end
  } cases[] = {
      {"one stop request", 1, 5 + 20},
      {"a second stop request", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    unlink(Path("stalled").c_str());
    // No stall limit within the test's time: only the stop request ends the job.
    WriteSettings(600);
    std::string out;
    TTimedRun run = Run(c.Signals, 120, out);
    EXPECT_EQ(run.Status, 128 + SIGTERM) << out;
    EXPECT_GE(run.LastSignalSeconds, 0) << "the share never stopped answering\n" << out;
    EXPECT_LT(run.LastSignalSeconds, c.Bound) << out;
    EXPECT_FALSE(HasLine(out, "Copy success")) << out;
    EXPECT_EQ(ShareFiles()["disk.img"], kOldCopy) << "the old copy on the share is untouched";
  }
}

// A server whose disks spin up answers its first call late. The look at the target folder runs in a
// helper process with a bound of its own; that bound must leave room for such an answer even when
// TimeOutStartUp (0 here) is spent, and for a helper that a busy machine starts late.
TEST_F(StalledShareTest, AShareThatAnswersItsFirstCallLateIsStillReached) {
  WriteSettings(600);
  std::string out;
  TTimedRun run = Run(0, 120, out, 1 << 30, 8000);
  EXPECT_EQ(run.Status, 0) << out;
  EXPECT_FALSE(HasLine(out, "Error: target folder")) << out;
  EXPECT_EQ(ShareFiles()["disk.img"], std::string(1 << 20, 'd')) << out;
}
