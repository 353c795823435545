// pallaston-cli config get|set KEY: one setting at a time, without an editor. A set changes that one line
// of the file (comments, order and line ends stay) and takes only values that `config check` accepts.

#include <unistd.h>

#include <iostream>

#include "cli/cli_config_check.h"
#include "cli/cli_edit.h"
#include "cli/cli_entry_edit.h"
#include "cli/cli_password_input.h"
#include "cli/cli_setting_value.h"
#include "cli/command.h"
#include "config/settings_keys.h"
#include "config/u_settings.h"
#include "remote/u_shutdown.h"
#include "util/guid.h"
#include "util/textcase.h"

namespace {
// These replace the password in output, so get and show report only whether one is set.
const char kPasswordSet[] = "(gesetzt, wird nicht angezeigt)";
const char kPasswordUnset[] = "(nicht gesetzt)";

// The count key of a numbered mail list.
std::string ListCountKey(const std::string& Name) { return Name == "Recipient" ? "RecipientsCount" : Name + "Count"; }

// Recipient counts Recipients, CC counts CC, and any other name counts BCC.
size_t ListSize(const TEMail& Mail, const std::string& Name) {
  if (Name == "Recipient") return Mail.Recipients().size();
  return (Name == "CC" ? Mail.CC() : Mail.BCC()).size();
}

// Empty when the numbered entry the key names is there (a list entry may also be the next one).
std::string MissingEntry(const TSettings& Settings, const TResolvedKey& Key, bool MayAppend) {
  // Returns the message for the first missing entry. Computers and jobs must already exist. A mail
  // list also accepts an index equal to its size when MayAppend is set: with 3 recipients,
  // Recipient3 may be set (appended) but not read, and Recipient4 is never taken.
  const std::string section = Key.Section;
  // Callers only come here when Number is at least 0, so the cast cannot wrap.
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

// Prints the resolver's error itself, so callers only turn false into status 2.
bool ResolveArgument(const std::string& Text, TResolvedKey& Key) {
  std::string error;
  if (ResolveSettingsKey(Text, Key, error)) return true;
  CliError(error);
  return false;
}

// Matches the other config get handler. It resolves first (status 2), loads read-only (status 1 on
// failure), then prints the value a save would write.
int RunGet(const TCliContext& Context) {
  if (Context.Args.size() != 1) {
    CliError("config get needs one key (Section.Key, for example Program.KeepDaily)");
    return 2;
  }
  TResolvedKey key;
  if (!ResolveArgument(Context.Args[0], key)) return 2;
  TSettings settings;
  settings.SetOnShowMessage([](const std::string& Text) { CliError(Text); });
  settings.SetReadOnly(true);
  try {
    settings.LoadFromFile(Context.ConfigPath);
  } catch (const std::exception& e) {
    CliError("settings " + Context.ConfigPath + ": " + e.what());
    return 1;
  }
  if (settings.ReadFailed()) return 1;
  if (access(Context.ConfigPath.c_str(), F_OK) != 0)
    CliError("settings file " + Context.ConfigPath + " not found, the default is shown");
  if (key.Number >= 0) {
    const std::string missing = MissingEntry(settings, key, false);
    if (!missing.empty()) {
      CliError(missing);
      return 1;
    }
  }
  if (key.Key->Kind == TKeyKind::Password) {
    std::cout << (settings.EMail().SMTPPass().empty() ? kPasswordUnset : kPasswordSet) << "\n";
    return 0;
  }
  // The value as the run uses it: what loading made of the file, written as a save would write it.
  TIniFile loaded("");
  settings.SaveToIni(loaded);
  if (key.Key->Kind == TKeyKind::Keep && !loaded.ValueExists(key.Section, key.Name)) {
    const std::string program = loaded.ReadString("Program", key.Key->Name, "0");
    CliError(key.Section + "." + key.Name + " is not set: the job keeps [Program] " + key.Key->Name + "=" + program);
    std::cout << "\n";
    return 0;
  }
  std::cout << loaded.ReadString(key.Section, key.Name, "") << "\n";
  return 0;
}

// The text to store for Value, or an error line and false. A computer is named as job set takes it.
bool StoredValue(TSettings& Settings, const TResolvedKey& Key, const std::string& Value, std::string& Stored) {
  // SettingValueProblem fills Stored with the normalized text. The checks below only replace it (a
  // computer becomes its GUID) or refuse.
  const std::string problem = SettingValueProblem(*Key.Key, Value, Stored);
  if (!problem.empty()) {
    CliError(Key.Section + "." + Key.Name + ": " + problem + "; nothing is changed");
    return false;
  }
  // A computer given by name is stored as its GUID. Jobs refer to their computer by
  // DestinationGUID, so the reference does not depend on the name.
  if (Key.Key->Kind == TKeyKind::Computer) {
    const TDestination* computer = FindComputer(Settings, Value);
    if (!computer) {
      CliError(Key.Section + "." + Key.Name + ": no computer \"" + Value + "\" (name or GUID); nothing is changed");
      return false;
    }
    Stored = GUIDToString(computer->GUID());
  }
  // Commands and the window find a computer by its name in any letter case: two alike could not be told apart.
  if (Key.Section == "Destinations" && Key.Key->Name == std::string("Name")) {
    if (Value.empty()) {
      CliError(Key.Section + "." + Key.Name + ": a computer needs a name; nothing is changed");
      return false;
    }
    // The name becomes an argument of the shutdown command: it must not look like an option or split.
    if (!IsSafeComputerName(Value)) {
      CliError(Key.Section + "." + Key.Name + ": a computer name may not start with \"-\" nor hold blanks or control "
               "characters; nothing is changed");
      return false;
    }
    const TDestination* other = FindComputer(Settings, Value);
    // The computer at Key.Number may keep its own name, even in another letter case. MissingEntry
    // has already made sure that index exists.
    if (other && other != Settings.Computerlist()[Key.Number]) {
      CliError(Key.Section + "." + Key.Name + ": another computer is named \"" + other->Computername() +
               "\"; nothing is changed");
      return false;
    }
  }
  return true;
}

// What config check will still say about the new value although the value itself is one the key takes.
void WarnAboutState(const TSettings& Settings, const TResolvedKey& Key, const std::string& Stored) {
  std::string warning;
  // Only these keys have state beyond their text: where the target folder lies, and whether the CA
  // file can be read. The warning is printed after the save and does not undo it.
  if (Key.Key->Name == std::string("DestinationPath"))
    warning = TargetFolderProblem(Stored, Settings.Programm().AllowLocalTarget());
  else if (Key.Key->Name == std::string("SMTPCAFile") && !Stored.empty() && access(Stored.c_str(), R_OK) != 0)
    warning = Stored + " cannot be read: the report mail fails";
  if (!warning.empty()) CliError("warning: " + Key.Section + "." + Key.Name + ": " + warning);
}

int RunSet(const TCliContext& Context) {
  const std::string usage = "config set needs a key and its value (config set Section.Key VALUE)";
  // One argument is accepted only for the password key, which then reads standard input. Every
  // other key needs exactly two arguments.
  if (Context.Args.empty() || Context.Args.size() > 2) {
    CliError(usage);
    return 2;
  }
  TResolvedKey key;
  if (!ResolveArgument(Context.Args[0], key)) return 2;
  const bool passwordKey = key.Key->Kind == TKeyKind::Password;
  // A second word of "-", or none at all, means standard input. Anything else is refused before
  // the file is opened.
  if (passwordKey && Context.Args.size() == 2 && Context.Args[1] != "-") {
    CliError("the SMTP password is not taken from the command line, where every user could read it: "
             "config set EMail.SMTPPass - reads it from standard input; nothing is changed");
    return 2;
  }
  if (!passwordKey && Context.Args.size() != 2) {
    CliError(usage);
    return 2;
  }
  // Unlike get, set refuses a missing file instead of saving defaults into it, and points at
  // config init.
  if (access(Context.ConfigPath.c_str(), F_OK) != 0) {
    CliError("settings file " + Context.ConfigPath + " not found (pallaston-cli config init writes one); nothing is changed");
    return 1;
  }
  auto settings = LoadForChange(Context);
  if (!settings || settings->ReadFailed()) return 1;
  if (key.Number >= 0) {
    // MayAppend is true here, so a mail list entry numbered one past the end is accepted and
    // appended further down.
    const std::string missing = MissingEntry(*settings, key, true);
    if (!missing.empty()) {
      CliError(missing);
      return 1;
    }
  }
  // The password skips SettingValueProblem and the in-memory round trip. An empty line clears it,
  // as the printed message shows.
  if (passwordKey) {
    std::string secret;
    if (!ReadPasswordLine(secret)) {
      CliError("no password read from standard input; nothing is changed");
      return 1;
    }
    settings->EMail().SetSMTPPass(secret);
    if (!SaveChange(*settings, true)) return 1;
    std::cout << (secret.empty() ? "Removed the SMTP password\n" : "Stored the SMTP password (enciphered)\n");
    return 0;
  }
  std::string stored;
  // A refused value returns 2, matching the help's status for a value the key does not take.
  if (!StoredValue(*settings, key, Context.Args[1], stored)) return 2;
  // Through the same load that reads the file, so the settings hold what the run would make of the new line.
  TIniFile edited("");
  // The current settings are written to an in-memory ini, the one key is changed there, and the
  // ini is loaded back. The settings then hold exactly what a load of the edited file would give.
  settings->SaveToIni(edited);
  // An empty Keep value deletes the key, so the job falls back to the [Program] value.
  if (key.Key->Kind == TKeyKind::Keep && stored.empty())
    edited.DeleteKey(key.Section, key.Name);
  else
    edited.WriteString(key.Section, key.Name, stored);
  // Setting the entry at index equal to the list size appends it, and the count key is raised to
  // Number+1. For example, with 2 recipients, setting Recipient2 writes RecipientsCount=3.
  if (key.Key->Kind == TKeyKind::ListEntry && static_cast<size_t>(key.Number) == ListSize(settings->EMail(), key.Key->Name))
    edited.WriteInteger(key.Section, ListCountKey(key.Key->Name), key.Number + 1);
  try {
    settings->LoadFromIni(edited);
    // SaveChanges is given the one changed key, so only that line of the file is rewritten. An
    // exception from the load or the save becomes status 1.
    settings->SaveChanges(false, {{key.Section, key.Name}});
  } catch (const std::exception& e) {
    CliError(e.what());
    return 1;
  }
  WarnAboutState(*settings, key, stored);
  // Prints the stored text, not the typed one, so a switch given as "yes" shows as 1 and a
  // computer name shows as its GUID.
  std::cout << key.Section << "." << key.Name << "=" << stored << "\n";
  return 0;
}

// Builds the key list for the help and wraps it at 100 columns: an item starts a new line when the
// current line, two spaces and the item would exceed 100. Password keys get " [-]", and non-empty
// defaults appear in brackets, except text defaults over 30 characters, which show only the key.
std::string KeyList() {
  std::string text = "Keys (N: the number of the computer, job or list entry, from 0; [default]):";
  std::string line;
  for (const TSettingsKey& key : SettingsKeys()) {
    std::string item = key.Display() + (key.Kind == TKeyKind::Password ? " [-]" : "") + (*key.Default ? " [" + std::string(key.Default) + "]" : "");
    if (key.Kind == TKeyKind::Text && std::string(key.Default).size() > 30) item = key.Display();
    if (line.size() + item.size() + 2 > 100) {
      text += "\n" + line;
      line.clear();
    }
    line += "  " + item;
  }
  return text + "\n" + line;
}

const std::string kSetHelp =
    "sets one key of the settings file, checked as config check checks it\n"
    "KEY is Section.Key, for example Program.KeepDaily, EMail.SMTPServer, Copyfile.KeepDaily0 (the keys of a\n"
    "job end in its number, as job set takes it), Destinations.IP0. Only that line of the file changes (a\n"
    "missing key is added at the end of its section); comments, order and line ends stay. Switches take 1/0\n"
    "(yes/no, on/off); a job's Keep key set to \"\" takes the [Program] value again; Copyfile.DestinationGUIDN\n"
    "takes the computer's name or GUID; EMail.RecipientN with the next number adds a recipient.\n"
    "EMail.SMTPPass is read from standard input (config set EMail.SMTPPass -) and stored enciphered.\n"
    "The sources of a job and the lists' counts are changed by job set and computer add|remove.\n"
    "Status: 0 set, 1 no such job/computer or the file cannot be read or written, 2 unknown key or a\n"
    "value the key does not take (nothing is changed).\n";

TCliCommandRegistration get({"config get", "KEY",
                             "prints the value of one key as the run uses it (never the SMTP password)\n"
                             "KEY as for config set. The value is printed as loaded: a value that is not valid\n"
                             "shows as the one used instead. EMail.SMTPPass prints only whether it is set.\n"
                             "Status: 0, 1 the file cannot be read or the job/computer is missing, 2 unknown key.",
                             RunGet});
// kSetHelp + KeyList() is built during static initialisation, so SettingsKeys() must already be
// usable before main.
TCliCommandRegistration set({"config set", "KEY VALUE", kSetHelp + KeyList(), RunSet});
}  // namespace
