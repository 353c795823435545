#pragma once
// The record of a living freeze watchdog, kept in the state folder: a later run must finish the watchdog
// of an owner that died before it freezes the same writer, or that watchdog's thaw lands in the middle
// of the new freeze.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/pid_namespace.h"

struct TWatchdogRecord {
  std::string Writer;           // the writer's name, as the watchdog was armed with it
  pid_t Pid = 0;                // the watchdog
  uint64_t StartTime = 0;       // its start time in clock ticks since boot
  pid_t OwnerPid = 0;           // the process that armed it
  uint64_t OwnerStartTime = 0;
  TPidNamespace PidNamespace;   // where both pids count (the watchdog is its owner's child); unknown in old records
  std::string BootId;
};

// "<random>.watchdog": a name for a new watchdog's record.
std::string NewWatchdogRecordName();

// Writes Record as Name into Folder (which TSnapshotStore::Open has checked); empty on success, else why.
std::string SaveWatchdogRecord(const std::string& Folder, const std::string& Name, const TWatchdogRecord& Record);

// Before Writer is frozen: ends every watchdog of Writer whose owner is gone (one whose owner runs in a PID
// namespace that cannot be seen from here is left alone). It is asked to stop (it then finishes the thaw it
// is running, but tries no more) and waited for within BoundMs; one that is still there then is killed with
// every process of its session. Records of gone watchdogs are removed. Answers one line per watchdog that
// had to be ended.
std::vector<std::string> FinishDeadWatchdogs(const std::string& Folder, const std::string& Writer, int64_t BoundMs);
