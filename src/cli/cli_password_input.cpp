/*
 * Reads the SMTP password as one line from standard input. A scope guard turns terminal echo off
 * only when standard input is a terminal, and restores the saved settings on every way out of the
 * function, exceptions included.
 */
#include "cli/cli_password_input.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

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

}  // namespace

bool ReadPasswordLine(std::string& Password) {
  TNoEcho noEcho;
  if (noEcho.Active()) std::cerr << "SMTP password: " << std::flush;
  const bool read = static_cast<bool>(std::getline(std::cin, Password)) || !Password.empty();
  if (noEcho.Active()) std::cerr << "\n";
  // A trailing CR from CRLF input is dropped, so "abc\r" is stored as "abc".
  if (!Password.empty() && Password.back() == '\r') Password.pop_back();
  return read;
}
