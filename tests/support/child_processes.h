#pragma once
// The processes that a process has started and not yet reaped (a run's copy process, for example).

#include <sys/types.h>

#include <vector>

std::vector<pid_t> ChildProcessesOf(pid_t Pid);
// The state letter of a process as /proc shows it ('R', 'S', 'T' for stopped, ...); 0 when it is gone.
char ProcessState(pid_t Pid);
