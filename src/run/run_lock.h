#pragma once
// One run at a time per settings file. Two runs of the same settings (two cron entries, a timer and a
// person at the window) would snapshot and copy the same files into the same targets, and one could shut
// a destination down while the other still copies. A run holds an exclusive lock (flock) on
// "<settings file>.lock" beside the settings file (beside the file itself when the settings path is a
// symbolic link) from its start to its end; the lock file holds the holder's process id. The kernel drops
// the lock when the holder dies, however it dies; the file stays.
//
// A run never goes on without the guard. With a state folder, the lock is also taken there, in
// "run-<device>-<inode>.lock" named after the settings file, so that it holds where no file can be made
// beside the settings (a read-only folder or mount); a run is refused only when neither can be taken.

#include <sys/types.h>

#include <string>

// The exit status of pallaston-cli when another run holds the lock ("try again later").
constexpr int RunLockedExitStatus = 75;

class TRunLock {
 public:
  enum class TState {
    Unlocked,   // not tried, or released
    Acquired,   // this object holds the lock
    Busy,       // another run holds it; HolderPid() names it
    Failed,     // the lock file could not be opened or locked; Error() says why
  };

  TRunLock() = default;
  ~TRunLock();
  TRunLock(const TRunLock&) = delete;
  TRunLock& operator=(const TRunLock&) = delete;

  static std::string LockFilename(const std::string& SettingsFilename);

  // Takes the lock without waiting: beside the settings file and, when StateFolder is given, in it too.
  // Acquired when at least one was taken and none is held by another run.
  TState TryAcquire(const std::string& SettingsFilename, const std::string& StateFolder = std::string());
  void Release();

  TState State() const { return FState; }
  // The process that holds the lock when State() is Busy; 0 when it could not be told.
  pid_t HolderPid() const { return FHolderPid; }
  const std::string& Filename() const { return FFilename; }
  const std::string& Error() const { return FError; }

 private:
  int FFd = -1;
  int FStateFd = -1;  // the lock in the state folder
  TState FState = TState::Unlocked;
  pid_t FHolderPid = 0;
  std::string FFilename;
  std::string FError;
};
