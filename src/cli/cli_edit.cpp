/*
 * Turns command-line words into positional words and named options, and wraps the loading and
 * saving of the settings for commands that change them. A command calls LoadForChange, changes the
 * loaded TSettings, then calls SaveChange, which writes through SaveChanges. ParseSwitch reads the
 * on/off words that options take as values.
 */
#include "cli/cli_edit.h"

#include <algorithm>
#include <iostream>

#include "config/u_settings.h"
#include "util/textcase.h"

std::string TCliOptions::Get(const std::string& Name) const {
  auto it = Values.find(Name);
  return it == Values.end() ? std::string() : it->second;
}

std::vector<std::string> TCliOptions::All(const std::string& Name) const {
  std::vector<std::string> out;
  auto range = Values.equal_range(Name);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

bool ParseCliOptions(const std::vector<std::string>& Args, const std::vector<std::string>& Known, TCliOptions& Options) {
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::string& word = Args[i];
    // A word that does not start with "--" is positional; a word already taken as an option's
    // value never reaches this test.
    if (word.rfind("--", 0) != 0) {
      Options.Positional.push_back(word);
      continue;
    }
    std::string name = word.substr(2), value;
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    } else if (i + 1 < Args.size()) {
      value = Args[++i];
    } else {
      CliError("--" + name + " needs a value");
      return false;
    }
    // The name is checked only after its value is taken, so a missing value is reported before an
    // unknown name.
    if (std::find(Known.begin(), Known.end(), name) == Known.end()) {
      CliError("unknown option --" + name);
      return false;
    }
    Options.Values.emplace(name, value);
  }
  return true;
}

std::unique_ptr<TSettings> LoadForChange(const TCliContext& Context) {
  auto settings = std::make_unique<TSettings>();
  settings->SetOnShowMessage([](const std::string& Text) { CliError(Text); });
  // A change writes only the keys it sets; a password it cannot decipher stays as it is stored.
  settings->SetReadOnly(true);
  try {
    settings->LoadFromFile(Context.ConfigPath);
  } catch (const std::exception& e) {
    CliError("settings " + Context.ConfigPath + ": " + e.what() + "; nothing is changed");
    return nullptr;
  }
  // Reached only when loading did not throw.
  settings->RememberLoaded();
  return settings;
}

bool SaveChange(TSettings& Settings, bool WritePassword) {
  try {
    Settings.SaveChanges(WritePassword);
  } catch (const std::exception& e) {
    CliError(e.what());
    return false;
  }
  return true;
}

bool ParseSwitch(const std::string& Text, bool& Value) {
  // Letter case is ignored, so "Yes" and "ON" both count.
  const std::string t = Utf8ToLower(Text);
  if (t == "1" || t == "yes" || t == "true" || t == "on") Value = true;
  else if (t == "0" || t == "no" || t == "false" || t == "off") Value = false;
  else return false;
  return true;
}
