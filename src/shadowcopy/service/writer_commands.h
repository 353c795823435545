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

// A process, detached from this one (own session, survives SIGKILL of this process), that runs the
// writer's freeze command for us and thaws the writer when the time limit has passed or this process has
// died, unless Disarm() tells it first that the thaw has happened. Running the freeze itself is what makes
// the thaw safe: before it thaws, the watchdog ends the freeze command's whole process group and waits
// until every process of it is gone, so a slow freeze can never land after the thaw. A freeze that never
// started is not thawed. A failing thaw is tried again until the thaw's time limit has passed, and its
// failure goes to the system log; but a thaw after a freeze that never completed (its owner died or the
// limit passed while it ran) is run once only, for a later run may already hold the writer frozen. Asked to
// stop (SIGTERM), it ends the freeze, thaws as it would when its owner died, and tries no more.
// With a state folder, the watchdog is recorded there while it lives (see watchdog_record.h).
class TFreezeWatchdog {
 public:
  TFreezeWatchdog() = default;
  ~TFreezeWatchdog();  // an armed watchdog is not disarmed: it thaws at once
  TFreezeWatchdog(const TFreezeWatchdog&) = delete;
  TFreezeWatchdog& operator=(const TFreezeWatchdog&) = delete;

  // Starts the watchdog of writer Name; false with a reason when it could not be started.
  bool Arm(const std::string& Name, const std::vector<std::string>& FreezeCommand, int FreezeTimeoutSeconds,
           const std::vector<std::string>& ThawCommand, int LimitSeconds, int ThawTimeoutSeconds, std::string& Error,
           const std::string& StateFolder = std::string());
  // Has the watchdog run the freeze command and waits (bounded) for its end.
  TCommandResult Freeze();
  // Tells the watchdog that the thaw has happened; it ends without running anything.
  void Disarm();
  bool Armed() const { return FControl >= 0; }

 private:
  int FControl = -1;  // our end of the control socket; the watchdog reads "F", "T" or end-of-file (we died)
  int FOutput = -1;   // read end of the freeze command's output
  std::vector<std::string> FFreezeCommand;
  int FFreezeTimeoutSeconds = 0;
  std::string FRecordPath;  // the watchdog's record in the state folder, removed by whoever ends it
};
