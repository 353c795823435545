// pallaston-cli config get KEY: one setting as the run uses it; the SMTP password only as set or not.

#include <unistd.h>

#include <iostream>

#include "cli/cli_config_key.h"
#include "cli/command.h"
#include "config/inifile.h"
#include "config/settings_keys.h"
#include "config/u_settings.h"

namespace {
// Resolves the key before loading, so an unknown key fails with status 2 without reading the file.
// The load is read-only, and a missing file still prints the default with a warning.
int RunGet(const TCliContext& Context) {
  if (Context.Args.size() != 1) {
    CliError("config get needs one key (Section.Key, for example Program.KeepDaily)");
    return 2;
  }
  TResolvedKey key;
  if (!ResolveArgument(Context.Args[0], key)) return 2;
  TSettings settings;
  settings.SetOnShowMessage([](const std::string& Text) { CliError(Text); });
  settings.SetReadOnly(true);
  try {
    settings.LoadFromFile(Context.ConfigPath);
  } catch (const std::exception& e) {
    CliError("settings " + Context.ConfigPath + ": " + e.what());
    return 1;
  }
  // A load that set ReadFailed ends with 1 instead of printing a value from incomplete settings.
  if (settings.ReadFailed()) return 1;
  if (access(Context.ConfigPath.c_str(), F_OK) != 0)
    CliError("settings file " + Context.ConfigPath + " not found, the default is shown");
  // Number is negative for a key without a numbered entry. Otherwise the entry must exist, and
  // MayAppend is false because get has no next entry to read.
  if (key.Number >= 0) {
    const std::string missing = MissingEntry(settings, key, false);
    if (!missing.empty()) {
      CliError(missing);
      return 1;
    }
  }
  // The password is never printed: only whether one is stored.
  if (key.Key->Kind == TKeyKind::Password) {
    std::cout << (settings.EMail().SMTPPass().empty() ? kPasswordUnset : kPasswordSet) << "\n";
    return 0;
  }
  // The value as the run uses it: what loading made of the file, written as a save would write it.
  TIniFile loaded("");
  // Saving the loaded settings into an empty in-memory ini gives each value the text a save would
  // write. A value the loader replaced therefore prints as its replacement.
  settings.SaveToIni(loaded);
  // An absent Keep key means the job uses the [Program] value. That value goes to standard error,
  // standard output gets an empty line, and the status stays 0.
  if (key.Key->Kind == TKeyKind::Keep && !loaded.ValueExists(key.Section, key.Name)) {
    const std::string program = loaded.ReadString("Program", key.Key->Name, "0");
    CliError(key.Section + "." + key.Name + " is not set: the job keeps [Program] " + key.Key->Name + "=" + program);
    std::cout << "\n";
    return 0;
  }
  std::cout << loaded.ReadString(key.Section, key.Name, "") << "\n";
  return 0;
}

TCliCommandRegistration get({"config get", "KEY",
                             "prints the value of one key as the run uses it (never the SMTP password)\n"
                             "KEY as for config set. The value is printed as loaded: a value that is not valid\n"
                             "shows as the one used instead. EMail.SMTPPass prints only whether it is set.\n"
                             "Status: 0, 1 the file cannot be read or the job/computer is missing, 2 unknown key.",
                             RunGet});
}  // namespace
