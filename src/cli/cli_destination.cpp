/*
 * Loads the settings file read-only and finds the destination computer named by the command's
 * single argument. Usage errors set ExitCode 2; a load failure or an unknown name sets it to 1.
 */
#include "cli/cli_destination.h"

#include <exception>

#include "remote/u_shutdown.h"
#include "util/textcase.h"

TCliDestination LoadCliDestination(const TCliContext& Context, const std::string& Usage, int& ExitCode) {
  TCliDestination result;
  // Each failure returns early with ExitCode set and loader messages already printed.
  if (Context.Args.size() != 1) {
    CliError("usage: " + Usage);
    ExitCode = 2;
    return result;
  }
  const std::string& name = Context.Args[0];
  if (!IsSafeComputerName(name)) {
    CliError("a computer name may not start with \"-\" nor hold blanks or control characters");
    ExitCode = 2;
    return result;
  }
  result.Settings = std::make_unique<TSettings>();
  result.Settings->SetOnShowMessage([](const std::string& Text) { CliError(Text); });
  result.Settings->SetReadOnly(true);
  try {
    result.Settings->LoadFromFile(Context.ConfigPath);
  } catch (const std::exception& e) {
    CliError(Context.ConfigPath + ": " + e.what());
    ExitCode = 1;
    return result;
  }
  // By name, not through the GUID: computers that share a GUID (all-zero ones) are still told apart.
  for (const auto& computer : result.Settings->Computerlist()) {
    // The name matches without regard to letter case and the first computer found wins;
    // result.Computer points into result.Settings, which result owns.
    if (Utf8SameText(computer->Computername(), name)) {
      result.Computer = computer.get();
      return result;
    }
  }
  CliError("no destination computer named \"" + name + "\" in " + Context.ConfigPath);
  ExitCode = 1;
  return result;
}
