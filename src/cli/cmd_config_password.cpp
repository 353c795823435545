// pallaston-cli config set-password: the SMTP password from standard input, stored enciphered.

#include <iostream>

#include "cli/cli_edit.h"
#include "cli/cli_password_input.h"
#include "cli/command.h"
#include "config/u_settings.h"

namespace {
// Exit status: 2 when any argument is given, 1 when the settings cannot be loaded, no line is read
// or the save fails, 0 once the password is stored or removed.
int RunSetPassword(const TCliContext& Context) {
  if (!Context.Args.empty()) {
    CliError("config set-password takes no arguments; it reads the password from standard input");
    // Arguments are refused before the settings are loaded or standard input is read, so nothing
    // is changed.
    return 2;
  }
  auto settings = LoadForChange(Context);
  if (!settings) return 1;
  std::string password;
  if (!ReadPasswordLine(password)) {
    CliError("no password read from standard input; nothing is changed");
    return 1;
  }
  // An empty line is passed on as it is; the message below reports that case as the password's
  // removal.
  settings->EMail().SetSMTPPass(password);
  if (!SaveChange(*settings, true)) return 1;
  std::cout << (password.empty() ? "Removed the SMTP password\n" : "Stored the SMTP password (enciphered)\n");
  return 0;
}

// Being a namespace-scope object, this registration is constructed during static initialization,
// before main runs.
TCliCommandRegistration registration(
    {"config set-password", "",
     "reads the SMTP password from standard input and stores it enciphered\n"
     "Reads one line; on a terminal it is not echoed. An empty line removes the password. The pass phrase\n"
     "of the cipher is the first line of the key file beside the settings file (<settings>.key, readable\n"
     "by root only) when there is one.",
     RunSetPassword});
}  // namespace
