#pragma once
// Runs a shell command line for the tests of the installed program's pieces; stdout and stderr together.

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct TShellOutcome {
  int Status = -1;  // the exit status, -1 when it did not exit normally
  std::string Output;
};

inline TShellOutcome RunShell(const std::string& Command) {
  TShellOutcome Outcome;
  if (FILE* Pipe = popen((Command + " 2>&1").c_str(), "r")) {
    char Buffer[4096];
    size_t N;
    while ((N = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) Outcome.Output.append(Buffer, N);
    const int Raw = pclose(Pipe);
    Outcome.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
  }
  return Outcome;
}
