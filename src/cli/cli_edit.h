#pragma once
// Shared by the commands that change the settings file (computer ..., job ..., config set-password):
// options of the form "--name VALUE", and loading and saving the file the window program writes.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

class TSettings;

struct TCliOptions {
  std::vector<std::string> Positional;
  std::multimap<std::string, std::string> Values;  // "--source a --source b" keeps both, in order
  bool Has(const std::string& Name) const { return Values.count(Name) > 0; }
  std::string Get(const std::string& Name) const;
  std::vector<std::string> All(const std::string& Name) const;
};

// Parses "--name VALUE" and "--name=VALUE"; false (with an error line) for an option not in Known or one
// without a value.
bool ParseCliOptions(const std::vector<std::string>& Args, const std::vector<std::string>& Known, TCliOptions& Options);

// Loads the settings for a change; null (with an error line) when they cannot be loaded whole, since
// saving half-loaded settings would lose the rest.
std::unique_ptr<TSettings> LoadForChange(const TCliContext& Context);
// Writes what the command changed and nothing else (see TSettings::SaveChanges); the password only
// when WritePassword. False with an error line.
bool SaveChange(TSettings& Settings, bool WritePassword = false);

// "0"/"1"/"yes"/"no"/"true"/"false"/"on"/"off"; false when the text is none of these.
bool ParseSwitch(const std::string& Text, bool& Value);
