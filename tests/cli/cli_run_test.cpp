// pallaston-cli run and config show as a user or a cron job meets them: a real settings file, a
// loop-mounted XFS source volume, a local target folder, the destination computer at 127.0.0.1, and the
// program's output read through a pipe.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/inifile.h"
#include "config/u_settings.h"
#include "support/files.h"
#include "support/loop_volume.h"
#include "support/text_pattern.h"
#include "support/test_user.h"
#include "run/run_lock.h"

// environ is passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {
// Status stays -1 when the spawn fails. Otherwise it holds the exit code, or 128 plus the number
// of the signal that ended the process.
struct TCliResult {
  int Status = -1;
  std::string Out;
  std::string Err;
  std::vector<std::string> Lines;
};

// Runs pallaston-cli with its standard output in a pipe; AfterStart runs once the process is up (it gets
// the process id). Kills the process after 60 seconds.
TCliResult RunCli(const std::vector<std::string>& Args, const std::function<void(pid_t)>& AfterStart = nullptr,
                  bool Cli = true) {
  std::vector<std::string> argv;
  if (Cli) argv.push_back(PALLASTON_CLI);
  argv.insert(argv.end(), Args.begin(), Args.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int out[2];
  // The pipe is close-on-exec. The copy on descriptor 1 made by dup2 loses that flag, so the child
  // keeps only its standard output, and the read end sees end of file once that is closed.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Standard error goes to a file, not a second pipe. The loop below drains only one pipe, and a
  // full, undrained pipe would block the child. The file is read back after the child has ended.
  char errPath[] = "/tmp/pallaston-cli-stderr-XXXXXX";
  int errFd = mkstemp(errPath);
  EXPECT_GE(errFd, 0);
  // The file is unlinked at once, so it lives only through its descriptors and nothing stays in
  // /tmp.
  unlink(errPath);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid = 0;
  TCliResult result;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return result;
  posix_spawn_file_actions_destroy(&actions);
  // TCloseErr closes errFd on every return after this point.
  struct TCloseErr {
    int Fd;
    ~TCloseErr() { close(Fd); }
  } closeErr{errFd};
  // The parent's write end must be closed, or read would never return 0.
  close(out[1]);
  std::thread helper;
  // The callback runs beside the reading loop and gets the process id. It is joined before the
  // result is returned, so anything it captured by reference is final by then.
  if (AfterStart) helper = std::thread([&] { AfterStart(pid); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // The 200 ms poll lets the deadline be checked while the child writes nothing. A read of 0 or
    // less means end of file.
    if (poll(&p, 1, 200) > 0) {
      ssize_t n = read(out[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      result.Out.append(buffer, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "pallaston-cli did not end";
      break;
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (helper.joinable()) helper.join();
  // A process ended by SIGINT (2) gives 128 + 2 = 130, which the tests compare with 128 + SIGINT.
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child's writes moved the shared file offset, so pread reads from offset 0 explicitly
  // without seeking.
  for (off_t at = 0;;) {
    ssize_t n = pread(errFd, buffer, sizeof(buffer), at);
    if (n <= 0) break;
    result.Err.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  std::istringstream lines(result.Out);
  // getline drops the '\n', so Lines hold the bare text.
  for (std::string line; std::getline(lines, line);) result.Lines.push_back(line);
  return result;
}

// Waits (at most 30 s) until the process catches Signal: before that, the signal would end it outright,
// which a busy machine makes likely for a signal sent a fixed time after the start.
void WaitUntilCatching(pid_t Pid, int Signal) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (Signal - 1) & 1)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The first 21 characters are the log prefix "YYYY.MM.DD HH:MM:SS: " (10 + 1 + 8 + 2). The rest
// must equal Text exactly, so "Theadende: " matches only a line with nothing after it.
bool HasLine(const TCliResult& Result, const std::string& Text) {
  for (const std::string& line : Result.Lines)
    if (line.size() > 21 && line.substr(21) == Text) return true;
  return false;
}

// Tests are skipped without root and loop devices. The source is an XFS loop volume holding
// vm/disk.img, 200000 bytes of 'd'. The target and state folders lie in a temporary folder.
class CliRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FSource = std::make_unique<TLoopVolume>(TLoopFs::Xfs);
    ASSERT_TRUE(FSource->Ok()) << FSource->Error();
    mkdir(FSource->Path("vm").c_str(), 0755);
    std::ofstream(FSource->Path("vm/disk.img"), std::ios::binary) << std::string(200000, 'd');
    FIni = FFolder.Path() + "/pallaston.ini";
    mkdir((FFolder.Path() + "/target").c_str(), 0755);
    mkdir((FFolder.Path() + "/state").c_str(), 0700);
  }

  // A settings file with one computer at 127.0.0.1 and one job per entry list.
  void WriteSettings(const std::vector<std::vector<std::string>>& Jobs, int StartUp = 0, const std::string& Pass = "") {
    TSettings settings;
    settings.LoadFromFile(FIni);
    auto computer = std::make_unique<TDestination>();
    computer->SetComputername("loopback");
    computer->SetIPAddress("127.0.0.1");
    // Jobs point at the computer by its GUID, read from the new destination object before it is
    // moved into the list.
    TGUID guid = computer->GUID();
    settings.Computerlist().Add(std::move(computer));
    for (size_t i = 0; i < Jobs.size(); ++i) {
      auto job = std::make_unique<TCopyFile>();
      job->SetDescription("job" + std::to_string(i + 1));
      job->SetFilenames(Jobs[i]);
      job->SetDestinationPath(FFolder.Path() + "/target");
      job->SetDestinationGUID(guid);
      settings.CopyFileList().Add(std::move(job));
    }
    settings.Programm().SetTimeOutWOL(3);
    settings.Programm().SetTimeOutStartUp(StartUp);
    // The target is a local folder, which this setting allows.
    settings.Programm().SetAllowLocalTarget(true);
    settings.Programm().SetSnapshotStateDir(FFolder.Path() + "/state");
    settings.Programm().SetWritersDir(FFolder.Path() + "/writers.d");
    settings.Programm().SetIndexDir(FFolder.Path() + "/index");
    settings.EMail().SetSMTPPass(Pass);
    settings.SaveToFile();
  }

  // "pallaston-cli run" on a pseudo terminal, with TERM set to Term (inherited when null): what it wrote
  // there and its wait status.
  void RunOnTerminal(const char* Term, std::string& Out, int& Status) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (Term) setenv("TERM", Term, 1);
      execl(PALLASTON_CLI, PALLASTON_CLI, "--config", FIni.c_str(), "run", static_cast<char*>(nullptr));
      // _exit(127) is used if exec fails, so the child runs none of the test process's exit
      // handling.
      _exit(127);
    }
    char buffer[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      ssize_t n = read(master, buffer, sizeof(buffer));
      // Reading the master fails once the child has ended and the terminal has closed, which ends
      // the loop.
      if (n <= 0) break;  // EIO once the program has ended
      Out.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    waitpid(pid, &Status, 0);
  }

  std::unique_ptr<TLoopVolume> FSource;
  TTempFolder FFolder;
  std::string FIni;
};

TEST_F(CliRunTest, RunInAPipeWritesOnlyFinalLinesInTheLogFormat) {
  WriteSettings({{FSource->Path("vm/disk.img")}});
  TCliResult result = RunCli({"--config", FIni, "run"});
  EXPECT_EQ(result.Status, 0) << result.Out;
  // Each line must be the log prefix "YYYY.MM.DD HH:MM:SS: " followed by any text.
  const std::string format = R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}: .*)";
  ASSERT_FALSE(result.Lines.empty());
  for (const std::string& line : result.Lines) EXPECT_TRUE(TextMatches(line, format)) << line;
  // With no '\r' and no escape character, nothing in the pipe is rewritten in place.
  EXPECT_EQ(result.Out.find('\r'), std::string::npos);
  EXPECT_EQ(result.Out.find('\033'), std::string::npos);
  // A step that starts is written at once ("..."), the line that ends it follows on a line of its own.
  EXPECT_TRUE(HasLine(result, "Waiting for Ping-Response..."));
  EXPECT_TRUE(HasLine(result, "Waiting for Ping-Respons...success (PC is starting)"));
  EXPECT_TRUE(HasLine(result, "Kopierfortschritt: 100 %"));
  // Progress at most every 10 %.
  int lastPercent = -100;
  for (const std::string& line : result.Lines) {
    const size_t at = line.find("Kopierfortschritt: ");
    if (at == std::string::npos) continue;
    // 19 is the length of "Kopierfortschritt: ".
    const int percent = std::atoi(line.c_str() + at + 19);
    if (percent != 100) {
      EXPECT_GE(percent, lastPercent + 10) << line;
    }
    lastPercent = percent;
  }
  EXPECT_TRUE(HasLine(result, "Theadende: Erfolgreich"));
  std::ifstream copy(FFolder.Path() + "/target/disk.img", std::ios::binary);
  // The copy must equal the source byte for byte.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), std::string(200000, 'd'));
}

TEST_F(CliRunTest, OnATerminalLinesAreRewrittenInPlaceBelowAProgressBar) {
  // 8 MiB gives the progress bar time to be drawn.
  std::ofstream(FSource->Path("vm/big.img"), std::ios::binary) << std::string(8 * 1024 * 1024, 'b');
  WriteSettings({{FSource->Path("vm/big.img")}});
  std::string out;
  int status = -1;
  ASSERT_NO_FATAL_FAILURE(RunOnTerminal(nullptr, out, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // "\033[1A" moves the cursor up one line.
  EXPECT_NE(out.find("\033[1A"), std::string::npos) << "a replacing line moves up over the line it replaces";
  EXPECT_NE(out.find("] 100 %"), std::string::npos) << "the bar shows the percentage";
  EXPECT_NE(out.find("big.img"), std::string::npos);
  EXPECT_NE(out.find("Restdauer: "), std::string::npos);
  EXPECT_NE(out.find("Theadende: Erfolgreich"), std::string::npos);
}

TEST_F(CliRunTest, ExitStatusIsZeroOnlyWhenEveryJobSucceeded) {
  struct {
    const char* Name;
    std::vector<std::vector<std::string>> Jobs;
    std::vector<std::string> Args;
    int Status;
  } cases[] = {
      {"one job fails", {{FSource->Path("vm/disk.img")}, {FSource->Path("vm/missing.img")}}, {"run"}, 1},
      {"/a in lower case runs", {{FSource->Path("vm/disk.img")}}, {"/a"}, 0},
      {"no jobs", {}, {"run"}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The file is removed first because WriteSettings loads and adds to it.
    unlink(FIni.c_str());
    WriteSettings(c.Jobs);
    std::vector<std::string> args = {"--config", FIni};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    TCliResult result = RunCli(args);
    EXPECT_EQ(result.Status, c.Status) << result.Out;
  }
  // A settings path that does not exist must not give status 0.
  TCliResult missing = RunCli({"--config", FFolder.Path() + "/none/x.ini", "run"});
  EXPECT_NE(missing.Status, 0);
}

TEST_F(CliRunTest, InterruptStopsTheRunningJobAndStartsNoFurtherJob) {
  // The job waits for its target folder; the interrupt comes during that wait, then the folder appears.
  std::string late = FFolder.Path() + "/target";
  // The target folder is removed, so the job waits for it with TimeOutStartUp 20.
  rmdir(late.c_str());
  WriteSettings({{FSource->Path("vm/disk.img")}, {FSource->Path("vm/disk.img")}}, 20);
  // The interrupt comes only once SIGINT is caught. The folder then appears 300 ms later, so a run
  // that went on would find it and copy, which 510 would see.
  TCliResult result = RunCli({"--config", FIni, "run"}, [&](pid_t Pid) {
    WaitUntilCatching(Pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(Pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    mkdir(late.c_str(), 0755);
  });
  // 128 + SIGINT: the process ends with the status of the interrupting signal.
  EXPECT_EQ(result.Status, 128 + SIGINT) << result.Out;
  // An end line with an empty outcome must be logged for the interrupted job.
  EXPECT_TRUE(HasLine(result, "Theadende: ")) << result.Out;
  EXPECT_TRUE(HasLine(result, "Job \"job2\" wird nicht gestartet, der Lauf wurde abgebrochen")) << result.Out;
  EXPECT_FALSE(HasLine(result, "Theadende: Erfolgreich")) << result.Out;
  struct stat st {};
  EXPECT_NE(stat((late + "/disk.img").c_str(), &st), 0) << "nothing is copied after the interrupt";
  EXPECT_NE(result.Err.find("Job \"job2\" fehlgeschlagen: Abgebrochen, nicht gestartet"), std::string::npos)
      << result.Err;
}

TEST_F(CliRunTest, SecondInterruptEndsAtOnceWithoutAPartialCopy) {
  // Small blocks (the default buffer) over a large file keep the copy going long enough to catch it.
  std::ofstream(FSource->Path("vm/big.img"), std::ios::binary) << std::string(160 * 1024 * 1024, 'b');
  WriteSettings({{FSource->Path("vm/big.img")}});
  std::string target = FFolder.Path() + "/target";
  bool caught = false;
  TCliResult result = RunCli({"--config", FIni, "run"}, [&](pid_t Pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The target is polled every 0.5 ms for a name holding ".pallaston-", the copy's temporary
    // file, and the signals are sent once it shows.
    while (!caught && std::chrono::steady_clock::now() < deadline) {
      if (DIR* dir = opendir(target.c_str())) {
        while (dirent* e = readdir(dir))
          if (std::string(e->d_name).find(".pallaston-") != std::string::npos) caught = true;
        closedir(dir);
      }
      if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Two different signals: two pending SIGINTs would merge into one.
    kill(Pid, SIGINT);
    kill(Pid, SIGTERM);
  });
  ASSERT_TRUE(caught) << "the copy's temporary file never showed up\n" << result.Out;
  // Either signal's status is accepted.
  EXPECT_TRUE(result.Status == 128 + SIGINT || result.Status == 128 + SIGTERM) << result.Status << result.Out;
  EXPECT_NE(result.Err.find("abgebrochen (ein Snapshot"), std::string::npos) << "ended at once\n" << result.Err;
  std::vector<std::string> left;
  if (DIR* dir = opendir(target.c_str())) {
    while (dirent* e = readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") left.push_back(e->d_name);
    closedir(dir);
  }
  EXPECT_TRUE(left.empty()) << "left at the destination: " << (left.empty() ? "" : left.front());
  // The snapshot that the process could not remove goes with the next start of the service that may
  // change things; a listing only lists.
  TCliResult list = RunCli({"--config", FIni, "snapshots", "list"});
  EXPECT_EQ(list.Status, 0) << list.Out << list.Err;
  EXPECT_EQ(list.Err.find("left behind by process"), std::string::npos) << list.Err;
  // Not "delete-all": that would also take the live snapshots of other programs on this machine.
  TCliResult clean = RunCli({"--config", FIni, "snapshots", "delete-oldest", FSource->MountPoint()});
  EXPECT_EQ(clean.Status, 0) << clean.Out << clean.Err;
  EXPECT_NE(clean.Err.find("left behind by process"), std::string::npos) << clean.Err;
}

// The pipe's read end is closed before the spawn, so every write to standard output fails.
// Standard error goes to /dev/null. The run must still end with 0 and make the copy.
TEST_F(CliRunTest, ALogReaderThatGoesAwayDoesNotEndTheRun) {
  WriteSettings({{FSource->Path("vm/disk.img")}});
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string cli = PALLASTON_CLI, config = "--config", run = "run";
  char* argv[] = {cli.data(), config.data(), FIni.data(), run.data(), nullptr};
  pid_t pid = 0;
  close(out[0]);  // like "| head -0": nobody reads
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  int status = 0;
  bool ended = false;
  // waitpid is polled 600 times, 100 ms apart, for at most 60 s.
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "pallaston-cli did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  struct stat st {};
  EXPECT_EQ(stat((FFolder.Path() + "/target/disk.img").c_str(), &st), 0) << "the copy was made";
}

// Each bad command line ends with status 2 and names the problem on standard error.
TEST_F(CliRunTest, WrongCommandLinesEndWithStatus2AndSayWhy) {
  WriteSettings({{FSource->Path("vm/disk.img")}});
  struct {
    std::vector<std::string> Args;
    const char* Said;
  } cases[] = {
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"snapshots"}, "\"snapshots\" needs one of: snapshots delete-all, snapshots delete-oldest, snapshots list"},
      {{"snapshots", "list", "extra"}, "snapshots list takes no arguments"},
      {{"snapshots", "delete-all", "extra"}, "snapshots delete-all takes no arguments"},
      {{"writers", "status", "extra"}, "writers status takes no arguments"},
      {{"run", "extra"}, "run takes no arguments"},
      {{"wake"}, "usage: wake NAME"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"--config", FIni};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    SCOPED_TRACE(args.back());
    TCliResult result = RunCli(args);
    EXPECT_EQ(result.Status, 2);
    EXPECT_NE(result.Err.find(c.Said), std::string::npos) << result.Err;
  }
}

TEST_F(CliRunTest, FailedJobsAreNamedOnStandardError) {
  WriteSettings({{FSource->Path("vm/disk.img")}, {FSource->Path("vm/missing.img")}});
  TCliResult result = RunCli({"--config", FIni, "run"});
  EXPECT_EQ(result.Status, 1) << result.Out;
  // A job that succeeded is not named on standard error.
  EXPECT_EQ(result.Err.find("\"job1\""), std::string::npos) << result.Err;
  EXPECT_NE(result.Err.find("Job \"job2\" fehlgeschlagen; " + FSource->Path("vm/missing.img") + ": Sourcefile not Found"),
            std::string::npos)
      << result.Err;
  // A settings file that is missing still lets config show print the defaults, with status 0 and a
  // notice.
  TCliResult show = RunCli({"--config", FFolder.Path() + "/mistyped.ini", "config", "show"});
  EXPECT_EQ(show.Status, 0);
  EXPECT_NE(show.Err.find("mistyped.ini not found, the defaults are shown"), std::string::npos) << show.Err;

  // A provider name the loader does not know falls back to "auto"; the administrator is told.
  std::string text;
  {
    std::ifstream in(FIni, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // WriteSettings saved "SnapshotProvider=auto". 21 is its length.
  size_t at = text.find("SnapshotProvider=auto");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 21, "SnapshotProvider=zfs");
  std::ofstream(FIni, std::ios::binary | std::ios::trunc) << text;
  TCliResult zfs = RunCli({"--config", FIni, "config", "show"});
  EXPECT_NE(zfs.Err.find("SnapshotProvider=zfs is unknown (auto, btrfs, reflink, libvirt or none); \"auto\" is used"),
            std::string::npos)
      << zfs.Err;
  // The same notice is given by run, not only by config show.
  TCliResult run = RunCli({"--config", FIni, "run"});
  EXPECT_NE(run.Err.find("SnapshotProvider=zfs is unknown"), std::string::npos) << "told on every run too\n" << run.Err;
}

TEST_F(CliRunTest, ConfigShowNeverShowsThePassword) {
  WriteSettings({{FSource->Path("vm/disk.img")}}, 0, "Geheim-123");
  TCliResult result = RunCli({"--config", FIni, "config", "show"});
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(result.Out.find("Geheim-123"), std::string::npos);
  std::ifstream ini(FIni);
  std::string stored;
  // The stored value is the text after the 9 characters of "SMTPPass=". A '\r' left by a CRLF
  // ending is dropped.
  for (std::string line; std::getline(ini, line);)
    if (line.rfind("SMTPPass=", 0) == 0) stored = line.substr(9);
  if (!stored.empty() && stored.back() == '\r') stored.pop_back();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(result.Out.find(stored), std::string::npos) << "not even enciphered";
  // As a comment: the text must load back to the same settings, and a made-up value would not.
  EXPECT_NE(result.Out.find("; SMTPPass: (gesetzt, wird nicht angezeigt)"), std::string::npos);
  // The other settings are shown in the file's own key=value form.
  EXPECT_NE(result.Out.find("Filename0_0=" + FSource->Path("vm/disk.img")), std::string::npos);
  EXPECT_NE(result.Out.find("IP0=127.0.0.1"), std::string::npos);
}

TEST_F(CliRunTest, JsonResultAndMetricsFileAfterTheRun) {
  WriteSettings({{FSource->Path("vm/disk.img")}, {FSource->Path("vm/missing.img")}});
  const std::string metrics = FFolder.Path() + "/pallaston.prom";
  {
    // The metrics path is written straight into the file, since WriteSettings has no parameter for
    // it.
    TIniFile ini(FIni);
    ini.WriteString("Program", "MetricsFile", metrics);
    ini.UpdateFile();
  }
  // "-": the JSON alone on standard output, the log on standard error.
  TCliResult result = RunCli({"--config", FIni, "run", "--json", "-"});
  EXPECT_EQ(result.Status, 1) << result.Err;
  // The JSON must start at the first byte, so nothing else reaches standard output.
  ASSERT_EQ(result.Out.rfind("{\n", 0), 0u) << result.Out;
  EXPECT_NE(result.Err.find("Theadende: Erfolgreich"), std::string::npos) << result.Err;
  EXPECT_NE(result.Out.find("\"exit_status\": 1"), std::string::npos) << result.Out;
  EXPECT_NE(result.Out.find("{\"description\": \"job1\", \"outcome\": 0, \"outcome_text\": \"success\", \"reason\": \"\", "
                            "\"bytes\": 200000, \"files\": 1"),
            std::string::npos)
      << result.Out;
  EXPECT_NE(result.Out.find("{\"description\": \"job2\", \"outcome\": 1"), std::string::npos) << result.Out;
  EXPECT_NE(result.Out.find("missing.img"), std::string::npos) << "the reason names the entry";
  EXPECT_NE(result.Out.find("\"snapshot_provider\": \""), std::string::npos);
  EXPECT_NE(result.Out.find("\"mail\": null"), std::string::npos);
  // "verified" appears only when a read-back was asked for.
  EXPECT_EQ(result.Out.find("\"verified\""), std::string::npos) << "no read-back was asked for";
  // The JSON parses.
  const std::string json = FFolder.Path() + "/result.json";
  WriteFile(json, result.Out);
  // python3's json module must parse the output, or the exit status is not 0.
  EXPECT_EQ(system(("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + json + "'").c_str()), 0);

  const std::string first = ReadFile(metrics);
  EXPECT_NE(first.find("pallaston_job_success{job=\"job1\"} 1\n"), std::string::npos) << first;
  EXPECT_NE(first.find("pallaston_job_success{job=\"job2\"} 0\n"), std::string::npos) << first;
  EXPECT_NE(first.find("pallaston_job_bytes{job=\"job1\"} 200000\n"), std::string::npos) << first;
  EXPECT_NE(first.find("pallaston_run_exit_status 1\n"), std::string::npos) << first;
  const size_t at = first.find("pallaston_job_last_success_timestamp_seconds{job=\"job1\"} ");
  ASSERT_NE(at, std::string::npos) << first;
  // stamp is job1's whole last-success line, compared again after the second run.
  const std::string stamp = first.substr(at, first.find('\n', at) - at);
  // job2 never succeeded, so it has no last-success line.
  EXPECT_EQ(first.find("pallaston_job_last_success_timestamp_seconds{job=\"job2\"}"), std::string::npos);

  // The next run fails job1 as well: its last success time stays. A file path, written atomically; what a
  // killed run left half-written beside the metrics goes.
  unlink(FSource->Path("vm/disk.img").c_str());
  // The forked child ends at once, so gone is the id of a process that no longer runs. The
  // temporary file below is named with it.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string metricsName = metrics.substr(metrics.rfind('/') + 1);
  // The file name follows ".<metrics name>.<pid>.4711.0.tmp" and holds a partial line.
  WriteFile(FFolder.Path() + "/." + metricsName + "." + std::to_string(gone) + ".4711.0.tmp", "pallaston_");
  result = RunCli({"--config", FIni, "run", "--json", json});
  EXPECT_EQ(result.Status, 1);
  EXPECT_NE(ReadFile(json).find("\"outcome\": 1"), std::string::npos);
  const std::string second = ReadFile(metrics);
  EXPECT_NE(second.find("pallaston_job_success{job=\"job1\"} 0\n"), std::string::npos) << second;
  // job1 fails this time, yet its last-success line is unchanged.
  EXPECT_NE(second.find(stamp + "\n"), std::string::npos) << second;
  // No ".tmp" file may remain, including the one written above.
  for (const auto& entry : fs::directory_iterator(FFolder.Path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << "no temporary file left: " << entry.path();
}

// A user who can write a folder on the way to a file that root writes by name puts a link there, to a
// folder only root may write: root must not follow it. Root's own links are followed.
TEST_F(CliRunTest, FilesWrittenByNameAreNotLedAwayByAUsersLink) {
  // Tests are skipped without useradd.
  if (access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs useradd";
  TTestUser user;
  ASSERT_TRUE(user.Ok()) << user.Error();
  WriteSettings({{FSource->Path("vm/disk.img")}});
  const std::string rootOnly = FFolder.Path() + "/root-only";
  const std::string users = FFolder.Path() + "/users";
  mkdir(rootOnly.c_str(), 0700);
  mkdir(users.c_str(), 0755);
  ASSERT_EQ(chown(users.c_str(), user.Uid(), user.Gid()), 0);
  // The user's move, made as the user (the folder handed over open: the test's folder is root's).
  const int usersFd = open(users.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(usersFd, 0);
  const pid_t mover = user.Spawn([&] {
    if (symlinkat(rootOnly.c_str(), usersFd, "out") != 0) _exit(1);
  });
  close(usersFd);
  int moved = -1;
  waitpid(mover, &moved, 0);
  ASSERT_TRUE(WIFEXITED(moved) && WEXITSTATUS(moved) == 0);
  // Root's own link to the same folder must be followed, as 751 and 759 check.
  ASSERT_EQ(symlink(rootOnly.c_str(), (FFolder.Path() + "/roots-link").c_str()), 0);
  {
    TIniFile ini(FIni);
    ini.WriteString("Program", "MetricsFile", FFolder.Path() + "/roots-link/pallaston.prom");
    ini.UpdateFile();
  }

  // The JSON path passes through the user's link. The JSON is not written, yet the run still ends
  // with 0, and the message names the link and its owner's uid.
  TCliResult result = RunCli({"--config", FIni, "run", "--json", users + "/out/r.json"});
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_NE(result.Err.find("the JSON result cannot be written: " + users + "/out: the symbolic link"),
            std::string::npos)
      << result.Err;
  EXPECT_NE(result.Err.find("belongs to user " + std::to_string(user.Uid())), std::string::npos) << result.Err;
  EXPECT_FALSE(fs::exists(rootOnly + "/r.json"));
  EXPECT_NE(ReadFile(rootOnly + "/pallaston.prom").find("pallaston_run_exit_status 0"), std::string::npos);

  // config init through the user's link ends with 1 and creates nothing. Through root's link it
  // creates the file.
  result = RunCli({"config", "init", users + "/out/new.ini"});
  EXPECT_EQ(result.Status, 1);
  EXPECT_NE(result.Err.find("cannot be created: the symbolic link"), std::string::npos) << result.Err;
  EXPECT_FALSE(fs::exists(rootOnly + "/new.ini"));
  result = RunCli({"config", "init", FFolder.Path() + "/roots-link/new.ini"});
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_TRUE(fs::exists(rootOnly + "/new.ini"));
}

// A lock file that others can open (made by hand, or by an older version) would let any user hold the
// lock and so stop every run: the run puts a lock file of its own in its place and goes on.
TEST_F(CliRunTest, ALockFileOthersCanOpenIsReplaced) {
  if (access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs useradd";
  TTestUser user;
  ASSERT_TRUE(user.Ok()) << user.Error();
  WriteSettings({{FSource->Path("vm/disk.img")}});
  // The lock file's name is derived from the settings path.
  const std::string lockFile = TRunLock::LockFilename(FIni);
  WriteFile(lockFile, "");
  chmod(lockFile.c_str(), 0644);
  // The user opens it (the folder above need not be open to the user: handed over open) and holds it.
  const int lockFd = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lockFd, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = user.Spawn([&] {
    prctl(PR_SET_DUMPABLE, 1);  // its own /proc entries stay its own after the change of user
    // Reopening through /proc/self/fd is an open by the user, which the 0644 mode allows. The
    // user's flock is then on an open file of its own.
    const int fd = open(("/proc/self/fd/" + std::to_string(lockFd)).c_str(), O_RDONLY);
    // Once it holds the exclusive lock, the child tells the parent through the pipe and waits in
    // pause.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    pause();
  });
  close(lockFd);
  close(ready[1]);
  char byte = 0;
  // The run starts only after the user holds the lock.
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the user could not take the lock";
  close(ready[0]);
  TSpawnedChild end(holder);

  TCliResult result = RunCli({"--config", FIni, "run"});
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Err.find("another run"), std::string::npos) << result.Err;
  struct stat st {};
  ASSERT_EQ(stat(lockFile.c_str(), &st), 0);
  // After the run, the lock file is root's own with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(CliRunTest, AFailedShutdownRequestOfASuccessfulRunHasAStatusOfItsOwn) {
  WriteSettings({{FSource->Path("vm/disk.img")}});
  {
    TSettings settings;
    settings.LoadFromFile(FIni);
    settings.CopyFileList()[0]->SetShutdownDestination(true);
    // /bin/false always fails, so the shutdown request for the job's destination fails.
    settings.Programm().SetShutdownCommand("/bin/false {machine}");
    settings.SaveToFile();
  }
  TCliResult result = RunCli({"--config", FIni, "run", "--json", FFolder.Path() + "/r.json"});
  // The job succeeded, but the failed shutdown gives status 3, and the JSON marks it failed.
  EXPECT_EQ(result.Status, 3) << result.Err;
  EXPECT_NE(result.Err.find("the shutdown request for loopback failed"), std::string::npos) << result.Err;
  EXPECT_NE(ReadFile(FFolder.Path() + "/r.json").find("\"shutdowns\": [{\"computer\": \"loopback\", \"succeeded\": false"),
            std::string::npos);
}

// A destination that finds no shutdown file does not shut down as planned: a shutdown file that cannot
// be written fails the end of the run like a failed shutdown request, and says why.
TEST_F(CliRunTest, AShutdownFileThatCannotBeWrittenHasTheStatusOfAFailedShutdown) {
  struct TCase {
    const char* Name;
    std::function<void(const std::string& File)> Block;
  };
  // A symbolic link to a missing folder, or a folder, stands where the shutdown file should go.
  const TCase cases[] = {
      {"a link in its place", [&](const std::string& File) { fs::create_symlink(FFolder.Path() + "/elsewhere", File); }},
      {"a folder in its place", [](const std::string& File) { fs::create_directory(File); }},
  };
  WriteSettings({{FSource->Path("vm/disk.img")}});
  std::string target;
  {
    TSettings settings;
    settings.LoadFromFile(FIni);
    settings.CopyFileList()[0]->SetCreateShutdownFile(true);
    target = settings.CopyFileList()[0]->DestinationPath();
    settings.SaveToFile();
  }
  fs::create_directories(target);
  const std::string file = target + "/shutdownfile.txt";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(file);
    c.Block(file);
    TCliResult result = RunCli({"--config", FIni, "run", "--json", FFolder.Path() + "/r.json"});
    EXPECT_EQ(result.Status, 3) << result.Err;
    EXPECT_NE(result.Err.find("the shutdown file for loopback was not written: " + file + ": "), std::string::npos)
        << result.Err;
    EXPECT_NE(ReadFile(FFolder.Path() + "/r.json").find("\"shutdown_files\": [{\"computer\": \"loopback\", \"succeeded\": false"),
              std::string::npos)
        << ReadFile(FFolder.Path() + "/r.json");
    // The link's target is never created, so the link was not followed.
    EXPECT_FALSE(fs::exists(FFolder.Path() + "/elsewhere"));
    fs::remove_all(file);
  }
}

TEST_F(CliRunTest, ARunByAnotherUserThanRootSaysWhyAtOnce) {
  WriteSettings({{FSource->Path("vm/disk.img")}});
  // The folder and the settings file are opened to others so that user 65534 can read them.
  chmod(FFolder.Path().c_str(), 0755);
  chmod(FIni.c_str(), 0644);
  // A copy the other user can reach whatever the folders above the build tree allow.
  const std::string program = FFolder.Path() + "/pallaston-cli";
  fs::copy_file(PALLASTON_CLI, program);
  chmod(program.c_str(), 0755);
  const auto start = std::chrono::steady_clock::now();
  // setpriv runs the copy as uid and gid 65534 with no extra groups.
  TCliResult result = RunCli({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program,
                              "--config", FIni, "run"},
                             nullptr, false);
  EXPECT_EQ(result.Status, 2) << result.Err;
  EXPECT_NE(result.Err.find("run needs root"), std::string::npos) << result.Err;
  // Ending within 20 s shows the check comes before any wait for a ping.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "no wait for a ping first";
  EXPECT_FALSE(fs::exists(FFolder.Path() + "/target/disk.img"));
}

// The read-back that VerifyAfterCopy asks for shows in the log (so in the journal) and in the JSON.
TEST_F(CliRunTest, AReadBackCopyIsLoggedAndMarkedVerifiedInTheJson) {
  WriteSettings({{FSource->Path("vm/disk.img")}});
  {
    TIniFile ini(FIni);
    ini.WriteString("Program", "VerifyAfterCopy", "1");
    ini.UpdateFile();
  }
  const std::string json = FFolder.Path() + "/r.json";
  TCliResult result = RunCli({"--config", FIni, "run", "--json", json});
  EXPECT_EQ(result.Status, 0) << result.Err;
  // The read-back line is indented by four spaces after the log prefix.
  EXPECT_TRUE(HasLine(result, "    " + FFolder.Path() + "/target/disk.img: read back from the destination: ok")) << result.Out;
  const std::string text = ReadFile(json);
  // The history entry for vm/disk.img must carry "verified": true.
  EXPECT_TRUE(TextContains(text, "\"history\": \\[\\{\"entry\": \"[^\"]*vm/disk.img\"[^}]*\"verified\": true")) << text;
}

// A monitor must not read last night's metrics as this night's: a metrics file that cannot be written
// fails the end of the run as a failed mail does, and a failed job keeps its own status.
TEST_F(CliRunTest, AMetricsFileThatCannotBeWrittenFailsTheRunWithStatus3) {
  fs::create_directory(FFolder.Path() + "/a-file-folder");
  WriteFile(FFolder.Path() + "/plain", "x");
  const struct {
    const char* Name;
    std::vector<std::vector<std::string>> Jobs;
    std::string Metrics;
    int Status;
  } cases[] = {
      {"its folder is missing", {{FSource->Path("vm/disk.img")}}, FFolder.Path() + "/none/pallaston.prom", 3},
      {"a file stands for its folder", {{FSource->Path("vm/disk.img")}}, FFolder.Path() + "/plain/pallaston.prom", 3},
      {"a folder has its name", {{FSource->Path("vm/disk.img")}}, FFolder.Path() + "/a-file-folder", 3},
      {"a job failed as well", {{FSource->Path("vm/missing.img")}}, FFolder.Path() + "/none/pallaston.prom", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    unlink(FIni.c_str());
    WriteSettings(c.Jobs);
    {
      TIniFile ini(FIni);
      ini.WriteString("Program", "MetricsFile", c.Metrics);
      ini.UpdateFile();
    }
    const std::string json = FFolder.Path() + "/r.json";
    TCliResult result = RunCli({"--config", FIni, "run", "--json", json});
    EXPECT_EQ(result.Status, c.Status) << result.Err;
    EXPECT_NE(result.Err.find("the metrics file cannot be written: "), std::string::npos) << result.Err;
    // The JSON's exit_status equals the process's status in every case.
    EXPECT_NE(ReadFile(json).find("\"exit_status\": " + std::to_string(c.Status)), std::string::npos) << ReadFile(json);
  }
  // The folder and the plain file that stand in the way are left as they were.
  EXPECT_TRUE(fs::is_directory(FFolder.Path() + "/a-file-folder"));
  EXPECT_EQ(ReadFile(FFolder.Path() + "/plain"), "x");
}

// A failed night costs no kept copy, and the metrics say so: the copies the folder still holds, not 0.
TEST_F(CliRunTest, AfterAFailedNightTheMetricsCountTheCopiesStillKept) {
  // The target is a small tmpfs volume, so too large a copy cannot fit beside the three kept ones.
  TLoopVolume target(TLoopFs::Tmpfs, 4);
  ASSERT_TRUE(target.Ok()) << target.Error();
  WriteSettings({{FSource->Path("vm/disk.img")}});
  const std::string metrics = FFolder.Path() + "/pallaston.prom";
  {
    TSettings settings;
    settings.LoadFromFile(FIni);
    settings.CopyFileList()[0]->SetDestinationPath(target.MountPoint());
    settings.SaveToFile();
    TIniFile ini(FIni);
    ini.WriteString("Program", "KeepLast", "3");
    ini.WriteString("Program", "MetricsFile", metrics);
    ini.UpdateFile();
  }
  for (int night = 1; night <= 3; ++night) {
    // Each night writes 1000000 bytes of a different letter: 'b', then 'c', then 'd'.
    WriteFile(FSource->Path("vm/disk.img"), std::string(1000000, static_cast<char>('a' + night)));
    TCliResult result = RunCli({"--config", FIni, "run"});
    ASSERT_EQ(result.Status, 0) << night << "\n" << result.Out << result.Err;
  }
  EXPECT_NE(ReadFile(metrics).find("pallaston_job_generations_kept{job=\"job1\"} 3\n"), std::string::npos)
      << ReadFile(metrics);
  // Too large to fit beside the kept copies: the night fails, and every copy stays.
  WriteFile(FSource->Path("vm/disk.img"), std::string(2500000, 'z'));
  TCliResult result = RunCli({"--config", FIni, "run", "--json", FFolder.Path() + "/r.json"});
  EXPECT_EQ(result.Status, 1) << result.Out << result.Err;
  EXPECT_NE(result.Out.find("does not fit beside the kept copies"), std::string::npos) << result.Out;
  const std::string text = ReadFile(metrics);
  EXPECT_NE(text.find("pallaston_job_success{job=\"job1\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("pallaston_job_generations_kept{job=\"job1\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(ReadFile(FFolder.Path() + "/r.json").find("\"generations_kept\": 3"), std::string::npos)
      << ReadFile(FFolder.Path() + "/r.json");
}

// The history commands need the settings and root: without them they would show nothing, as if all were
// well. They say why and end with status 2.
TEST_F(CliRunTest, HistoryCommandsWithoutRootOrSettingsSayWhyWithStatus2) {
  if (access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs useradd";
  TTestUser user;
  ASSERT_TRUE(user.Ok()) << user.Error();
  WriteSettings({{FSource->Path("vm/disk.img")}});
  chmod(FFolder.Path().c_str(), 0755);
  // A copy the other user can reach whatever the folders above the build tree allow.
  const std::string program = FFolder.Path() + "/pallaston-cli";
  fs::copy_file(PALLASTON_CLI, program);
  chmod(program.c_str(), 0755);
  fs::create_directory(FFolder.Path() + "/a-folder.ini");
  const std::vector<std::vector<std::string>> commands = {
      {"generations"}, {"verify"}, {"prune", "--dry-run"}, {"restore", "job1", "disk.img", "--to", FFolder.Path() + "/back"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    // The other user gets "need root" and status 2 even when the settings file is readable (0644).
    for (const mode_t mode : {0600, 0644}) {
      chmod(FIni.c_str(), mode);
      std::vector<std::string> args = {program, "--config", FIni};
      args.insert(args.end(), command.begin(), command.end());
      std::string output;
      EXPECT_EQ(user.Run(args, &output), 2) << output;
      EXPECT_NE(output.find("need root"), std::string::npos) << output;
    }
    // A missing settings path, or one that names a folder, gives status 2. The path is named on
    // standard error, and standard output stays empty.
    for (const std::string& settings : {FFolder.Path() + "/none.ini", FFolder.Path() + "/a-folder.ini"}) {
      std::vector<std::string> args = {"--config", settings};
      args.insert(args.end(), command.begin(), command.end());
      TCliResult result = RunCli(args);
      EXPECT_EQ(result.Status, 2) << settings << "\n" << result.Out << result.Err;
      EXPECT_NE(result.Err.find(settings), std::string::npos) << result.Err;
      EXPECT_TRUE(result.Out.empty()) << result.Out;
    }
  }
  // restore never created its target folder.
  EXPECT_FALSE(fs::exists(FFolder.Path() + "/back"));
}

TEST_F(CliRunTest, ATerminalOfTypeDumbGetsNoCursorEscapes) {
  WriteSettings({{FSource->Path("vm/disk.img")}});
  std::string out;
  int status = -1;
  // With TERM=dumb the output holds no escape character at all.
  ASSERT_NO_FATAL_FAILURE(RunOnTerminal("dumb", out, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out.find('\033'), std::string::npos) << out;
  EXPECT_NE(out.find("Theadende: Erfolgreich"), std::string::npos) << out;
}
}  // namespace

namespace {
// Under systemd the journal reads "<N>" at the start of a line as its priority; only the stream that
// JOURNAL_STREAM names is the journal. The JSON's reason and file count come from the same run.
TEST_F(CliRunTest, JournalLinesCarryTheirPriorityAndTheJsonSaysWhy) {
  std::ofstream(FSource->Path("vm/part1.seg"), std::ios::binary) << "one";
  std::ofstream(FSource->Path("vm/part2.seg"), std::ios::binary) << "two";
  // part*.seg matches two files of 3 bytes each, which the JSON counts as 6 bytes and 2 files.
  WriteSettings({{FSource->Path("vm/part*.seg")}, {FSource->Path("vm/missing.img")}});
  {
    // No destination has that much room: the low-space warning, which raises the mail's priority.
    TSettings settings;
    settings.LoadFromFile(FIni);
    // No destination has that much free room, so the low-space warning is logged.
    settings.Programm().SetGWDestination(100000000);
    settings.SaveToFile();
  }
  const std::string out = FFolder.Path() + "/journal.out", err = FFolder.Path() + "/journal.err";
  const std::string json = FFolder.Path() + "/result.json";
  for (const bool errIsJournal : {false, true}) {
    SCOPED_TRACE(errIsJournal ? "standard error is the journal" : "standard output is the journal");
    const std::string journal = errIsJournal ? err : out;
    // Both files are emptied. JOURNAL_STREAM is set to the device:inode of the chosen file, and
    // both streams append to their files.
    const std::string command = ": > '" + out + "'; : > '" + err + "'; JOURNAL_STREAM=$(stat -c %d:%i '" + journal +
                                "') '" PALLASTON_CLI "' --config '" + FIni + "' run --json '" + json + "' >> '" +
                                out + "' 2>> '" + err + "'";
    EXPECT_EQ(WEXITSTATUS(system(command.c_str())), 1);
    const std::string log = ReadFile(out), errors = ReadFile(err);
    if (errIsJournal) {
      // When standard error is the journal, standard output's file gets lines without a priority
      // prefix.
      EXPECT_EQ(log.find("<6>"), std::string::npos) << "a file of its own gets plain lines\n" << log;
      EXPECT_NE(errors.find("<3>pallaston-cli: Job \"job2\" fehlgeschlagen"), std::string::npos) << errors;
      continue;
    }
    EXPECT_EQ(errors.find("<3>"), std::string::npos) << errors;
    std::istringstream lines(log);
    bool named = false, failed = false, notFound = false, lowSpace = false;
    for (std::string line; std::getline(lines, line);) {
      lowSpace = lowSpace || (line.rfind("<4>", 0) == 0 && line.find("bytes free, less than GWDestination (100000000 GB)") !=
                                                               std::string::npos);
      // Every journal line starts with <3> for an error, <4> for a warning or <6> for information.
      ASSERT_TRUE(line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0 || line.rfind("<6>", 0) == 0) << line;
      named = named || (line.rfind("<6>", 0) == 0 && line.find(": Job 2/2: job2") != std::string::npos);
      failed = failed || (line.rfind("<3>", 0) == 0 && line.find("Theadende: Quelldatei nicht gefunden") != std::string::npos);
      notFound = notFound || (line.rfind("<3>", 0) == 0 && line.find("missing.img not found") != std::string::npos);
      if (line.find("Theadende: Erfolgreich") != std::string::npos) {
        EXPECT_EQ(line.rfind("<6>", 0), 0u) << line;
      }
    }
    EXPECT_TRUE(named && failed && notFound && lowSpace) << log;
  }
  const std::string result = ReadFile(json);
  EXPECT_NE(result.find("\"description\": \"job1\", \"outcome\": 0, \"outcome_text\": \"success\", \"reason\": \"\", "
                        "\"bytes\": 6, \"files\": 2"),
            std::string::npos)
      << "a pattern counts its files\n" << result;
  // "\\\\n" in the source is "\\n" in the pattern, which matches the two characters backslash and
  // n. The JSON reason joins two log lines with that escape.
  const std::string reason("\"description\": \"job2\", \"outcome\": 1, \"outcome_text\": \"failed\", \"reason\": "
                          "\"[0-9. :]+: Error: source [^\"]*missing.img not found in the snapshot\\\\n[0-9. :]+: "
                          "Theadende: Quelldatei nicht gefunden\"");
  EXPECT_TRUE(TextContains(result, reason)) << result;
}

// A pattern that matches no file fails its job with the pattern named, in the log, on standard error and
// in the JSON result; the job's other entries are still copied.
TEST_F(CliRunTest, APatternThatMatchesNothingSaysWhichPattern) {
  const std::string pattern = FSource->Path("vm/*.qcow2");
  WriteSettings({{pattern, FSource->Path("vm/disk.img")}});
  const std::string json = FFolder.Path() + "/result.json";
  TCliResult result = RunCli({"--config", FIni, "run", "--json", json});
  EXPECT_EQ(result.Status, 1) << result.Out;
  const std::string error = "    Error: no file matches the pattern " + pattern + " in the snapshot";
  EXPECT_TRUE(HasLine(result, error)) << result.Out;
  EXPECT_TRUE(HasLine(result, "Theadende: Quelldatei nicht gefunden")) << result.Out;
  // No end line with an empty outcome appears, unlike an interrupted run.
  EXPECT_FALSE(HasLine(result, "Theadende: ")) << result.Out;
  EXPECT_NE(result.Err.find("Job \"job1\" fehlgeschlagen; " + pattern + ": No file matches the pattern"),
            std::string::npos)
      << result.Err;
  EXPECT_EQ(result.Err.find("Error while copying"), std::string::npos) << result.Err;
  // The job's other entry is still copied in full.
  EXPECT_EQ(ReadFile(FFolder.Path() + "/target/disk.img"), std::string(200000, 'd'));
  const std::string report = ReadFile(json);
  const std::string reason = "\"reason\": \"[0-9. :]+:     Error: no file matches the pattern " +
                             TextReplaced(pattern, "([.*])", "\\$1") +
                             " in the snapshot\\\\n[0-9. :]+: Copy failed\\\\n[0-9. :]+: Theadende: Quelldatei nicht gefunden\"";
  EXPECT_TRUE(TextContains(report, reason)) << report;
}
}  // namespace
