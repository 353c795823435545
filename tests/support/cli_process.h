#pragma once
// pallaston-cli as a test starts it: a real process whose standard output and error are collected, with a
// helper thread that may act on it while it runs (signal it, watch what it does), killed after a bound.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct TCliProcessResult {
  int Status = -1;  // exit code, or 128 + signal
  std::string Out;
  std::string Err;
};

TCliProcessResult RunCliProcess(const std::vector<std::string>& Args, int TimeoutSeconds,
                                const std::function<void(pid_t)>& WhileRunning = nullptr);
