#pragma once
// Runs a shell command line and keeps its standard output and exit status, for tests that drive the
// command line program as an administrator would (add " 2>&1" to keep standard error too).

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct TShellRun {
  int Status = -1;  // exit status; -1 when ended by a signal
  std::string Output;
};

inline TShellRun RunShell(const std::string& Command) {
  TShellRun run;
  if (FILE* p = popen(Command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) run.Output.append(buffer, n);
    const int status = pclose(p);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return run;
}

// What Command prints on standard output.
inline std::string ShellOutput(const std::string& Command) { return RunShell(Command).Output; }
