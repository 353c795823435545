#pragma once
// A process of its own that takes the checksum lock of a target folder and holds it until it is told to
// let go, or is killed while it holds it (as a run killed in the middle of a change of the checksum file).

#include <sys/types.h>

#include <string>

#include "util/file_descriptor.h"

class TChecksumLockHolder {
 public:
  // Forks the holder and waits (bounded) until it holds the lock of the folder at FolderPath.
  explicit TChecksumLockHolder(const std::string& FolderPath);
  ~TChecksumLockHolder() { Kill(); }
  TChecksumLockHolder(const TChecksumLockHolder&) = delete;
  TChecksumLockHolder& operator=(const TChecksumLockHolder&) = delete;

  bool Ok() const { return FOk; }
  pid_t Pid() const { return FPid; }
  // Lets the lock go and ends; true once it has (bounded).
  bool Release();
  // SIGKILL while it holds the lock; the lock file stays.
  void Kill();

 private:
  int Reap();
  pid_t FPid = -1;
  bool FOk = false;
  TFileDescriptor FHeld, FOrders;
};
