/*
 * Implements the shutdown command: it loads the named destination computer from the settings and
 * runs the configured shutdown command against that name, prefixed with two backslashes. It prints
 * whatever the command printed, then returns 1 when the request was not started, timed out or
 * ended with a nonzero status, and 0 otherwise.
 */
#include <iostream>

#include "cli/cli_destination.h"
#include "remote/u_wol.h"

namespace {
int RunShutdown(const TCliContext& Context) {
  int exitCode = 0;
  TCliDestination destination = LoadCliDestination(Context, "shutdown NAME", exitCode);
  if (destination.Computer == nullptr) return exitCode;
  const std::string& name = destination.Computer->Computername();
  std::cout << "Shutdown Computer: " << name << std::endl;
  // The run itself fires the request and forgets it; by hand the user learns how it went.
  TShutdownOutcome outcome = RunShutdownCommand("\\\\" + name, "Shutdown by Pallaston", true, false, 60,
                                                destination.Settings->Programm().ShutdownCommand());
  // Echoes the command's output, adding a line break only when the output does not already end
  // with one.
  if (!outcome.Output.empty()) std::cout << outcome.Output << (outcome.Output.back() == '\n' ? "" : "\n");
  if (!outcome.Started) {
    CliError("shutdown request not sent: " + outcome.Error);
    return 1;
  }
  if (outcome.TimedOut) {
    CliError("the shutdown command did not end in time and was stopped");
    return 1;
  }
  if (outcome.ExitStatus != 0) {
    CliError("the shutdown command failed (exit status " + std::to_string(outcome.ExitStatus) + ")");
    return 1;
  }
  return 0;
}
TCliCommandRegistration registration(
    {"shutdown", "NAME", "asks a destination computer to shut down", RunShutdown});
}  // namespace
