#pragma once
// Warnings about settings that the loader quietly replaced by their defaults, so that an administrator
// who mistyped a value learns that it has no effect.

#include <string>

class TSettings;

// Writes one error line per replaced value to standard error.
void WarnAboutReplacedSettings(const std::string& ConfigPath, const TSettings& Settings);
