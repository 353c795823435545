#pragma once
// A pid is a number of one PID namespace: a process in a container has another pid there than on the
// host, and a pid recorded in one namespace names an unrelated process (or none) in another. Records that
// outlive their writer therefore say which namespace their pids belong to.

#include <sys/types.h>

#include <cstdint>
#include <string>

struct TPidNamespace {
  uint64_t Device = 0;  // of /proc/<pid>/ns/pid
  uint64_t Inode = 0;
  bool Known() const { return Inode != 0; }
  bool operator==(const TPidNamespace&) const = default;
};

// The PID namespace of this process; unknown when /proc/self/ns/pid cannot be read.
TPidNamespace OwnPidNamespace();

// "<device>:<inode>"; empty for an unknown namespace. Reading answers false for anything else.
std::string PidNamespaceToText(const TPidNamespace& Namespace);
bool PidNamespaceFromText(const std::string& Text, TPidNamespace& Namespace);

// The pid that the process with LocalPid here has in its own namespace; 0 when it cannot be read.
pid_t PidInOwnNamespace(pid_t LocalPid);

enum class TProcessPresence {
  Alive,   // the same process still runs
  Gone,    // it is surely gone
  Unseen,  // its namespace cannot be seen from here (we run in a container, it on the host or in a sibling)
};

// Judges process Pid of Namespace that started at StartTime (clock ticks since boot) in boot BootId (empty:
// not known). An unknown Namespace is taken as our own, as records were judged before they named it. A
// namespace of which no process can be seen is gone when we run in the initial namespace (which sees
// every process), else unseen. LocalPid, when given, receives the process's pid here when it is alive.
TProcessPresence FindProcess(pid_t Pid, uint64_t StartTime, const std::string& BootId, const TPidNamespace& Namespace,
                             pid_t* LocalPid = nullptr);
