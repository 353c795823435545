#pragma once
// Running a writer's freeze and thaw commands, and the watchdog that thaws a frozen writer even when this
// process dies before it could thaw it itself.

#include <sys/types.h>

#include <string>
#include <vector>

struct TCommandResult {
  bool Started = false;
  bool TimedOut = false;
  int ExitStatus = -1;       // the exit code, or -1 when killed by a signal
  std::string Output;        // standard output and error, cut to the last 4 KiB
  bool Success() const { return Started && !TimedOut && ExitStatus == 0; }
  // "exit code 3: <output>", "timed out after 5 s", "cannot start /x: No such file or directory"
  std::string Describe(const std::vector<std::string>& Argv, int TimeoutSeconds) const;
};

// Runs Argv (no shell; the program is looked up in PATH when it holds no "/") in a process group of its
// own and waits at most TimeoutSeconds; on timeout the whole group is killed.
TCommandResult RunCommand(const std::vector<std::string>& Argv, int TimeoutSeconds);

// A process, detached from this one (own session, survives SIGKILL of this process), that runs the thaw
// command when the time limit has passed or this process has died, unless Disarm() tells it first that
// the thaw has happened.
class TFreezeWatchdog {
 public:
  TFreezeWatchdog() = default;
  ~TFreezeWatchdog();  // an armed watchdog is not disarmed: it thaws at once
  TFreezeWatchdog(const TFreezeWatchdog&) = delete;
  TFreezeWatchdog& operator=(const TFreezeWatchdog&) = delete;

  // Starts the watchdog; false with a reason when it could not be started.
  bool Arm(const std::vector<std::string>& ThawCommand, int LimitSeconds, int ThawTimeoutSeconds, std::string& Error);
  // Tells the watchdog that the thaw has happened; it ends without running anything.
  void Disarm();
  bool Armed() const { return FPipe >= 0; }

 private:
  int FPipe = -1;  // write end; the watchdog reads "T" (disarm) or end-of-file (we died)
};
