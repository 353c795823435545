#pragma once
// The processes that a process has started and not yet reaped (a run's copy process, for example).

#include <sys/types.h>

#include <vector>

std::vector<pid_t> ChildProcessesOf(pid_t Pid);
