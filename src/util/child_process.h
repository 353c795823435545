#pragma once
// Starting other programs from a process that runs as root. What the caller's environment says must not
// decide what runs or how: a program named without a "/" is looked up only in a fixed search path, and
// the child gets a cleaned environment (that search path, the locale, the time zone, and HOME, USER and
// LOGNAME of the account we run as), not ours. Everything is prepared before the start, so a forked child
// needs no more than execve.

#include <sys/types.h>

#include <string>
#include <vector>

// The search path of every child program, and the PATH it sees.
extern const char* const ChildSearchPath;

class TChildCommand {
 public:
  explicit TChildCommand(const std::vector<std::string>& Argv);
  TChildCommand(const TChildCommand&) = delete;
  TChildCommand& operator=(const TChildCommand&) = delete;

  // The program was found; otherwise Error() says why not.
  bool Found() const { return !FProgram.empty(); }
  // Full path of the program ("" when not found).
  const std::string& Program() const { return FProgram; }
  const std::string& Error() const { return FError; }
  const std::vector<std::string>& Arguments() const { return FArguments; }
  const std::vector<std::string>& Environment() const { return FEnvironment; }
  char* const* Argv() const { return FArgv.data(); }
  char* const* Envp() const { return FEnvp.data(); }

  // execve of the prepared program; returns only when that failed. Async-signal-safe, for a child made
  // by fork.
  void Exec() const;

 private:
  std::string FProgram;
  std::string FError;
  std::vector<std::string> FArguments;
  std::vector<std::string> FEnvironment;
  std::vector<char*> FArgv;
  std::vector<char*> FEnvp;
};

struct TSpawnOptions {
  bool StdinFromDevNull = true;   // standard input reads nothing (else it is ours)
  int StdOut = -1;                // descriptor that becomes standard output; -1 keeps ours
  int StdErr = -1;                // the same for standard error
  bool NewSession = false;        // no controlling terminal; the child leads its own process group
  bool NewProcessGroup = false;   // a process group of its own (ignored with NewSession)
  bool DefaultSignals = true;     // every signal at its default action and none blocked
};

// Starts the prepared command. Returns the child's pid, or -1 with Error set (and errno: ENOENT for a
// program not found). Only the standard three descriptors reach the child.
pid_t SpawnChild(const TChildCommand& Command, const TSpawnOptions& Options, std::string& Error);

// The cleaned environment as "NAME=value" entries (what every child gets).
std::vector<std::string> ChildEnvironment();
