// pallaston-cli computer add|set|remove: the destination computers, without the window program.

#include <iostream>

#include "cli/cli_config_check.h"
#include "cli/cli_edit.h"
#include "cli/cli_entry_edit.h"
#include "cli/command.h"
#include "config/inifile.h"
#include "config/u_settings.h"
#include "remote/u_shutdown.h"
#include "util/guid.h"

namespace {
// These are the options computer add and set both accept, passed to ParseCliOptions and checked by
// Apply.
const std::vector<std::string> kOptions = {"name", "ip", "mac", "bc", "port"};

// Applies the options; false with an error line for a value that would not work.
bool Apply(const TCliOptions& Options, TSettings& Settings, TDestination& Computer) {
  if (Options.Has("name")) {
    const std::string name = Options.Get("name");
    // FindComputer may return the computer being edited, which is allowed, so set can keep or
    // re-case its own name. Only another computer holding that name is refused.
    TDestination* other = FindComputer(Settings, name);
    if (name.empty() || (other && other != &Computer)) {
      CliError(name.empty() ? "--name must not be empty" : "a computer named \"" + name + "\" exists already");
      return false;
    }
    // The name becomes an argument of the shutdown command: it must not look like an option or split.
    if (!IsSafeComputerName(name)) {
      CliError("--name: a computer name may not start with \"-\" nor hold blanks or control characters");
      return false;
    }
    // Each option is applied as soon as it passes its check. A later failure leaves the earlier
    // ones changed in memory, but both callers return 2 before SaveChange, so the file never sees
    // a partial change.
    Computer.SetComputername(name);
  }
  if (Options.Has("ip")) {
    const std::string ip = Options.Get("ip");
    if (!ParsesAsIPv4(ip) && !IsHostName(ip)) {
      CliError("--ip: \"" + ip + "\" is neither an IPv4 address nor a host name");
      return false;
    }
    Computer.SetIPAddress(ip);
  }
  if (Options.Has("mac")) {
    const std::string mac = Options.Get("mac");
    if (!ParsesAsMac(mac)) {
      CliError("--mac: \"" + mac + "\" is no MAC address (aa:bb:cc:dd:ee:ff)");
      return false;
    }
    Computer.SetMACAddress(mac);
  }
  if (Options.Has("bc")) {
    const std::string bc = Options.Get("bc");
    if (!ParsesAsIPv4(bc)) {
      CliError("--bc: \"" + bc + "\" is no IPv4 broadcast address");
      return false;
    }
    Computer.SetBCAddress(bc);
  }
  if (Options.Has("port")) {
    const std::string text = Options.Get("port");
    int32_t port = -1;
    // Accepts 0 to 65535 inclusive. For example, "70000", "-1" and text TryParseInteger rejects
    // all give the same error.
    if (!TIniFile::TryParseInteger(text, port) || port < 0 || port > 65535) {
      CliError("--port: \"" + text + "\" is no UDP port");
      return false;
    }
    Computer.SetWOLPort(port);
  }
  return true;
}

int RunAdd(const TCliContext& Context) {
  TCliOptions options;
  if (!ParseCliOptions(Context.Args, kOptions, options)) return 2;
  // Add needs --name, since the name is how other commands find the computer. Positional words are
  // refused.
  if (!options.Positional.empty() || !options.Has("name")) {
    CliError("computer add needs --name NAME (and takes no other words)");
    return 2;
  }
  auto settings = LoadForChange(Context);
  if (!settings) return 1;
  // The new computer is filled before it joins the list, so a refused option leaves the list
  // untouched.
  auto computer = std::make_unique<TDestination>();
  if (!Apply(options, *settings, *computer)) return 2;
  // The list takes ownership. The returned pointer is used for the name and GUID printed after a
  // successful save.
  const TDestination* added = settings->Computerlist().Add(std::move(computer));
  if (!SaveChange(*settings)) return 1;
  std::cout << "Added computer \"" << added->Computername() << "\" " << GUIDToString(added->GUID()) << "\n";
  return 0;
}

int RunSet(const TCliContext& Context) {
  TCliOptions options;
  // ParseSetOptions requires the name or GUID plus at least one option, and prints the given
  // message when either is missing.
  if (!ParseSetOptions(Context.Args, kOptions,
                       "computer set needs the computer's name or GUID and at least one option", options))
    return 2;
  auto settings = LoadForChange(Context);
  if (!settings) return 1;
  // The first word may be the computer's name or its GUID.
  TDestination* computer = FindComputer(*settings, options.Positional[0]);
  if (!computer) {
    CliError("no computer \"" + options.Positional[0] + "\"");
    return 1;
  }
  if (!Apply(options, *settings, *computer)) return 2;
  if (!SaveChange(*settings)) return 1;
  std::cout << "Changed computer \"" << computer->Computername() << "\"\n";
  return 0;
}

int RunRemove(const TCliContext& Context) {
  // Remove takes exactly one word, the name or GUID, and no options.
  if (Context.Args.size() != 1) {
    CliError("computer remove needs the computer's name or GUID");
    return 2;
  }
  auto settings = LoadForChange(Context);
  if (!settings) return 1;
  TDestination* computer = FindComputer(*settings, Context.Args[0]);
  if (!computer) {
    CliError("no computer \"" + Context.Args[0] + "\"");
    return 1;
  }
  // A job without its computer would fail every night; the jobs go first.
  std::string users;
  // Collects every job whose DestinationGUID is this computer's, as a quoted comma list for the
  // error, such as "Nightly", "VM".
  for (int i = 0; i < settings->CopyFileList().Count(); ++i)
    if (settings->CopyFileList()[i]->DestinationGUID() == computer->GUID())
      users += (users.empty() ? "\"" : ", \"") + settings->CopyFileList()[i]->Description() + "\"";
  if (!users.empty()) {
    CliError("computer \"" + computer->Computername() + "\" is the destination of the jobs " + users +
             "; remove or change them first");
    return 1;
  }
  // The name is copied first because the pointer is not used again once the entry has been removed
  // from the list.
  const std::string name = computer->Computername();
  settings->Computerlist().Remove(computer);
  if (!SaveChange(*settings)) return 1;
  std::cout << "Removed computer \"" << name << "\"\n";
  return 0;
}

const char kOptionHelp[] =
    "  --name NAME   the computer's name (used for the remote shutdown)\n"
    "  --ip ADDRESS  IPv4 address or host name, for the ping after Wake-on-LAN\n"
    "  --mac MAC     aa:bb:cc:dd:ee:ff, for Wake-on-LAN\n"
    "  --bc ADDRESS  broadcast address for Wake-on-LAN\n"
    "  --port PORT   Wake-on-LAN UDP port (7)";

// These namespace-scope objects register each subcommand with its usage, help text and handler
// before main runs. Add and set append the shared option help.
TCliCommandRegistration add({"computer add", "--name NAME [--ip A] [--mac M] [--bc B] [--port P]",
                             std::string("adds a destination computer\n") + kOptionHelp, RunAdd});
TCliCommandRegistration set({"computer set", "NAME|GUID [--name N] [--ip A] [--mac M] [--bc B] [--port P]",
                             std::string("changes a destination computer\n") + kOptionHelp, RunSet});
TCliCommandRegistration remove({"computer remove", "NAME|GUID",
                                "removes a destination computer that no copy job uses", RunRemove});
}  // namespace
