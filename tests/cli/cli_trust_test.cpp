// pallaston-cli against what it must not trust or allow: settings of another user, a second run of the
// same settings, a computer name that would become an option, a reader of its memory.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/u_cipher.h"
#include "config/u_settings.h"
#include "run/run_lock.h"
#include "support/captured_run.h"
#include "support/files.h"
#include "support/loop_volume.h"
#include "support/test_run.h"
#include "support/test_user.h"

extern char** environ;

namespace {

std::string Cli() { return PALLASTON_CLI; }

bool FileExists(const std::string& Path) { return std::filesystem::exists(Path); }

double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// Starts pallaston-cli in the background with its output thrown away.
pid_t StartCli(const std::vector<std::string>& Args) {
  std::vector<std::string> words = {Cli()};
  words.insert(words.end(), Args.begin(), Args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits until Condition holds, at most Seconds.
bool WaitFor(const std::function<bool()>& Condition, double Seconds) {
  const auto start = std::chrono::steady_clock::now();
  while (SecondsSince(start) < Seconds) {
    if (Condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Condition();
}

class CliTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    FIni = FFolder.Path() + "/pallaston.ini";
  }

  // One computer at 127.0.0.1 whose job waits (up to StartUp seconds) for a target folder that is not
  // there, and asks for the computer's shutdown with ShutdownCommand afterwards.
  void WriteSettings(int StartUp, const std::string& ShutdownCommand = "/bin/true") {
    TSettings settings;
    auto computer = std::make_unique<TDestination>();
    computer->SetComputername("pc1");
    computer->SetIPAddress("127.0.0.1");
    const TGUID guid = computer->GUID();
    settings.Computerlist().Add(std::move(computer));
    auto job = std::make_unique<TCopyFile>();
    job->SetDescription("job");
    job->SetFilenames({FFolder.Path() + "/source.img"});
    job->SetDestinationPath(FFolder.Path() + "/not-there");
    job->SetDestinationGUID(guid);
    job->SetShutdownDestination(true);
    settings.CopyFileList().Add(std::move(job));
    settings.Programm().SetTimeOutWOL(3);
    settings.Programm().SetTimeOutStartUp(StartUp);
    settings.Programm().SetSnapshotStateDir(FFolder.Path() + "/state");
    settings.Programm().SetWritersDir(FFolder.Path() + "/writers.d");
    settings.Programm().SetShutdownCommand(ShutdownCommand);
    settings.SaveToFile(FIni);
  }

  TTempFolder FFolder;
  std::string FIni;
};

// Settings that root must not trust, or cannot find or read, end the run with status 2 before anything
// of it happens.
TEST_F(CliTrust, SettingsThatCannotBeTrustedOrReadEndTheRunWithStatus2) {
  TTestUser user;
  ASSERT_TRUE(user.Ok()) << user.Error();
  const std::string pwned = FFolder.Path() + "/pwned";
  WriteSettings(1, "/usr/bin/touch " + pwned);
  ASSERT_EQ(chown(FIni.c_str(), user.Uid(), user.Gid()), 0);
  std::string out;
  EXPECT_EQ(RunCaptured({Cli(), "--config", FIni, "run"}, &out), 2) << out;
  EXPECT_NE(out.find("wird nicht verwendet: " + FIni + " gehört dem Benutzer " + user.Name()), std::string::npos) << out;
  EXPECT_EQ(out.find("Theadende"), std::string::npos) << "no job ran\n" << out;
  EXPECT_FALSE(FileExists(pwned));
  ASSERT_EQ(chown(FIni.c_str(), 0, 0), 0);

  // The same for the key file, when another user may change it.
  WriteFile(TSettings::KeyFilename(FIni), "phrase\n");
  chmod(TSettings::KeyFilename(FIni).c_str(), 0660);
  EXPECT_EQ(RunCaptured({Cli(), "--config", FIni, "run"}, &out), 2) << out;
  EXPECT_NE(out.find(".key ist für Gruppe oder andere beschreibbar (Modus 0660)"), std::string::npos) << out;
  EXPECT_FALSE(FileExists(pwned));
  unlink(TSettings::KeyFilename(FIni).c_str());

  EXPECT_EQ(RunCaptured({Cli(), "--config", FFolder.Path() + "/missing.ini", "run"}, &out), 2) << out;
  EXPECT_NE(out.find("missing.ini not found"), std::string::npos) << out;
  const std::string folderIni = FFolder.Path() + "/folder.ini";
  mkdir(folderIni.c_str(), 0700);
  EXPECT_EQ(RunCaptured({Cli(), "--config", folderIni, "run"}, &out), 2) << out;
  EXPECT_NE(out.find("kann nicht gelesen werden"), std::string::npos) << out;
}

// Showing the settings changes no file, not even to remove a stored password that cannot be deciphered.
TEST_F(CliTrust, ConfigShowChangesNoFile) {
  WriteFile(FIni, "[EMail]\r\nSMTPServer=mail.example.test\r\nSMTPPass=" + EncipherPassword("x", "another phrase") +
                      "\r\nActive=1\r\n");
  const std::string before = ReadFile(FIni);
  struct stat st {};
  ASSERT_EQ(stat(FIni.c_str(), &st), 0);
  std::string out;
  EXPECT_EQ(RunCaptured({Cli(), "--config", FIni, "config", "show"}, &out), 0) << out;
  EXPECT_NE(out.find("konnte nicht korrekt aus den Einstellungen gelesen werden"), std::string::npos) << out;
  EXPECT_NE(out.find("SMTPServer=mail.example.test"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(FIni), before);
  struct stat after {};
  ASSERT_EQ(stat(FIni.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, st.st_ino) << "the file was replaced";
}

// Two runs of the same settings at once: the second does not start, ends with status 75 and names the
// first one's process; once the first is gone the lock is free again.
TEST_F(CliTrust, ASecondRunOfTheSameSettingsDoesNotStart) {
  WriteSettings(120);
  const pid_t first = StartCli({"--config", FIni, "run"});
  ASSERT_GT(first, 0);
  const std::string lockFile = TRunLock::LockFilename(FIni);
  const bool holding = WaitFor([&] { return ReadFile(lockFile) == std::to_string(first) + "\n"; }, 30);
  for (const std::vector<std::string>& second : {std::vector<std::string>{"run"}, std::vector<std::string>{"/A"}}) {
    if (!holding) break;
    SCOPED_TRACE(second[0]);
    std::vector<std::string> args = {Cli(), "--config", FIni};
    args.insert(args.end(), second.begin(), second.end());
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunCaptured(args, &out, 60000), RunLockedExitStatus) << out;
    EXPECT_LT(SecondsSince(start), 30.0);
    EXPECT_NE(out.find("another run with these settings is going on (process " + std::to_string(first)), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Waiting for Ping"), std::string::npos) << "the second run started anyway\n" << out;
  }
  kill(first, SIGKILL);
  int status = 0;
  waitpid(first, &status, 0);
  ASSERT_TRUE(holding) << "the first run never took the lock: " << ReadFile(lockFile);
  TRunLock lock;
  EXPECT_EQ(lock.TryAcquire(FIni), TRunLock::TState::Acquired) << lock.Error();
}

// The settings on a read-only mount: no lock file can be made beside them, so the lock is taken in the
// state folder (named after the settings file's device and inode) and a second run still does not start.
// With no state folder either, the run refuses to start rather than run unguarded.
TEST_F(CliTrust, OnAReadOnlyMountTheRunLockIsTakenInTheStateFolder) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  WriteSettings(120);
  TLoopVolume volume(TLoopFs::Ext4);
  ASSERT_TRUE(volume.Ok()) << volume.Error();
  const std::string ini = volume.Path("pallaston.ini");
  std::filesystem::copy_file(FIni, ini);
  chmod(ini.c_str(), 0600);
  ASSERT_EQ(RunQuiet({"mount", "-o", "remount,ro", volume.MountPoint()}), 0);
  struct stat st {};
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  const std::string stateLock = FFolder.Path() + "/state/run-" + std::to_string(static_cast<uint64_t>(st.st_dev)) +
                                "-" + std::to_string(static_cast<uint64_t>(st.st_ino)) + ".lock";

  const pid_t first = StartCli({"--config", ini, "run"});
  ASSERT_GT(first, 0);
  const bool holding = WaitFor([&] { return ReadFile(stateLock) == std::to_string(first) + "\n"; }, 30);
  std::string out;
  if (holding) {
    EXPECT_EQ(RunCaptured({Cli(), "--config", ini, "run"}, &out, 60000), RunLockedExitStatus) << out;
    EXPECT_NE(out.find("another run with these settings is going on (process " + std::to_string(first)),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("running without it"), std::string::npos) << out;
  }
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  ASSERT_TRUE(holding) << "the first run never took the lock in the state folder";
  EXPECT_FALSE(std::filesystem::exists(volume.Path("pallaston.ini.lock")));

  std::filesystem::remove_all(FFolder.Path() + "/state");
  std::ofstream(FFolder.Path() + "/state") << "not a folder";
  out.clear();
  EXPECT_EQ(RunCaptured({Cli(), "--config", ini, "run"}, &out, 60000), 1) << out;
  EXPECT_NE(out.find("cannot take the run lock"), std::string::npos) << out;
  EXPECT_NE(out.find("this run does not start"), std::string::npos) << out;
  EXPECT_EQ(out.find("Waiting for Ping"), std::string::npos) << "the run started anyway\n" << out;
}

// A computer name that a program would take for an option is refused where it is entered.
TEST_F(CliTrust, ANameThatWouldBecomeAnOptionIsRefused) {
  const std::string pwned = FFolder.Path() + "/pwned";
  WriteSettings(1, "/usr/bin/ssh {machine} true");
  for (const std::string& name : std::vector<std::string>{"-oProxyCommand=touch " + pwned, "-oProxyCommand=sh", "pc 1"}) {
    SCOPED_TRACE(name);
    std::string out;
    EXPECT_EQ(RunCaptured({Cli(), "--config", FIni, "shutdown", name}, &out), 2) << out;
    EXPECT_NE(out.find("may not start with \"-\""), std::string::npos) << out;
    // Nor can such a name be stored.
    const std::string before = ReadFile(FIni);
    EXPECT_EQ(RunCaptured({Cli(), "--config", FIni, "computer", "add", "--name=" + name}, &out), 2) << out;
    EXPECT_NE(out.find("may not start with \"-\""), std::string::npos) << out;
    EXPECT_EQ(ReadFile(FIni), before);
  }
  EXPECT_FALSE(FileExists(pwned));
}

// The process that holds the deciphered password cannot be read by another process of the same user
// (here: an unprivileged user that runs pallaston-cli), and writes no core file.
TEST_F(CliTrust, TheProcessCannotBeReadByOthersNorDumped) {
  TTestUser user;
  ASSERT_TRUE(user.Ok()) << user.Error();
  // In /tmp, which every user can enter (TMPDIR may be a folder of root's alone), and removed whatever
  // the test's outcome.
  std::string pattern = "/tmp/pallaston-dumpable-" + TestRunMark() + "XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string folder = pattern;
  struct TRemove {
    std::string Path;
    ~TRemove() {
      std::error_code ignored;
      std::filesystem::remove_all(Path, ignored);
    }
  } removeFolder{folder};
  chmod(folder.c_str(), 0755);
  const std::string ini = folder + "/pallaston.ini";
  // A copy of the program that the user can reach: the build tree may lie below a folder that only
  // root can enter (a checkout in a private temporary folder).
  const std::string cli = folder + "/pallaston-cli";
  std::error_code copyError;
  ASSERT_TRUE(std::filesystem::copy_file(Cli(), cli, copyError)) << Cli() << ": " << copyError.message();
  ASSERT_EQ(chmod(cli.c_str(), 0755), 0);
  {
    TSettings settings;
    auto computer = std::make_unique<TDestination>();
    computer->SetComputername("pc1");
    settings.Computerlist().Add(std::move(computer));
    settings.EMail().SetSMTPPass("Geheim-123");
    settings.Programm().SetShutdownCommand("/bin/sleep 4");
    settings.SaveToFile(ini);
  }
  // Everything of the user's: as the user, nothing of it is refused.
  ASSERT_EQ(chown(folder.c_str(), user.Uid(), user.Gid()), 0);
  ASSERT_EQ(chown(ini.c_str(), user.Uid(), user.Gid()), 0);

  const uid_t uid = user.Uid();
  const gid_t gid = user.Gid();
  // The child reports through this pipe why it could not become the user or start the program; a
  // started program closes it unwritten.
  int failure[2];
  ASSERT_EQ(pipe2(failure, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(failure[0]);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    const char* step = "become the test user";
    if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0) {
      step = "start the program";
      execl(cli.c_str(), cli.c_str(), "--config", ini.c_str(), "shutdown", "pc1", static_cast<char*>(nullptr));
    }
    const std::string why = std::string(step) + ": " + std::strerror(errno);
    if (write(failure[1], why.data(), why.size()) < 0) _exit(127);
    _exit(127);
  }
  close(failure[1]);
  std::string why;
  char buffer[256];
  for (ssize_t n; (n = read(failure[0], buffer, sizeof buffer)) != 0;)
    if (n > 0) why.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  close(failure[0]);
  if (!why.empty()) {
    waitpid(pid, nullptr, 0);
    FAIL() << "the child could not " << why << " (" << cli << " as user " << user.Name() << ")";
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  // Running as the user, yet its /proc entries belong to root: the sign of a process that is not dumpable.
  const bool hidden = WaitFor(
      [&] {
        char exe[4096] = {};
        struct stat st {};
        return readlink((proc + "/exe").c_str(), exe, sizeof exe - 1) > 0 && cli == exe &&
               stat((proc + "/status").c_str(), &st) == 0 && st.st_uid == 0;
      },
      10);
  const std::string status = ReadFile(proc + "/status");
  const std::string limits = ReadFile(proc + "/limits");
  std::string out;
  const int read = user.Run({"/bin/cat", proc + "/environ"}, &out);
  int exitStatus = 0;
  waitpid(pid, &exitStatus, 0);
  EXPECT_TRUE(hidden);
  EXPECT_NE(status.find("Uid:\t" + std::to_string(uid)), std::string::npos) << status;
  EXPECT_NE(read, 0) << "another process of the user read its environment: " << out;
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  std::istringstream lines(limits);
  bool noCore = false;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Max core file size", 0) == 0) {
      std::istringstream words(line.substr(18));
      std::string soft, hard;
      words >> soft >> hard;
      noCore = soft == "0" && hard == "0";
    }
  EXPECT_TRUE(noCore) << limits;
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
}

}  // namespace
