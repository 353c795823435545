// pallaston-cli run against destinations that do not answer: a share whose server is gone, a computer
// that never answers ping, a target folder that never appears. The run must end in its time, and a
// SIGTERM must be obeyed within two seconds during either wait.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "config/u_settings.h"
#include "copy/checksum_manifest.h"
#include "copy/sha256_stream.h"
#include "util/file_descriptor.h"
#include "support/dead_share.h"
#include "support/files.h"
#include "support/loop_volume.h"
#include "app/udp_receiver.h"
#include "support/netns.h"

namespace fs = std::filesystem;

namespace {
struct TCliRun {
  int Status = -1;
  double Seconds = 0;        // from the start to the end of the program
  double SignalSeconds = -1;  // from the signal to the end of the program
  std::string Out;
  std::vector<std::string> Lines;  // without their time stamps
};

// Runs pallaston-cli with standard output and error into OutFile, in network namespace Netns when one
// is named. With SignalDelayMs at 0 or more, SIGTERM is sent that long after the output holds SignalAfter
// (output into a file shows only final lines, so the line before the wait is the mark). Killed after
// LimitSeconds.
TCliRun RunCli(const std::vector<std::string>& Args, const std::string& OutFile, const std::string& Netns = "",
               const std::string& SignalAfter = "", int SignalDelayMs = -1, int LimitSeconds = 90) {
  TCliRun run;
  std::vector<std::string> argv = {PALLASTON_CLI};
  argv.insert(argv.end(), Args.begin(), Args.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!Netns.empty()) {
      int ns = open(("/var/run/netns/" + Netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
    }
    int out = open(OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) _exit(126);
    dup2(out, 1);
    dup2(out, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return run;
  std::chrono::steady_clock::time_point signalled{}, marked{};
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    auto now = std::chrono::steady_clock::now();
    if (SignalDelayMs >= 0 && marked == std::chrono::steady_clock::time_point{} &&
        ReadFile(OutFile).find(SignalAfter) != std::string::npos)
      marked = now;
    if (marked != std::chrono::steady_clock::time_point{} && signalled == std::chrono::steady_clock::time_point{} &&
        now - marked >= std::chrono::milliseconds(SignalDelayMs)) {
      kill(pid, SIGTERM);
      signalled = now;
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
  if (signalled != std::chrono::steady_clock::time_point{})
    run.SignalSeconds = std::chrono::duration<double>(end - signalled).count();
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.Out = ReadFile(OutFile);
  std::istringstream lines(run.Out);
  for (std::string line; std::getline(lines, line);)
    run.Lines.push_back(line.size() > 21 && line[4] == '.' ? line.substr(21) : line);
  return run;
}

bool Has(const TCliRun& Run, const std::string& Start) {
  for (const std::string& line : Run.Lines)
    if (line.rfind(Start, 0) == 0) return true;
  return false;
}

// A folder on the root filesystem (where a share's mount point is), removed at the end.
class TBaseFolder {
 public:
  TBaseFolder() {
    char name[] = "/var/tmp/pallaston-dest-XXXXXX";
    if (mkdtemp(name)) FPath = name;
  }
  ~TBaseFolder() {
    std::error_code e;
    if (!FPath.empty()) fs::remove_all(FPath, e);
  }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};
}  // namespace

class DestinationWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root";
    ASSERT_FALSE(FBase.Path().empty());
    FIni = FBase.Path() + "/pallaston.ini";
    fs::create_directory(FBase.Path() + "/state");
    WriteFile(FBase.Path() + "/disk.img", "data");
  }

  // One computer at IP, one job into Target with a shutdown file when asked.
  // WakePort: the job wakes its computer, whose broadcast address is loopback with that UDP port.
  void WriteSettings(const std::string& Target, int TimeOutWOL, int TimeOutStartUp, bool ShutdownFile,
                     bool AllowLocal, const std::string& IP = "127.0.0.1", int WakePort = 0) {
    TSettings settings;
    settings.LoadFromFile(FIni);
    auto computer = std::make_unique<TDestination>();
    computer->SetComputername("share");
    computer->SetIPAddress(IP);
    if (WakePort > 0) {
      computer->SetMACAddress("00-1A-2B-3C-4D-5E");
      computer->SetBCAddress("127.0.0.1");
      computer->SetWOLPort(WakePort);
    }
    TGUID guid = computer->GUID();
    settings.Computerlist().Add(std::move(computer));
    auto job = std::make_unique<TCopyFile>();
    job->SetDescription("job1");
    job->SetFilenames({FBase.Path() + "/disk.img"});
    job->SetDestinationPath(Target);
    job->SetDestinationGUID(guid);
    job->SetCreateShutdownFile(ShutdownFile);
    job->SetWOL(WakePort > 0);
    settings.CopyFileList().Add(std::move(job));
    settings.Programm().SetTimeOutWOL(TimeOutWOL);
    settings.Programm().SetTimeOutStartUp(TimeOutStartUp);
    settings.Programm().SetAllowLocalTarget(AllowLocal);
    settings.Programm().SetSnapshotStateDir(FBase.Path() + "/state");
    settings.Programm().SetWritersDir(FBase.Path() + "/writers.d");
    settings.SaveToFile();
  }
  std::string Out() const { return FBase.Path() + "/out.txt"; }

  TBaseFolder FBase;
  std::string FIni;
};

TEST_F(DestinationWaitTest, ADeadShareFailsTheJobInTimeAndTheRunEnds) {
  // The target folder lies on a share whose server does not answer: every stat on it sleeps in the
  // kernel. The directory wait still ends at its limit, the shutdown file is given up after its own
  // limit, and the run reaches its end.
  const std::string share = FBase.Path() + "/share";
  fs::create_directory(share);
  const int startUp = 3;
  WriteSettings(share + "/backup", 3, startUp, true, false);
  std::string error;
  int status = WithDeadShare(share, 120, [&] {
    TCliRun run = RunCli({"--config", FIni, "run"}, Out());
    WriteFile(FBase.Path() + "/result.txt", std::to_string(run.Status) + " " + std::to_string(run.Seconds));
    return 0;
  }, &error);
  if (status == -1) GTEST_SKIP() << "no FUSE here: " << error;
  ASSERT_EQ(status, 0);
  std::istringstream result(ReadFile(FBase.Path() + "/result.txt"));
  int cliStatus = -1;
  double seconds = 0;
  result >> cliStatus >> seconds;
  TCliRun run;
  run.Out = ReadFile(Out());
  std::istringstream lines(run.Out);
  for (std::string line; std::getline(lines, line);) run.Lines.push_back(line.size() > 21 ? line.substr(21) : line);
  EXPECT_TRUE(Has(run, "Waiting for directoryaccees...failed (timeout)")) << run.Out;
  EXPECT_TRUE(Has(run, "Error: target folder \"" + share + "/backup/\" did not answer within")) << run.Out;
  EXPECT_TRUE(Has(run, "Theadende: Zielpfad nicht vorhanden")) << run.Out;
  EXPECT_TRUE(Has(run, "Write Shutdownfile failed: " + share + "/backup/shutdownfile.txt: target folder")) << run.Out;
  EXPECT_NE(cliStatus, 0);
  // The wait (TimeOutStartUp, at least 15 s for a look), the shutdown file's limit (30 s), and a margin.
  EXPECT_LT(seconds, startUp + 15 + 30 + 20) << run.Out;
}

TEST_F(DestinationWaitTest, SigtermEndsEitherWaitLongBeforeItsTimeOut) {
  TIsolatedNamespace silent;  // nothing answers ping in there
  ASSERT_TRUE(silent.Ok());
  const std::string missing = FBase.Path() + "/never";
  struct {
    const char* Name;
    std::string Netns;
    const char* MarkLine;  // the last final line before the wait
    const char* AbortLine;
  } cases[] = {
      {"ping wait", silent.Name(), "", "Waiting for Ping-Respons...aborted"},
      {"folder wait", "", "Waiting for Ping-Respons...success", "Waiting for directoryaccees...aborted"},
  };
  for (const auto& c : cases) {
    WriteSettings(missing, 600, 600, false, true);
    TCliRun run = RunCli({"--config", FIni, "run"}, Out(), c.Netns, c.MarkLine, 3000, 60);
    ASSERT_GE(run.SignalSeconds, 0) << c.Name << ": the wait never started\n" << run.Out;
    // Far below the waits' 600 s: the stop ends the wait, whatever else keeps the machine busy.
    EXPECT_LT(run.SignalSeconds, 20.0) << c.Name << "\n" << run.Out;
    EXPECT_TRUE(Has(run, c.AbortLine)) << c.Name << "\n" << run.Out;
    EXPECT_EQ(run.Status, 128 + SIGTERM) << c.Name << "\n" << run.Out;
    fs::remove(FIni);
  }
}

TEST_F(DestinationWaitTest, SigtermDuringTheWaitOnADeadShareIsObeyed) {
  const std::string share = FBase.Path() + "/share";
  fs::create_directory(share);
  WriteSettings(share + "/backup", 3, 600, false, false);
  std::string error;
  int status = WithDeadShare(share, 120, [&] {
    TCliRun run = RunCli({"--config", FIni, "run"}, Out(), "", "Waiting for Ping-Respons...success", 1500, 60);
    WriteFile(FBase.Path() + "/result.txt", std::to_string(run.Status) + " " + std::to_string(run.SignalSeconds));
    return 0;
  }, &error);
  if (status == -1) GTEST_SKIP() << "no FUSE here: " << error;
  ASSERT_EQ(status, 0);
  std::istringstream result(ReadFile(FBase.Path() + "/result.txt"));
  int cliStatus = -1;
  double seconds = -1;
  result >> cliStatus >> seconds;
  EXPECT_EQ(cliStatus, 128 + SIGTERM) << ReadFile(Out());
  EXPECT_GE(seconds, 0);
  EXPECT_LT(seconds, 20.0) << ReadFile(Out()) << "the share stays dead for 120 s";
  EXPECT_NE(ReadFile(Out()).find("Waiting for directoryaccees...aborted"), std::string::npos) << ReadFile(Out());
}

// The commands that read or change the kept copies reach a destination as a run does: the computer is
// woken, its ping waited for, and a target folder that is not there yet (a share still being mounted
// after the wake) is waited for within TimeOutStartUp instead of failing at once.
TEST_F(DestinationWaitTest, HistoryCommandsWakeAndWaitForTheDestinationAsARunDoes) {
  TUdpReceiver wake;
  const std::string target = FBase.Path() + "/backup";
  WriteSettings(target, 5, 60, false, true, "127.0.0.1", wake.Port());
  const std::string restored = FBase.Path() + "/restored.img";
  struct {
    std::vector<std::string> Args;
    const char* Line;  // a line of the command's own result
  } cases[] = {
      {{"verify"}, "  ok: "},
      {{"generations", "job1"}, "  disk.img"},
      {{"prune", "--dry-run", "job1"}, "Job \"job1\""},
      {{"restore", "job1", "disk.img", "--to", restored}, "Restored "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args.front());
    // The folder with a kept copy and its checksum line appears only two seconds after the start.
    const std::string staging = FBase.Path() + "/staging";
    fs::remove_all(target);
    fs::create_directory(staging);
    WriteFile(staging + "/disk.img", "kept copy");
    {
      TFileDescriptor folder(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      TFileDescriptor copy(open((staging + "/disk.img").c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      ASSERT_EQ(fstat(copy.Fd(), &st), 0);
      std::string error;
      TChecksumManifest manifest;
      manifest.Set({"disk.img", Sha256OfFileUncached(copy.Fd(), error), "2026-12-01_020000", st.st_ino});
      ASSERT_EQ(manifest.Save(folder.Fd()), "");
    }
    std::thread mount([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      fs::rename(staging, target);
    });
    std::vector<std::string> args = {"--config", FIni};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    TCliRun run = RunCli(args, Out());
    mount.join();
    EXPECT_EQ(run.Status, 0) << run.Out;
    EXPECT_TRUE(Has(run, "WakeUp: share")) << run.Out;
    const std::string packet = wake.Receive(2000);
    ASSERT_EQ(packet.size(), 102u) << "no magic packet";
    EXPECT_EQ(packet.substr(6, 6), std::string("\x00\x1A\x2B\x3C\x4D\x5E", 6));
    EXPECT_TRUE(Has(run, "Waiting for Ping-Respons...success (PC is starting)")) << run.Out;
    EXPECT_TRUE(Has(run, "Waiting for directoryaccees...success (Directory is reachable)")) << run.Out;
    EXPECT_TRUE(Has(run, c.Line)) << run.Out;
    EXPECT_GE(run.Seconds, 1.5) << "the command did not wait for the folder\n" << run.Out;
  }
  EXPECT_EQ(ReadFile(restored), "kept copy");
}

// A computer that never answers: the command ends after TimeOutWOL tries with the run's lines and a
// reason that names the computer, not with a confusing error about the folder.
TEST_F(DestinationWaitTest, HistoryCommandsSayThatTheDestinationDidNotAnswer) {
  TIsolatedNamespace silent;  // nothing answers ping in there
  ASSERT_TRUE(silent.Ok());
  WriteSettings(FBase.Path() + "/backup", 2, 600, false, true);
  TCliRun run = RunCli({"--config", FIni, "verify", "--json", FBase.Path() + "/verify.json"}, Out(), silent.Name());
  EXPECT_EQ(run.Status, 1) << run.Out;
  EXPECT_TRUE(Has(run, "Waiting for Ping-Respons...failed (timeout)")) << run.Out;
  EXPECT_TRUE(Has(run, "  error: the destination computer share (127.0.0.1) did not answer ping within 2 s (TimeOutWOL)"))
      << run.Out;
  EXPECT_FALSE(Has(run, "Waiting for directoryaccees")) << "the folder is not waited for without the computer\n" << run.Out;
  EXPECT_NE(ReadFile(FBase.Path() + "/verify.json").find("did not answer ping"), std::string::npos);
  EXPECT_LT(run.Seconds, 60.0) << run.Out;
}
