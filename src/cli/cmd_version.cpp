/*
 * Implements the version command, which prints the four-part version number and exits with 0.
 */
#include <iostream>

#include "cli/command.h"

namespace {
int RunVersion(const TCliContext&) {
  std::cout << "Pallaston " << PALLASTON_VERSION_MAJOR << "." << PALLASTON_VERSION_MINOR << "."
            << PALLASTON_VERSION_PATCH << "." << PALLASTON_VERSION_TWEAK << std::endl;
  return 0;
}
TCliCommandRegistration registration({"version", "", "prints the program's version", RunVersion});
}  // namespace
