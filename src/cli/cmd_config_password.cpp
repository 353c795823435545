// pallaston-cli config set-password: the SMTP password from standard input, stored enciphered. Not on
// the command line, where every user could read it in the process list.

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "cli/cli_edit.h"
#include "cli/command.h"
#include "config/u_settings.h"

namespace {
// Switches echo off while a terminal is read and back on afterwards, whatever happens.
class TNoEcho {
public:
  TNoEcho() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &FOld) != 0) return;
    termios quiet = FOld;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    FActive = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~TNoEcho() {
    if (FActive) tcsetattr(STDIN_FILENO, TCSAFLUSH, &FOld);
  }
  bool Active() const { return FActive; }

private:
  termios FOld {};
  bool FActive = false;
};

int RunSetPassword(const TCliContext& Context) {
  if (!Context.Args.empty()) {
    CliError("config set-password takes no arguments; it reads the password from standard input");
    return 2;
  }
  auto settings = LoadForChange(Context);
  if (!settings) return 1;
  std::string password;
  {
    TNoEcho noEcho;
    if (noEcho.Active()) std::cerr << "SMTP password: " << std::flush;
    if (!std::getline(std::cin, password) && password.empty()) {
      if (noEcho.Active()) std::cerr << "\n";
      CliError("no password read from standard input; nothing is changed");
      return 1;
    }
    if (noEcho.Active()) std::cerr << "\n";
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  settings->EMail().SetSMTPPass(password);
  if (!SaveChange(*settings, true)) return 1;
  std::cout << (password.empty() ? "Removed the SMTP password\n" : "Stored the SMTP password (enciphered)\n");
  return 0;
}

TCliCommandRegistration registration(
    {"config set-password", "",
     "reads the SMTP password from standard input and stores it enciphered\n"
     "Reads one line; on a terminal it is not echoed. An empty line removes the password. The pass phrase\n"
     "of the cipher is the first line of the key file beside the settings file (<settings>.key, readable\n"
     "by root only) when there is one.",
     RunSetPassword});
}  // namespace
