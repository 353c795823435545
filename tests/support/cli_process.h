#pragma once
// Runs the real pallaston-cli as a child process, its standard output read through a pipe and its
// standard error kept in a file, as a cron job or a journal meets them.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct TCliResult {
  int Status = -1;  // exit status, or 128 + the signal that ended the process
  std::string Out;
  std::string Err;
  std::vector<std::string> Lines;  // Out split into lines
};

// AfterStart runs on a thread of its own once the process is up (it gets the process id); the result is
// returned after both the process and AfterStart have ended. The process is killed after TimeOutSeconds.
TCliResult RunCli(const std::vector<std::string>& Args, const std::function<void(pid_t)>& AfterStart = nullptr,
                  int TimeOutSeconds = 120);

// The same, with the process in a UTS namespace of its own whose host name is Host: the run of another
// host on this machine, as it names itself in what it writes to a shared destination.
TCliResult RunCliOnHost(const std::string& Host, const std::vector<std::string>& Args,
                        const std::function<void(pid_t)>& AfterStart = nullptr, int TimeOutSeconds = 120);
