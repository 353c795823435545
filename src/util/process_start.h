#pragma once
// Tells a living process from one that is gone even when its pid has been given to another since.

#include <sys/types.h>

#include <cstdint>
#include <string>

// The start time of a process in clock ticks since boot (field 22 of /proc/PID/stat); 0 when it is gone.
uint64_t ProcessStartTime(pid_t Pid);

// Whether the process Pid that started at Start (as ProcessStartTime told) still runs on this machine, in
// this pid namespace; one that has ended and only waits to be reaped (a zombie) does not.
bool ProcessRuns(pid_t Pid, uint64_t Start);

// The id of the running boot (/proc/sys/kernel/random/boot_id); empty when it cannot be read.
std::string CurrentBootId();
