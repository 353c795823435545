#include "shadowcopy/service/writer_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shadowcopy/service/snapshot_record.h"
#include "shadowcopy/service/watchdog_record.h"
#include "util/child_process.h"
#include "util/process_start.h"

namespace {

int64_t MonotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::string TCommandResult::Describe(const std::vector<std::string>& Argv, int TimeoutSeconds) const {
  std::string program = Argv.empty() ? "(no command)" : Argv[0];
  std::string text;
  if (!Started) text = "cannot start " + program + (Output.empty() ? "" : ": " + Output);
  else if (TimedOut) text = program + " timed out after " + std::to_string(TimeoutSeconds) + " s";
  else if (ExitStatus < 0) text = program + " was killed by a signal";
  else text = program + " ended with exit code " + std::to_string(ExitStatus);
  if (Started && !Output.empty()) {
    std::string out = Output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (!out.empty()) text += ": " + out;
  }
  return text;
}

TCommandResult RunCommand(const std::vector<std::string>& Argv, int TimeoutSeconds) {
  TCommandResult result;
  if (Argv.empty()) {
    result.Output = "no command given";
    return result;
  }
  const TChildCommand command(Argv);
  if (!command.Found()) {
    result.Output = command.Error();
    return result;
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    result.Output = std::strerror(errno);
    return result;
  }
  TSpawnOptions options;
  options.StdOut = out[1];
  options.StdErr = out[1];
  options.NewProcessGroup = true;
  std::string error;
  const pid_t pid = SpawnChild(command, options, error);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    result.Output = error;
    return result;
  }
  result.Started = true;
  int64_t deadline = MonotonicMs() + static_cast<int64_t>(TimeoutSeconds) * 1000;
  bool open = true;
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) {
      result.TimedOut = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (open) {
      struct pollfd p {out[0], POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
      if (n > 0) {
        char buffer[1024];
        ssize_t got = read(out[0], buffer, sizeof(buffer));
        if (got > 0) {
          result.Output.append(buffer, static_cast<size_t>(got));
          if (result.Output.size() > 4096) result.Output.erase(0, result.Output.size() - 4096);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          open = false;
        }
      }
    } else {
      struct timespec pause {0, 20 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) reaped = true;
  }
  // Collect what the command wrote last (its descendants may still hold the pipe: don't wait for them).
  if (open) {
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    char buffer[1024];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof(buffer))) > 0) result.Output.append(buffer, static_cast<size_t>(got));
    if (result.Output.size() > 4096) result.Output.erase(0, result.Output.size() - 4096);
  }
  close(out[0]);
  if (!result.TimedOut) result.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

namespace {

// What the watchdog needs, prepared before it is forked: after fork only async-signal-safe calls are made.
struct TWatchdogPlan {
  const char* FreezeProgram = nullptr;
  char* const* FreezeArgv = nullptr;
  int64_t FreezeTimeoutMs = 0;
  const char* ThawProgram = nullptr;
  char* const* ThawArgv = nullptr;
  int64_t ThawTimeoutMs = 0;
  int64_t LimitMs = 0;
  char* const* Environment = nullptr;
  const char* FailureLine = nullptr;  // for the system log
  size_t FailureLength = 0;
  const char* RecordPath = nullptr;   // the watchdog's record, removed when it ends; nullptr: none
};

volatile sig_atomic_t GStopRequested = 0;

void OnStopRequest(int) { GStopRequested = 1; }

constexpr int WatchdogControlFd = 3;
constexpr int WatchdogOutputFd = 4;
constexpr int8_t ResultTimedOut = -2;

void PauseMs(int64_t Ms) {
  struct timespec pause {static_cast<time_t>(Ms / 1000), static_cast<long>((Ms % 1000) * 1000000)};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Starts a command in a process group of its own, its output to OutputFd (or nowhere).
pid_t StartInGroup(const char* Program, char* const* Argv, char* const* Environment, int OutputFd) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) dup2(devnull, 0);
    int out = OutputFd >= 0 ? OutputFd : devnull;
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
      for (int fd = 3; fd < 65536; ++fd) close(fd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGHUP, SIG_DFL);
    execve(Program, Argv, Environment);
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // also here: no window in which the group does not exist yet
  return pid;
}

// Kills every process of the group and waits (bounded by Ms) until none is left; the watchdog is the
// subreaper of its commands, so it reaps the group's orphans itself.
void EndGroup(pid_t Group, int64_t Ms) {
  int64_t deadline = MonotonicMs() + Ms;
  while (true) {
    kill(-Group, SIGKILL);
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
    if (kill(-Group, 0) != 0 && errno == ESRCH) return;
    if (MonotonicMs() >= deadline) return;
    PauseMs(20);
  }
}

// Runs a command to its end within Ms; answers its exit code, -1 when killed, ResultTimedOut.
int RunInGroup(const char* Program, char* const* Argv, char* const* Environment, int64_t Ms) {
  pid_t pid = StartInGroup(Program, Argv, Environment, -1);
  if (pid < 0) return 127;
  int64_t deadline = MonotonicMs() + Ms;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (MonotonicMs() >= deadline) {
      EndGroup(pid, 60000);
      return ResultTimedOut;
    }
    PauseMs(20);
  }
}

void SendResult(int Control, int Code) {
  char message[2] = {'R', static_cast<char>(static_cast<int8_t>(Code < -2 ? -1 : (Code > 127 ? 127 : Code)))};
  ssize_t ignored = send(Control, message, sizeof(message), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

void ReportToSystemLog(const TWatchdogPlan& Plan) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const char path[] = "/dev/log";
  for (size_t i = 0; i < sizeof(path); ++i) address.sun_path[i] = path[i];
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0) {
    ssize_t ignored = send(fd, Plan.FailureLine, Plan.FailureLength, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }
  close(fd);
}

[[noreturn]] void Leave(const TWatchdogPlan& Plan, int Code) {
  if (Plan.RecordPath) unlink(Plan.RecordPath);
  _exit(Code);
}

[[noreturn]] void WatchdogMain(const TWatchdogPlan& Plan) {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  const int64_t start = MonotonicMs();
  pid_t freeze = 0;  // the freeze command while it runs
  pid_t group = 0;   // its process group, which may outlive it
  bool freezeStarted = false;
  bool freezeCompleted = false;  // the freeze command ended by itself with success
  int64_t freezeStart = 0;
  bool open = true;
  while (true) {
    if (GStopRequested) break;
    int64_t now = MonotonicMs();
    if (now - start >= Plan.LimitMs) break;  // frozen for too long: thaw whatever the owner does
    int64_t wait = Plan.LimitMs - (now - start);
    if (freeze > 0 && wait > 20) wait = 20;
    if (open) {
      struct pollfd p {WatchdogControlFd, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(wait));
      if (n > 0) {
        char c = 0;
        ssize_t got = read(WatchdogControlFd, &c, 1);
        if (got == 1 && c == 'T' && freeze == 0) Leave(Plan, 0);  // thawed by its owner
        if (got == 1 && c == 'F' && !freezeStarted) {
          freezeStarted = true;
          freezeStart = MonotonicMs();
          freeze = StartInGroup(Plan.FreezeProgram, Plan.FreezeArgv, Plan.Environment, WatchdogOutputFd);
          group = freeze;
          close(WatchdogOutputFd);  // the owner's read end sees end-of-file with the command's
          if (freeze < 0) {
            group = 0;
            freeze = 0;
            SendResult(WatchdogControlFd, 127);
          }
        }
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) open = false;
      }
      if (!open) break;  // the owner died (or let go without a thaw): thaw now
    } else {
      PauseMs(wait);
    }
    if (freeze > 0) {
      int status = 0;
      if (waitpid(freeze, &status, WNOHANG) == freeze) {
        // What it left running in its group may hold the freeze on purpose: ended only before a thaw.
        SendResult(WatchdogControlFd, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        freezeCompleted = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        freeze = 0;
      } else if (MonotonicMs() - freezeStart >= Plan.FreezeTimeoutMs) {
        EndGroup(freeze, 60000);
        SendResult(WatchdogControlFd, ResultTimedOut);
        freeze = 0;
      }
    }
  }
  // Nothing of the freeze may run on once the thaw begins, or it lands afterwards and stays.
  if (group > 0) EndGroup(group, Plan.FreezeTimeoutMs + 60000);
  if (!freezeStarted) Leave(Plan, 0);  // nothing was frozen
  close(WatchdogControlFd);
  const int64_t thawDeadline = MonotonicMs() + Plan.ThawTimeoutMs;
  while (true) {
    int64_t left = thawDeadline - MonotonicMs();
    if (RunInGroup(Plan.ThawProgram, Plan.ThawArgv, Plan.Environment, left > 1000 ? left : 1000) == 0) Leave(Plan, 0);
    // Retries would thaw whatever a later run froze meanwhile: only a writer known frozen is worth them.
    if (!freezeCompleted || GStopRequested) break;
    if (thawDeadline - MonotonicMs() < 1000) break;
    PauseMs(1000);
  }
  if (freezeCompleted) ReportToSystemLog(Plan);
  Leave(Plan, 1);
}

std::vector<char*> ArgumentVector(const std::vector<std::string>& Argv) {
  std::vector<char*> args;
  for (const std::string& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace

TFreezeWatchdog::~TFreezeWatchdog() {
  // Never told that the thaw happened: closing our end makes the watchdog thaw now.
  if (FControl >= 0) close(FControl);
  if (FOutput >= 0) close(FOutput);
}

bool TFreezeWatchdog::Arm(const std::string& Name, const std::vector<std::string>& FreezeCommand,
                          int FreezeTimeoutSeconds, const std::vector<std::string>& ThawCommand, int LimitSeconds,
                          int ThawTimeoutSeconds, std::string& Error, const std::string& StateFolder) {
  Disarm();
  if (FreezeCommand.empty() || ThawCommand.empty()) {
    Error = "no freeze or no thaw command";
    return false;
  }
  const TChildCommand freeze(FreezeCommand);
  const TChildCommand thaw(ThawCommand);
  const std::string freezeProgram = freeze.Program();
  const std::string thawProgram = thaw.Program();
  if (!thaw.Found() || access(thawProgram.c_str(), X_OK) != 0) {
    Error = "cannot start " + ThawCommand[0] + ": " + (!thaw.Found() ? thaw.Error() : std::strerror(errno));
    return false;
  }
  std::vector<char*> freezeArgs = ArgumentVector(FreezeCommand);
  std::vector<char*> thawArgs = ArgumentVector(ThawCommand);
  std::string failure = "<11>pallaston: writer \"" + Name + "\": the watchdog's thaw (" + ThawCommand[0] +
                        ") failed until its limit of " + std::to_string(ThawTimeoutSeconds) + " s";
  TWatchdogPlan plan;
  plan.FreezeProgram = freezeProgram.c_str();
  plan.FreezeArgv = freezeArgs.data();
  plan.FreezeTimeoutMs = static_cast<int64_t>(FreezeTimeoutSeconds) * 1000;
  plan.ThawProgram = thawProgram.c_str();
  plan.ThawArgv = thawArgs.data();
  plan.ThawTimeoutMs = static_cast<int64_t>(ThawTimeoutSeconds > 0 ? ThawTimeoutSeconds : 60) * 1000;
  plan.LimitMs = static_cast<int64_t>(LimitSeconds) * 1000;
  plan.Environment = thaw.Envp();
  plan.FailureLine = failure.c_str();
  plan.FailureLength = failure.size();
  const std::string recordName = NewWatchdogRecordName();
  const std::string recordPath = StateFolder.empty() ? std::string() : StateFolder + "/" + recordName;
  if (!recordPath.empty()) plan.RecordPath = recordPath.c_str();
  // A socket pair rather than a pipe: telling a watchdog that has already ended must not raise SIGPIPE.
  int fds[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    Error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    Error = std::string("pipe: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  pid_t child = fork();
  if (child < 0) {
    Error = std::string("fork: ") + std::strerror(errno);
    for (int fd : {fds[0], fds[1], out[0], out[1]}) close(fd);
    return false;
  }
  if (child == 0) {
    // First child: a new session, then the watchdog as its child, so that init adopts the watchdog and
    // no signal to our process group reaches it.
    setsid();
    pid_t watchdog = fork();
    if (watchdog != 0) {
      // Its pid comes first on the control socket: the owner records it.
      int32_t pid = static_cast<int32_t>(watchdog);
      ssize_t ignored = send(fds[0], &pid, sizeof(pid), MSG_NOSIGNAL);
      (void)ignored;
      _exit(0);
    }
    int control = fcntl(fds[0], F_DUPFD, 10);
    int output = fcntl(out[1], F_DUPFD, 10);
    // Keep only our two ends: any other inherited descriptor (another watchdog's control end above all)
    // would keep some socket from reporting our death.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    dup2(control, WatchdogControlFd);
    dup2(output, WatchdogOutputFd);
    if (syscall(SYS_close_range, 5U, ~0U, 0U) != 0)
      for (int fd = 5; fd < 65536; ++fd) close(fd);
    // A stop request (SIGTERM: a later run, or the service manager) is handled, never fatal: the watchdog
    // still ends the freeze and thaws. Set before the mask opens, so none can come in between.
    struct sigaction stop {};
    stop.sa_handler = OnStopRequest;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    WatchdogMain(plan);
  }
  close(fds[0]);
  close(out[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int32_t watchdog = 0;
  if (recv(fds[1], &watchdog, sizeof(watchdog), MSG_DONTWAIT) != sizeof(watchdog) || watchdog <= 1) {
    Error = "the watchdog did not start";
    close(fds[1]);
    close(out[0]);
    return false;
  }
  if (!recordPath.empty()) {
    TWatchdogRecord record;
    record.Writer = Name;
    record.Pid = static_cast<pid_t>(watchdog);
    record.StartTime = ProcessStartTime(record.Pid);
    record.OwnerPid = getpid();
    record.OwnerStartTime = ProcessStartTime(record.OwnerPid);
    record.PidNamespace = OwnPidNamespace();
    record.BootId = CurrentBootId();
    const std::string error = SaveWatchdogRecord(StateFolder, recordName, record);
    if (!error.empty()) {
      // A watchdog that a later run cannot find must not be trusted with a freeze: it ends unused.
      Error = "cannot record the watchdog in \"" + StateFolder + "\": " + error;
      close(fds[1]);
      close(out[0]);
      return false;
    }
  }
  FRecordPath = recordPath;
  FControl = fds[1];
  FOutput = out[0];
  FFreezeCommand = FreezeCommand;
  FFreezeTimeoutSeconds = FreezeTimeoutSeconds;
  return true;
}

TCommandResult TFreezeWatchdog::Freeze() {
  TCommandResult result;
  if (FControl < 0) {
    result.Output = "the watchdog is not running";
    return result;
  }
  const TChildCommand freeze(FFreezeCommand);
  if (!freeze.Found() || access(freeze.Program().c_str(), X_OK) != 0) {
    result.Output = !freeze.Found() ? freeze.Error() : std::strerror(errno);
    return result;
  }
  char c = 'F';
  if (send(FControl, &c, 1, MSG_NOSIGNAL) != 1) {
    result.Output = std::string("the watchdog is gone: ") + std::strerror(errno);
    return result;
  }
  result.Started = true;
  // The watchdog ends the command at its time limit and answers then; a little more for it to do so.
  int64_t deadline = MonotonicMs() + static_cast<int64_t>(FFreezeTimeoutSeconds) * 1000 + 10000;
  bool outputOpen = FOutput >= 0;
  while (true) {
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) {
      result.TimedOut = true;
      break;
    }
    struct pollfd p[2] = {{FControl, POLLIN, 0}, {outputOpen ? FOutput : -1, POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(left < 1000 ? left : 1000));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (outputOpen && (p[1].revents & (POLLIN | POLLHUP))) {
      char buffer[1024];
      ssize_t got = read(FOutput, buffer, sizeof(buffer));
      if (got > 0) {
        result.Output.append(buffer, static_cast<size_t>(got));
        if (result.Output.size() > 4096) result.Output.erase(0, result.Output.size() - 4096);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        outputOpen = false;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      char answer[2];
      ssize_t got = recv(FControl, answer, sizeof(answer), MSG_WAITALL);
      if (got != 2 || answer[0] != 'R') {
        result.Output = "the watchdog ended unexpectedly";
        result.ExitStatus = -1;
        return result;
      }
      int code = static_cast<int8_t>(answer[1]);
      if (code == ResultTimedOut) result.TimedOut = true;
      else result.ExitStatus = code;
      break;
    }
  }
  // What the command wrote last (its output ends with it: the watchdog holds no copy any more).
  if (outputOpen) {
    fcntl(FOutput, F_SETFL, O_NONBLOCK);
    char buffer[1024];
    ssize_t got;
    while ((got = read(FOutput, buffer, sizeof(buffer))) > 0) result.Output.append(buffer, static_cast<size_t>(got));
    if (result.Output.size() > 4096) result.Output.erase(0, result.Output.size() - 4096);
  }
  return result;
}

void TFreezeWatchdog::Disarm() {
  if (FOutput >= 0) close(FOutput);
  FOutput = -1;
  if (FControl < 0) return;
  char c = 'T';
  ssize_t ignored = send(FControl, &c, 1, MSG_NOSIGNAL);
  (void)ignored;
  close(FControl);
  FControl = -1;
  if (!FRecordPath.empty()) unlink(FRecordPath.c_str());
  FRecordPath.clear();
}
