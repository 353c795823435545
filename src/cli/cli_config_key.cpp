/*
 * Helpers for `config get` and `config set`: they map a mail list name to its count key and its
 * length, and tell whether the entry that a numbered key names exists in the loaded settings.
 */
#include "cli/cli_config_key.h"

#include "cli/command.h"
#include "config/settings_keys.h"
#include "config/u_settings.h"

// "Recipient" is counted under RecipientsCount; any other name, such as CC, under the name plus
// "Count".
std::string ListCountKey(const std::string& Name) { return Name == "Recipient" ? "RecipientsCount" : Name + "Count"; }

size_t ListSize(const TEMail& Mail, const std::string& Name) {
  if (Name == "Recipient") return Mail.Recipients().size();
  // Any name other than Recipient or CC is taken as BCC.
  return (Name == "CC" ? Mail.CC() : Mail.BCC()).size();
}

std::string MissingEntry(const TSettings& Settings, const TResolvedKey& Key, bool MayAppend) {
  const std::string section = Key.Section;
  // A negative Number becomes a huge size_t and so counts as missing; with a mail list of 2,
  // number 2 is allowed only with MayAppend, and number 3 never.
  const size_t number = static_cast<size_t>(Key.Number);
  if (section == "Destinations" && number >= static_cast<size_t>(Settings.Computerlist().Count()))
    return "no computer number " + std::to_string(Key.Number) + " (there are " +
           std::to_string(Settings.Computerlist().Count()) + "; pallaston-cli computer add adds one)";
  if (section == "Copyfile" && number >= static_cast<size_t>(Settings.CopyFileList().Count()))
    return "no job number " + std::to_string(Key.Number) + " (there are " +
           std::to_string(Settings.CopyFileList().Count()) + "; pallaston-cli job add adds one)";
  if (section == "EMail") {
    const size_t size = ListSize(Settings.EMail(), Key.Key->Name);
    if (number > size || (number == size && !MayAppend))
      return "no entry " + Key.Name + " (the list has " + std::to_string(size) + "; " + Key.Key->Name +
             std::to_string(size) + " adds one)";
  }
  return "";
}

bool ResolveArgument(const std::string& Text, TResolvedKey& Key) {
  std::string error;
  // On failure the resolver's error is printed through CliError.
  if (ResolveSettingsKey(Text, Key, error)) return true;
  CliError(error);
  return false;
}
