#pragma once
// What the commands about one destination computer share: the settings file of the context and the
// computer named on the command line.

#include <memory>
#include <string>

#include "cli/command.h"
#include "config/u_settings.h"

struct TCliDestination {
  std::unique_ptr<TSettings> Settings;
  const TDestination* Computer = nullptr;
};

// Loads the settings of Context and finds the computer named by the one argument (in any letter case,
// the first of that name). Writes the error and returns a Computer of nullptr when that fails; ExitCode
// is then the status to end with.
TCliDestination LoadCliDestination(const TCliContext& Context, const std::string& Usage, int& ExitCode);
