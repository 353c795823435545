#pragma once
// The check of one value given on the command line for a key of the settings (config set): the limits
// that `config check` applies to the same key in a file.

#include <string>

struct TSettingsKey;

// Empty when Value is one the key takes; otherwise why not. Normalized receives the text to store:
// switches as 0 or 1, choices in lower case, numbers in decimal. A computer key is only checked to be
// non-empty here; the caller looks the computer up.
std::string SettingValueProblem(const TSettingsKey& Key, const std::string& Value, std::string& Normalized);
