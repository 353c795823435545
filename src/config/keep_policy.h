#pragma once
// The retention keys: KeepLast, KeepDaily, KeepWeekly, KeepMonthly and KeepYearly in [Program] (the
// default of every job, 0 when absent) and KeepLast<i> ... KeepYearly<i> in [Copyfile] for job i (absent:
// the [Program] value). A value that is no whole number or is negative counts as 0, and is reported.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "copy/retention_policy.h"

class TIniFile;

// The keys in the order of TKeepValues.
inline constexpr std::array<const char*, 5> kKeepKeys = {"KeepLast", "KeepDaily", "KeepWeekly", "KeepMonthly",
                                                        "KeepYearly"};
// Per key: the value, or -1 where a job takes the [Program] value.
using TKeepValues = std::array<int32_t, 5>;
inline constexpr TKeepValues kInheritedKeep = {-1, -1, -1, -1, -1};

// Reads the keys Key+Suffix of Section. Absent keys get Absent; bad ones 0, with a line each in Problems
// (when given) that names the key and its value.
TKeepValues ReadKeepValues(const TIniFile& Ini, const std::string& Section, const std::string& Suffix,
                           int32_t Absent, std::vector<std::string>* Problems = nullptr);
// Writes the keys that are not -1; -1 removes the key.
void WriteKeepValues(TIniFile& Ini, const std::string& Section, const std::string& Suffix, const TKeepValues& Values);

TRetentionPolicy ToPolicy(const TKeepValues& Values);
// A job's values over the [Program] values.
TRetentionPolicy JobPolicy(const TKeepValues& Program, const TKeepValues& Job);
