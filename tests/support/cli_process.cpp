#include "support/cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

TCliProcessResult RunCliProcess(const std::vector<std::string>& Args, int TimeoutSeconds,
                                const std::function<void(pid_t)>& WhileRunning) {
  TCliProcessResult result;
#ifdef PALLASTON_CLI
  std::vector<std::string> argv = {PALLASTON_CLI};
  argv.insert(argv.end(), Args.begin(), Args.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return result;
  }
  std::thread helper;
  if (WhileRunning) helper = std::thread([&] { WhileRunning(pid); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSeconds);
  bool outOpen = true, errOpen = true;
  char buffer[4096];
  while (outOpen || errOpen) {
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (poll(p, 2, 200) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = read(p[i].fd, buffer, sizeof(buffer));
        if (n <= 0) (i == 0 ? outOpen : errOpen) = false;
        else (i == 0 ? result.Out : result.Err).append(buffer, static_cast<size_t>(n));
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      result.Err += "\n[killed by the test after " + std::to_string(TimeoutSeconds) + " s]";
      break;
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (helper.joinable()) helper.join();
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#else
  (void)Args;
  (void)TimeoutSeconds;
  (void)WhileRunning;
#endif
  return result;
}
