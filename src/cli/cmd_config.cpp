// pallaston-cli config show: the settings as the run would load them. The SMTP password is never shown.

#include <unistd.h>

#include <iostream>

#include "cli/cli_config_key.h"
#include "cli/cli_settings_check.h"
#include "cli/command.h"
#include "config/u_settings.h"
#include "config/inifile.h"

namespace {
int RunConfigShow(const TCliContext& Context) {
  if (!Context.Args.empty()) {
    CliError("config show takes no arguments");
    return 2;
  }
  TSettings settings;
  settings.SetOnShowMessage([](const std::string& Text) { std::cerr << "pallaston-cli: " << Text << std::endl; });
  // Showing never changes a file, not even to drop a stored password that cannot be deciphered.
  settings.SetReadOnly(true);
  int status = 0;
  try {
    settings.LoadFromFile(Context.ConfigPath);
  } catch (const std::exception& e) {
    // Show what was loaded up to the error, as the window would.
    CliError("settings " + Context.ConfigPath + ": " + e.what());
    status = 1;
  }
  WarnAboutReplacedSettings(Context.ConfigPath, settings);
  // A missing file is no error (the defaults apply), but a mistyped path should not pass unnoticed.
  if (access(Context.ConfigPath.c_str(), F_OK) != 0)
    CliError("settings file " + Context.ConfigPath + " not found, the defaults are shown");
  // Written by the same code that saves the file, so the text loads back to the same settings (and
  // names every key, including ones added later). The password, even enciphered, stays out of it.
  TIniFile ini("");
  settings.Computerlist().SaveToIni(&ini);
  settings.CopyFileList().SaveToIni(&ini);
  settings.Programm().SaveToIni(&ini);
  settings.EMail().SaveToIni(&ini);
  const bool hasPassword = !settings.EMail().SMTPPass().empty();
  ini.DeleteKey("EMail", "SMTPPass");
  std::string text = ini.Text();
  std::string out = "; " + settings.Filename() + "\n";
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line[0] == '[' && out.find('[') != std::string::npos) out += "\n";
    out += line + "\n";
    pos = end;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  std::cout << out;
  if (hasPassword) std::cout << "; SMTPPass: " << kPasswordSet << "\n";
  std::cout << std::flush;
  return status;
}

TCliCommandRegistration registration({"config show", "", "prints the settings as loaded (never the password)", RunConfigShow});
}  // namespace
