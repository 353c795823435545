/*
 * Reads and writes the five retention keys of one section, each under its key name plus a suffix,
 * as an array where -1 means "take the [Program] value". It also turns such arrays into a
 * retention policy, with a job's values laid over the program's.
 */
#include "config/keep_policy.h"

#include "config/inifile.h"

TKeepValues ReadKeepValues(const TIniFile& Ini, const std::string& Section, const std::string& Suffix,
                           int32_t Absent, std::vector<std::string>* Problems) {
  TKeepValues values{};
  for (size_t i = 0; i < kKeepKeys.size(); ++i) {
    const std::string key = kKeepKeys[i] + Suffix;
    if (!Ini.ValueExists(Section, key)) {
      values[i] = Absent;
      continue;
    }
    const std::string text = Ini.ReadString(Section, key, "");
    int32_t value = 0;
    // A parsed negative number such as -3 takes the same reported 0 as text that is no number, so
    // -1 can only come from Absent.
    if (TIniFile::TryParseInteger(text, value) && value >= 0) {
      values[i] = value;
      continue;
    }
    values[i] = 0;
    if (Problems) Problems->push_back(key + "=" + text + " in [" + Section + "] is no whole number of 0 or more; 0 is used");
  }
  return values;
}

void WriteKeepValues(TIniFile& Ini, const std::string& Section, const std::string& Suffix, const TKeepValues& Values) {
  for (size_t i = 0; i < kKeepKeys.size(); ++i) {
    const std::string key = kKeepKeys[i] + Suffix;
    if (Values[i] >= 0)
      Ini.WriteInteger(Section, key, Values[i]);
    else
      Ini.DeleteKey(Section, key);
  }
}

TRetentionPolicy ToPolicy(const TKeepValues& Values) {
  // Any -1 still present after merging counts as 0.
  auto at = [&](size_t I) { return Values[I] < 0 ? 0 : Values[I]; };
  return {at(0), at(1), at(2), at(3), at(4)};
}

TRetentionPolicy JobPolicy(const TKeepValues& Program, const TKeepValues& Job) {
  TKeepValues merged = Program;
  for (size_t i = 0; i < merged.size(); ++i)
    if (Job[i] >= 0) merged[i] = Job[i];
  return ToPolicy(merged);
}
