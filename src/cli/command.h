#pragma once
// The commands of pallaston-cli. Each command lives in a file of its own and registers itself with a
// static TCliCommandRegistration, so adding one touches no other file.

#include <string>
#include <vector>

struct TCliContext {
  std::string ConfigPath;             // settings file: --config PATH, else the executable's path + ".ini"
                                      // when that exists, else /etc/pallaston/pallaston.ini
  bool ConfigNamed = false;           // --config named it
  std::string LogFolder;              // where saved run logs and the job log go
  std::vector<std::string> Args;      // the words after the command's name
};

struct TCliCommand {
  std::string Name;                   // one or two words, for example "run" or "snapshots list"
  std::string Usage;                  // the arguments, for the help text
  std::string Help;                   // one line for the list; lines after a "\n" are shown by COMMAND --help
  int (*Run)(const TCliContext&);     // exit status
};

std::vector<TCliCommand>& CliCommands();

struct TCliCommandRegistration {
  explicit TCliCommandRegistration(TCliCommand Command) { CliCommands().push_back(std::move(Command)); }
};

// Writes an error line to standard error, prefixed with the program name.
void CliError(const std::string& Text);
