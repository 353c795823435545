/*
 * Runs a program with one pipe as both its output streams and gathers what it writes, measuring
 * everything against a single deadline set at the start. The loop alternates a bounded poll and
 * read of the pipe with a non-blocking waitpid. Once the pipe reports end of file, the loop only
 * sleeps between waits. When the deadline passes, the child is killed and reaped.
 */
#include "support/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

int RunCaptured(const std::vector<std::string>& Args, std::string* Output, int TimeoutMs) {
  // Made before the fork: the child of a process with threads may only make async-signal-safe calls.
  std::vector<char*> Argv;
  for (const auto& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  int Pipe[2];
  // O_CLOEXEC keeps both pipe ends out of the executed program. The copies that dup2 places at 1
  // and 2 lose the flag, so only those stay open in it.
  if (pipe2(Pipe, O_CLOEXEC) != 0) return -1;
  const pid_t Pid = fork();
  if (Pid < 0) {
    close(Pipe[0]);
    close(Pipe[1]);
    return -1;
  }
  if (Pid == 0) {
    const int Null = open("/dev/null", O_RDWR);
    dup2(Null, 0);
    dup2(Pipe[1], 1);
    dup2(Pipe[1], 2);
    execvp(Argv[0], Argv.data());
    // An exec failure ends the child with 127, which reaches the caller as an ordinary exit status
    // rather than -1.
    _exit(127);
  }
  // Closing the parent's write end lets read return 0 once the child and every descendant holding
  // the pipe have closed it.
  close(Pipe[1]);
  std::string Text;
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  bool Open = true;
  int Status = 0;
  for (;;) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
    if (Left.count() <= 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
      close(Pipe[0]);
      return -1;
    }
    if (Open) {
      pollfd P{Pipe[0], POLLIN, 0};
      // The wait is capped at 100 ms, or at what is left near the deadline (40 ms left gives a 40
      // ms poll), so the waitpid check below runs at least that often.
      if (poll(&P, 1, static_cast<int>(std::min<long long>(Left.count(), 100))) > 0) {
        char Buf[4096];
        const ssize_t N = read(Pipe[0], Buf, sizeof Buf);
        if (N > 0) Text.append(Buf, static_cast<size_t>(N));
        else Open = false;
      }
    }
    if (waitpid(Pid, &Status, WNOHANG) == Pid) {
      // What is left in the pipe; a descendant that holds it open is not waited for.
      fcntl(Pipe[0], F_SETFL, O_NONBLOCK);
      char Buf[4096];
      ssize_t N;
      while (Open && (N = read(Pipe[0], Buf, sizeof Buf)) > 0) Text.append(Buf, static_cast<size_t>(N));
      break;
    }
    // With the pipe closed nothing blocks, so the sleep keeps the loop from spinning on waitpid.
    if (!Open) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(Pipe[0]);
  if (Output) *Output = Text;
  // For example, a child ended by SIGTERM (15) gives 143.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

