/*
 * Checks one value typed for a settings key and produces the text to store. SettingValueProblem
 * first refuses values that span lines, then picks a check by the key's kind. The integer and
 * choice helpers write Normalized only on success, so on failure it still holds the raw value set
 * on entry. An empty returned string means the value is accepted; any other string is the reason
 * it is not.
 */
#include "cli/cli_setting_value.h"

#include <climits>

#include "cli/cli_config_check.h"
#include "cli/cli_edit.h"
#include "config/inifile.h"
#include "config/settings_keys.h"
#include "util/textcase.h"

namespace {
std::string IntegerProblem(const TSettingsKey& Key, const std::string& Value, std::string& Normalized) {
  int32_t number = 0;
  if (!TIniFile::TryParseInteger(Value, number)) return "\"" + Value + "\" is not a whole number";
  // With Min 0, Max INT32_MAX and input "-3", the message is "-3 is out of range (0 or more)".
  // With a finite Max of 30, the range reads "(0 .. 30)".
  if (number < Key.Min || number > Key.Max)
    return std::to_string(number) + " is out of range (" + std::to_string(Key.Min) +
           (Key.Max >= INT32_MAX ? std::string(" or more") : " .. " + std::to_string(Key.Max)) + ")";
  Normalized = std::to_string(number);
  return "";
}

std::string ChoiceProblem(const TSettingsKey& Key, const std::string& Value, std::string& Normalized) {
  const std::string folded = Utf8ToLower(Value);
  const std::string choices = Key.Choices;
  // Each alternative runs from pos to the next bar or to the end, and the lowered input must equal
  // it exactly. For example, "BTRFS" against "auto|btrfs" matches the second alternative and
  // stores "btrfs". Because pos may reach size(), an empty last alternative is still compared.
  for (size_t pos = 0; pos <= choices.size();) {
    size_t bar = choices.find('|', pos);
    if (bar == std::string::npos) bar = choices.size();
    if (choices.compare(pos, bar - pos, folded) == 0 && bar - pos == folded.size()) {
      Normalized = folded;
      return "";
    }
    pos = bar + 1;
  }
  std::string list = choices;
  for (char& c : list)
    if (c == '|') c = '/';
  return "\"" + Value + "\" is not one of " + list;
}
}  // namespace

std::string SettingValueProblem(const TSettingsKey& Key, const std::string& Value, std::string& Normalized) {
  Normalized = Value;
  if (Value.find_first_of("\r\n") != std::string::npos) return "a value cannot span lines";
  switch (Key.Kind) {
    case TKeyKind::Integer:
      return IntegerProblem(Key, Value, Normalized);
    case TKeyKind::Keep:
      if (Value.empty()) return "";  // the job takes the [Program] value again
      // A Keep value is checked as a plain integer of at least 0 with no upper limit. It uses a
      // temporary key built from this key's section and name.
      return IntegerProblem({Key.Section, Key.Name, TKeyKind::Integer, "", 0, INT32_MAX}, Value, Normalized);
    case TKeyKind::Switch: {
      bool on = false;
      if (!ParseSwitch(Value, on)) return "\"" + Value + "\" is no switch (1 or 0)";
      Normalized = on ? "1" : "0";
      return "";
    }
    case TKeyKind::Choice:
      return ChoiceProblem(Key, Value, Normalized);
    case TKeyKind::Path:
      // An empty path is refused only when the key has a non-empty default; otherwise empty is
      // accepted.
      if (Value.empty()) return *Key.Default ? "needs a folder or file (absolute path)" : "";
      return Value[0] == '/' ? "" : "\"" + Value + "\" is not an absolute path";
    case TKeyKind::Address:
      return ParsesAsIPv4(Value) || IsHostName(Value) ? "" : "\"" + Value + "\" is neither an IPv4 address nor a host name";
    case TKeyKind::IPv4:
      return ParsesAsIPv4(Value) ? "" : "\"" + Value + "\" is no IPv4 address";
    case TKeyKind::Mac:
      return ParsesAsMac(Value) ? "" : "\"" + Value + "\" is no MAC address (aa:bb:cc:dd:ee:ff)";
    case TKeyKind::Computer:
    case TKeyKind::ListEntry:
      return Value.empty() ? "needs a value" : "";
    case TKeyKind::Password:
    case TKeyKind::Text:
      return "";
  }
  return "";
}
