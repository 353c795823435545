// pallaston-cli: the run without a window, for servers, cron and systemd timers, and the admin commands.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "cli/command.h"
#include "config/settings_location.h"
#include "copy/copy_worker.h"
#include "run/log_priority.h"
#include "util/journal_stream.h"
#include "util/process_protection.h"

std::vector<TCliCommand>& CliCommands() {
  static std::vector<TCliCommand> commands;
  return commands;
}

void CliError(const std::string& Text) {
  // In the journal every line of standard error would count as a note; an error line says it is one.
  static const bool journal = IsJournalStream(STDERR_FILENO);
  std::string prefix;
  if (journal) {
    const TLogPriority priority = LogTextPriority(Text);
    prefix = JournalPrefix(priority == TLogPriority::Info ? TLogPriority::Error : priority);
  }
  std::cerr << prefix << "pallaston-cli: " << Text << std::endl;
}

namespace {
std::string ExecutablePath() {
  std::string path = RunningProgramPath();
  return path.empty() ? std::string("pallaston-cli") : path;
}

std::string BesideConfigPath(const std::string& Exe) {
  std::string path = Exe;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
  return path + ".ini";
}

std::string FirstLine(const std::string& Text) { return Text.substr(0, Text.find('\n')); }

void PrintCommandHelp(const TCliCommand& Command) {
  std::cout << "Usage: pallaston-cli [--config PATH] " << Command.Name << (Command.Usage.empty() ? "" : " ")
            << Command.Usage << "\n\n" << FirstLine(Command.Help) << "\n";
  const size_t rest = Command.Help.find('\n');
  if (rest != std::string::npos) std::cout << Command.Help.substr(rest) << "\n";
}

void PrintUsage(std::ostream& Out) {
  Out << "Usage: pallaston-cli [--config PATH] COMMAND [ARGUMENTS]\n\nCommands:\n";
  std::vector<TCliCommand> commands = CliCommands();
  std::sort(commands.begin(), commands.end(), [](auto& A, auto& B) { return A.Name < B.Name; });
  for (const TCliCommand& c : commands) {
    std::string head = c.Name + (c.Usage.empty() ? "" : " " + c.Usage);
    Out << "  " << head;
    if (head.size() < 34) Out << std::string(34 - head.size(), ' ');
    else Out << "\n  " << std::string(34, ' ');
    Out << FirstLine(c.Help) << "\n";
  }
  Out << "\n\"/A\" (any letter case) is the same as \"run\". The settings file is the one --config names, else\n"
         "the program's path with \".ini\" when that file exists, else /etc/pallaston/pallaston.ini.\n"
         "pallaston-cli COMMAND --help describes a command; --version prints the version.\n"
         "\nExit status: 0 when everything succeeded (for run: every job), 1 when something failed, 2 for a\n"
         "wrong command line or unreadable settings, 3 when every job of run succeeded but the report mail,\n"
         "a shutdown file, a shutdown request or the metrics file failed, 75 when another run of the same\n"
         "settings is going on (run starts nothing then), 128+N when run was ended by signal N (130: Ctrl+C).\n"
         "The first Ctrl+C during run stops the running job and starts no further job; the second ends at once.\n";
}

bool IsAutomaticSwitch(const std::string& Word) { return Word == "/A" || Word == "/a"; }


// A handler, not SIG_IGN: programs that the CLI starts (the shutdown command) get the default back.
void OnBrokenPipe(int) {}
}  // namespace

int main(int argc, char** argv) {
  // A job's copy worker is this program started again: it does nothing else (no window, no settings).
  if (IsCopyWorkerCall(argc, argv)) return CopyWorkerMain();
  ProtectProcessMemory();
  // A reader of the log that goes away (| head, a closed ssh session) must not kill a run halfway,
  // leaving its snapshot and a partial copy behind; the writes fail and the run goes on.
  struct sigaction brokenPipe {};
  brokenPipe.sa_handler = OnBrokenPipe;
  sigemptyset(&brokenPipe.sa_mask);
  sigaction(SIGPIPE, &brokenPipe, nullptr);

  const std::string exe = ExecutablePath();
  TCliContext context;
  context.ConfigPath = DefaultSettingsFile(BesideConfigPath(exe));
  bool commandHelp = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--config" || word == "-c") {
      if (i + 1 >= argc) {
        CliError("--config needs a path");
        return 2;
      }
      context.ConfigPath = argv[++i];
      context.ConfigNamed = true;
    } else if (word.rfind("--config=", 0) == 0) {
      context.ConfigPath = word.substr(9);
      context.ConfigNamed = true;
    } else if (word == "--help" || word == "-h") {
      if (words.empty()) {
        PrintUsage(std::cout);
        return 0;
      }
      commandHelp = true;
    } else if (word == "--version" && words.empty()) {
      words.push_back("version");
    } else {
      words.push_back(IsAutomaticSwitch(word) ? "run" : word);
    }
  }
  if (words.empty()) {
    PrintUsage(std::cerr);
    return 2;
  }
  // The longest command name that the words start with wins ("snapshots delete" before "snapshots").
  const TCliCommand* best = nullptr;
  size_t bestWords = 0;
  for (const TCliCommand& c : CliCommands()) {
    std::vector<std::string> nameWords;
    size_t start = 0;
    while (start <= c.Name.size()) {
      size_t space = c.Name.find(' ', start);
      nameWords.push_back(c.Name.substr(start, space == std::string::npos ? std::string::npos : space - start));
      if (space == std::string::npos) break;
      start = space + 1;
    }
    if (nameWords.size() > words.size() || nameWords.size() <= bestWords) continue;
    if (std::equal(nameWords.begin(), nameWords.end(), words.begin())) {
      best = &c;
      bestWords = nameWords.size();
    }
  }
  if (!best) {
    // "snapshots" alone: name the commands it begins, not the whole list.
    std::vector<std::string> begun;
    for (const TCliCommand& c : CliCommands())
      if (c.Name.rfind(words.front() + " ", 0) == 0) begun.push_back(c.Name);
    if (!begun.empty()) {
      std::sort(begun.begin(), begun.end());
      // "computer --help": the commands of the group, each with its arguments and first help line.
      if (commandHelp) {
        std::cout << "Usage: pallaston-cli [--config PATH] " << words.front() << " SUBCOMMAND ...\n\n";
        for (const std::string& n : begun)
          for (const TCliCommand& c : CliCommands())
            if (c.Name == n) {
              const std::string head = c.Name + (c.Usage.empty() ? "" : " " + c.Usage);
              std::cout << "  " << head << "\n      " << FirstLine(c.Help) << "\n";
            }
        std::cout << "\npallaston-cli " << words.front() << " SUBCOMMAND --help describes one.\n";
        return 0;
      }
      std::string names;
      for (const std::string& n : begun) names += (names.empty() ? "" : ", ") + n;
      CliError("\"" + words.front() + "\" needs one of: " + names);
      return 2;
    }
    CliError("unknown command \"" + words.front() + "\" (pallaston-cli --help lists the commands)");
    return 2;
  }
  if (commandHelp) {
    PrintCommandHelp(*best);
    return 0;
  }
  context.LogFolder = RunLogFolder(context.ConfigPath, exe);
  context.Args.assign(words.begin() + static_cast<long>(bestWords), words.end());
  return best->Run(context);
}
