/*
 * Lets a test stop the copy processes it starts at a chosen point and later let them go on. The
 * constructor sets an environment variable that child copy processes inherit. WaitUntilHeld then
 * polls the children of a process until one reports the stopped state and keeps their pids.
 * WaitUntilSignalled watches those pids for a pending signal. Release sends SIGCONT to every kept
 * pid and forgets them, and the destructor also does this.
 */
#include "support/held_copy_process.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_processes.h"

THeldCopyProcess::THeldCopyProcess(int64_t Bytes) {
  // The value is read by copy processes started after this line, so the object must exist before
  // the run begins.
  setenv("PALLASTON_TEST_HOLD_AFTER", std::to_string(Bytes).c_str(), 1);
}

THeldCopyProcess::~THeldCopyProcess() {
  // The variable is removed before the held processes continue, so later copy processes run
  // through without stopping.
  unsetenv("PALLASTON_TEST_HOLD_AFTER");
  Release();
}

bool THeldCopyProcess::WaitUntilHeld(pid_t Parent) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    // 'T' is the letter /proc uses for a stopped process. Every stopped child found in one pass is
    // kept.
    for (pid_t child : ChildProcessesOf(Parent ? Parent : getpid()))
      if (ProcessState(child) == 'T') FHeld.push_back(child);
    if (!FHeld.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void THeldCopyProcess::WaitUntilSignalled(int Signal) {
  // The /proc masks number signals from bit 0, so SIGTERM (15) is bit 1 << 14.
  const uint64_t bit = uint64_t{1} << (Signal - 1);
  auto pending = [&](pid_t Pid) {
    std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if ((line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) &&
          (std::stoull(line.substr(7), nullptr, 16) & bit))
        return true;
    return false;
  };
  // One deadline covers all held processes together, not 60 s each.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (pid_t child : FHeld)
    while (!pending(child) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void THeldCopyProcess::Release() {
  for (pid_t child : FHeld) kill(child, SIGCONT);
  FHeld.clear();
}
