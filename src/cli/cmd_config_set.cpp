// pallaston-cli config set KEY VALUE: one setting without an editor. Only that line of the file changes
// (comments, order and line ends stay), and only to a value that `config check` accepts.

#include <unistd.h>

#include <iostream>

#include "cli/cli_config_check.h"
#include "cli/cli_config_key.h"
#include "cli/cli_entry_edit.h"
#include "cli/cli_password_input.h"
#include "cli/cli_setting_value.h"
#include "cli/command.h"
#include "config/settings_keys.h"
#include "config/u_settings.h"
#include "remote/u_shutdown.h"
#include "util/guid.h"

namespace {
// The text to store for Value, or an error line and false. A computer is named as job set takes it.
bool StoredValue(TSettings& Settings, const TResolvedKey& Key, const std::string& Value, std::string& Stored) {
  const std::string problem = SettingValueProblem(*Key.Key, Value, Stored);
  if (!problem.empty()) {
    CliError(Key.Section + "." + Key.Name + ": " + problem + "; nothing is changed");
    return false;
  }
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
  if (Key.Key->Name == std::string("DestinationPath"))
    warning = TargetFolderProblem(Stored, Settings.Programm().AllowLocalTarget());
  else if (Key.Key->Name == std::string("SMTPCAFile") && !Stored.empty() && access(Stored.c_str(), R_OK) != 0)
    warning = Stored + " cannot be read: the report mail fails";
  if (!warning.empty()) CliError("warning: " + Key.Section + "." + Key.Name + ": " + warning);
}

int RunSet(const TCliContext& Context) {
  const std::string usage = "config set needs a key and its value (config set Section.Key VALUE)";
  if (Context.Args.empty() || Context.Args.size() > 2) {
    CliError(usage);
    return 2;
  }
  TResolvedKey key;
  if (!ResolveArgument(Context.Args[0], key)) return 2;
  const bool passwordKey = key.Key->Kind == TKeyKind::Password;
  if (passwordKey && Context.Args.size() == 2 && Context.Args[1] != "-") {
    CliError("the SMTP password is not taken from the command line, where every user could read it: "
             "config set EMail.SMTPPass - reads it from standard input; nothing is changed");
    return 2;
  }
  if (!passwordKey && Context.Args.size() != 2) {
    CliError(usage);
    return 2;
  }
  if (access(Context.ConfigPath.c_str(), F_OK) != 0) {
    CliError("settings file " + Context.ConfigPath + " not found (pallaston-cli config init writes one); nothing is changed");
    return 1;
  }
  auto settings = LoadForChange(Context);
  if (!settings || settings->ReadFailed()) return 1;
  if (key.Number >= 0) {
    const std::string missing = MissingEntry(*settings, key, true);
    if (!missing.empty()) {
      CliError(missing);
      return 1;
    }
  }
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
  if (!StoredValue(*settings, key, Context.Args[1], stored)) return 2;
  // Through the same load that reads the file, so the settings hold what the run would make of the new line.
  TIniFile edited("");
  settings->SaveToIni(edited);
  if (key.Key->Kind == TKeyKind::Keep && stored.empty())
    edited.DeleteKey(key.Section, key.Name);
  else
    edited.WriteString(key.Section, key.Name, stored);
  if (key.Key->Kind == TKeyKind::ListEntry && static_cast<size_t>(key.Number) == ListSize(settings->EMail(), key.Key->Name))
    edited.WriteInteger(key.Section, ListCountKey(key.Key->Name), key.Number + 1);
  try {
    settings->LoadFromIni(edited);
    settings->SaveChanges(false, {{key.Section, key.Name}});
  } catch (const std::exception& e) {
    CliError(e.what());
    return 1;
  }
  WarnAboutState(*settings, key, stored);
  std::cout << key.Section << "." << key.Name << "=" << stored << "\n";
  return 0;
}

std::string KeyList() {
  std::string text = "Keys (N: the number of the computer, job or list entry, from 0; [default]):";
  std::string line;
  for (const TSettingsKey& key : SettingsKeys()) {
    std::string item = key.Display() + (key.Kind == TKeyKind::Password ? " - (standard input)" : "") +
                       (*key.Default ? " [" + std::string(key.Default) + "]" : "");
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

TCliCommandRegistration set({"config set", "KEY VALUE", kSetHelp + KeyList(), RunSet});
}  // namespace
