#include "shadowcopy/service/writer_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/child_process.h"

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

TFreezeWatchdog::~TFreezeWatchdog() {
  // Never told that the thaw happened: closing our end makes the watchdog thaw now.
  if (FPipe >= 0) close(FPipe);
}

bool TFreezeWatchdog::Arm(const std::vector<std::string>& ThawCommand, int LimitSeconds, int ThawTimeoutSeconds,
                          std::string& Error) {
  Disarm();
  if (ThawCommand.empty()) {
    Error = "no thaw command";
    return false;
  }
  // Everything the watchdog needs is prepared here: after fork only async-signal-safe calls are made.
  const TChildCommand command(ThawCommand);
  if (!command.Found()) {
    Error = "cannot start " + ThawCommand[0] + ": " + command.Error();
    return false;
  }
  // A socket pair rather than a pipe: telling a watchdog that has already ended must not raise SIGPIPE.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    Error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  pid_t child = fork();
  if (child < 0) {
    Error = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (child == 0) {
    // First child: a new session, then the watchdog as its child, so that init adopts the watchdog and
    // no signal to our process group reaches it.
    setsid();
    pid_t watchdog = fork();
    if (watchdog != 0) _exit(0);
    int readEnd = fcntl(fds[0], F_DUPFD, 10);
    // Keep only the read end: any other inherited descriptor (another watchdog's write end above all)
    // would keep some pipe from reporting our death.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    if (readEnd != 3) {
      dup2(readEnd, 3);
      readEnd = 3;
    }
    if (syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
      for (int fd = 4; fd < 65536; ++fd) close(fd);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_DFL);
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int64_t limitMs = static_cast<int64_t>(LimitSeconds) * 1000;
    while (true) {
      struct timespec now {};
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (elapsed >= limitMs) break;
      struct pollfd p {readEnd, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(limitMs - elapsed));
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) break;  // time limit
      char c = 0;
      ssize_t got = read(readEnd, &c, 1);
      if (got == 1 && c == 'T') _exit(0);  // thawed by its owner
      if (got == 0) break;                  // owner died without thawing
      if (got < 0 && errno != EINTR) break;
    }
    close(readEnd);
    // The thaw itself gets its own time limit: the alarm survives exec and ends the command.
    alarm(static_cast<unsigned>(ThawTimeoutSeconds > 0 ? ThawTimeoutSeconds : 60));
    command.Exec();
    _exit(127);
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  FPipe = fds[1];
  return true;
}

void TFreezeWatchdog::Disarm() {
  if (FPipe < 0) return;
  char c = 'T';
  ssize_t ignored = send(FPipe, &c, 1, MSG_NOSIGNAL);
  (void)ignored;
  close(FPipe);
  FPipe = -1;
}
