/*
 * Spawns pallaston-cli, optionally behind a prefix command. It reads standard output through a
 * pipe until end of file or the deadline, and collects standard error from an unlinked temporary
 * file after the process has been reaped. An optional callback gets the pid on a helper thread,
 * which is joined before the status is filled in. RunCliOnHost differs from RunCli only in adding
 * an unshare prefix.
 */
#include "support/cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

extern char** environ;

#ifndef PALLASTON_CLI
#define PALLASTON_CLI "pallaston-cli"
#endif

namespace {
TCliResult RunProgram(const std::vector<std::string>& Prefix, const std::vector<std::string>& Args,
                      const std::function<void(pid_t)>& AfterStart, int TimeOutSeconds) {
  TCliResult result;
  std::vector<std::string> argv = Prefix;
  argv.push_back(PALLASTON_CLI);
  argv.insert(argv.end(), Args.begin(), Args.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  // Sending standard error to a file, not to a second pipe, means a child that writes much there
  // never blocks while only standard output is being read.
  char errPath[] = "/tmp/pallaston-cli-stderr-XXXXXX";
  int errFd = mkostemp(errPath, O_CLOEXEC);
  if (errFd < 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  // Once unlinked, the file lives only through errFd and disappears when it is closed.
  unlink(errPath);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid = 0;
  // posix_spawn takes args[0] as a path without searching PATH, so with no prefix the default name
  // is relative to the working directory.
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed so that read returns 0 when the process ends.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    close(errFd);
    return result;
  }
  std::thread helper;
  if (AfterStart) helper = std::thread([&] { AfterStart(pid); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TimeOutSeconds);
  char buffer[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // The 200 ms poll keeps the deadline check running while the process is silent.
    if (poll(&p, 1, 200) > 0) {
      ssize_t n = read(out[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      result.Out.append(buffer, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      result.Err += "pallaston-cli did not end and was killed\n";
      break;
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (helper.joinable()) helper.join();
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child's writes moved the shared file offset to the end, so pread from offset 0 is used to
  // read the whole file regardless of that position.
  for (off_t at = 0;;) {
    ssize_t n = pread(errFd, buffer, sizeof(buffer), at);
    if (n <= 0) break;
    result.Err.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  close(errFd);
  std::istringstream lines(result.Out);
  // A last line without a newline still becomes an entry.
  for (std::string line; std::getline(lines, line);) result.Lines.push_back(line);
  return result;
}
}  // namespace

TCliResult RunCli(const std::vector<std::string>& Args, const std::function<void(pid_t)>& AfterStart,
                  int TimeOutSeconds) {
  return RunProgram({}, Args, AfterStart, TimeOutSeconds);
}

// In the script, $0 is Host and "$@" is the CLI with its arguments. exec makes the CLI the spawned
// process itself, so the pid and status seen are the CLI's.
TCliResult RunCliOnHost(const std::string& Host, const std::vector<std::string>& Args,
                        const std::function<void(pid_t)>& AfterStart, int TimeOutSeconds) {
  // The name is set inside the new namespace only; the machine's own stays as it is.
  return RunProgram({"/usr/bin/unshare", "--uts", "--", "/bin/sh", "-c",
                     "printf '%s\\n' \"$0\" > /proc/sys/kernel/hostname && exec \"$@\"", Host},
                    Args, AfterStart, TimeOutSeconds);
}
