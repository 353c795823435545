#pragma once
// Asking a destination computer to shut down. The request is a command (by default Samba's
// `net rpc shutdown`, the remote shutdown request of a Windows computer) built from a template of words
// with placeholders and run without a shell, so no name or message can change what runs.
//
// Placeholders, expanded inside each word of the template:
//   {machine}  the computer name without the "\\" in front of it
//   {message}  the text shown on the target
//   {timeout}  the grace period in seconds
//   {force}    "-f", or nothing
//   {reboot}   "-r", or nothing
// A word made empty by {force} or {reboot} is dropped. Words are split at blanks; single or double
// quotes keep blanks inside a word.

#include <chrono>
#include <string>
#include <vector>

// The template used when the settings name no other ("ShutdownCommand" in the section "Program").
extern const char* const DefaultShutdownCommand;
// How long the command may run before it is killed, so a target that never answers cannot hold the
// caller.
constexpr std::chrono::milliseconds DefaultShutdownTimeLimit{std::chrono::seconds(120)};

// A computer name that can stand as one argument of a command: not empty, no "-" in front (it would be
// taken for an option, "-oProxyCommand=..." for ssh), no blanks and no control characters.
bool IsSafeComputerName(const std::string& Name);

// The argument vector of the request; empty when the template has no words.
std::vector<std::string> ShutdownCommandArguments(const std::string& CommandTemplate, const std::string& MachineName,
                                                  const std::string& Message, bool Force, bool Reboot,
                                                  int TimeoutSeconds);

struct TShutdownOutcome {
  bool Started = false;    // the program could be started
  bool TimedOut = false;   // it ran past the time limit and was killed
  int ExitStatus = -1;     // its exit status; -1 when it did not exit normally
  std::string Output;      // what it wrote on standard output and standard error (the first 64 KiB)
  std::string Error;       // why it could not be started
  bool Succeeded() const { return Started && !TimedOut && ExitStatus == 0; }
};

// Runs the request for MachineName and reports how it went. An empty computer name (or one of
// backslashes alone) runs nothing: the request would otherwise address the local computer; nor does a
// name that IsSafeComputerName refuses. The program is found and started as util/child_process.h says.
TShutdownOutcome RunShutdownCommand(const std::string& MachineName, const std::string& Message, bool Force,
                                    bool Reboot, int TimeoutSeconds,
                                    const std::string& CommandTemplate = DefaultShutdownCommand,
                                    std::chrono::milliseconds TimeLimit = DefaultShutdownTimeLimit);

// Fire and forget: the same request, with its outcome ignored. MachineName is "\\" + computer name.
void ShutdownComputer(const std::string& MachineName, const std::string& Message, bool Force, bool Reboot,
                      int TimeoutSeconds, const std::string& CommandTemplate = DefaultShutdownCommand,
                      std::chrono::milliseconds TimeLimit = DefaultShutdownTimeLimit);
