// pallaston-cli job add|set|remove: the copy jobs, without the window program.

#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_edit.h"
#include "cli/cli_entry_edit.h"
#include "cli/command.h"
#include "config/u_settings.h"
#include "util/guid.h"
#include "util/textcase.h"

namespace {
const std::vector<std::string> kOptions = {"description", "computer", "target", "source",
                                           "wol", "shutdownfile", "shutdown"};

// Writes each given option into Job in a fixed order (description, computer, target, sources, then
// the switches) and stops at the first invalid one with a CliError. Options before it are already
// set on Job, but both callers return 2 before SaveChange, so nothing is written to the settings
// file.
bool Apply(const TCliOptions& Options, TSettings& Settings, TCopyFile& Job) {
  if (Options.Has("description")) Job.SetDescription(Options.Get("description"));
  if (Options.Has("computer")) {
    // The computer is looked up by name or GUID, and the job keeps only its GUID.
    const TDestination* computer = FindComputer(Settings, Options.Get("computer"));
    if (!computer) {
      CliError("--computer: no computer \"" + Options.Get("computer") + "\" (pallaston-cli computer add)");
      return false;
    }
    Job.SetDestinationGUID(computer->GUID());
  }
  if (Options.Has("target")) {
    const std::string target = Options.Get("target");
    // Only a leading slash is checked: "mnt/share" or an empty value is rejected.
    if (target.empty() || target[0] != '/') {
      CliError("--target: \"" + target + "\" is not an absolute path");
      return false;
    }
    Job.SetDestinationPath(target);
  }
  if (Options.Has("source")) {
    // Every repetition of --source is collected, and SetFilenames replaces the job's whole list
    // with them.
    std::vector<std::string> sources = Options.All("source");
    // All entries are checked before the list is set, so a relative third entry leaves the old
    // list untouched.
    for (const std::string& s : sources)
      if (s.empty() || s[0] != '/') {
        CliError("--source: \"" + s + "\" is not an absolute path");
        return false;
      }
    Job.SetFilenames(sources);
  }
  // A table of member-function pointers lets the three 1|0 switches share one parse and one error
  // text.
  struct {
    const char* Name;
    void (TCopyFile::*Set)(bool);
  } switches[] = {{"wol", &TCopyFile::SetWOL},
                  {"shutdownfile", &TCopyFile::SetCreateShutdownFile},
                  {"shutdown", &TCopyFile::SetShutdownDestination}};
  for (const auto& s : switches) {
    if (!Options.Has(s.Name)) continue;
    bool value = false;
    // For example, "--wol yes" fails here and prints "--wol takes 1 or 0".
    if (!ParseSwitch(Options.Get(s.Name), value)) {
      CliError(std::string("--") + s.Name + " takes 1 or 0");
      return false;
    }
    (Job.*s.Set)(value);
  }
  return true;
}

// Exit status 2 means a bad command line or invalid option, 1 means the settings could not be
// loaded or saved, and 0 means the job was added.
int RunAdd(const TCliContext& Context) {
  TCliOptions options;
  if (!ParseCliOptions(Context.Args, kOptions, options)) return 2;
  // Positional arguments are refused; the three switches stay optional and keep the job's defaults
  // when absent.
  if (!options.Positional.empty() || !options.Has("description") || !options.Has("computer") ||
      !options.Has("target") || !options.Has("source")) {
    CliError("job add needs --description, --computer, --target and at least one --source");
    return 2;
  }
  auto settings = LoadForChange(Context);
  if (!settings) return 1;
  auto job = std::make_unique<TCopyFile>();
  // A fresh GUID is set before Apply, so on an invalid option the unsaved job is simply dropped
  // with its unique_ptr.
  job->SetGUID(NewGUID());
  if (!Apply(options, *settings, *job)) return 2;
  // Add takes ownership; after the move only the returned pointer reaches the stored job.
  const TCopyFile* added = settings->CopyFileList().Add(std::move(job));
  if (!SaveChange(*settings)) return 1;
  std::cout << "Added job \"" << added->Description() << "\" " << GUIDToString(added->GUID()) << "\n";
  return 0;
}

int RunSet(const TCliContext& Context) {
  TCliOptions options;
  // The message is handed to the parser for its failure case; Positional[0] is read below only
  // after this succeeds.
  if (!ParseSetOptions(Context.Args, kOptions,
                       "job set needs the job (description, GUID or number) and at least one option", options))
    return 2;
  auto settings = LoadForChange(Context);
  if (!settings) return 1;
  bool ambiguous = false;
  TCopyFile* job = FindJob(*settings, options.Positional[0], ambiguous);
  // An ambiguous match ends with status 1 and no message of its own here.
  if (ambiguous) return 1;
  if (!job) {
    CliError("no job \"" + options.Positional[0] + "\"");
    return 1;
  }
  if (!Apply(options, *settings, *job)) return 2;
  if (!SaveChange(*settings)) return 1;
  std::cout << "Changed job \"" << job->Description() << "\"\n";
  return 0;
}

int RunRemove(const TCliContext& Context) {
  // The arguments are not parsed as options: exactly one word, the job, is accepted.
  if (Context.Args.size() != 1) {
    CliError("job remove needs the job (description, GUID or number)");
    return 2;
  }
  auto settings = LoadForChange(Context);
  if (!settings) return 1;
  bool ambiguous = false;
  TCopyFile* job = FindJob(*settings, Context.Args[0], ambiguous);
  if (ambiguous) return 1;
  if (!job) {
    CliError("no job \"" + Context.Args[0] + "\"");
    return 1;
  }
  // The description is copied before Remove, so the message does not read from the job after it
  // leaves the list.
  const std::string description = job->Description();
  settings->CopyFileList().Remove(job);
  if (!SaveChange(*settings)) return 1;
  std::cout << "Removed job \"" << description << "\"\n";
  return 0;
}

// Shared by the help of add and set.
const char kOptionHelp[] =
    "  --description TEXT  the job's name in the log and the report\n"
    "  --computer NAME     the destination computer (name or GUID)\n"
    "  --target FOLDER     the target folder (absolute; a mounted share)\n"
    "  --source PATH       a source entry (absolute; * and ? in the file name); repeat for more;\n"
    "                      on job set, the given entries replace all\n"
    "  --wol 1|0           wake the computer first\n"
    "  --shutdownfile 1|0  write shutdownfile.txt into the target folder at the end of the run\n"
    "  --shutdown 1|0      ask the computer to shut down at the end of the run";

// These namespace-scope objects register the three commands when the program initialises its
// statics.
TCliCommandRegistration add({"job add", "--description D --computer C --target T --source S [...]",
                             std::string("adds a copy job\n") + kOptionHelp, RunAdd});
TCliCommandRegistration set({"job set", "JOB [--description D] [--computer C] [--target T] [--source S ...]",
                             std::string("changes a copy job (JOB: description, GUID or number from 0)\n") + kOptionHelp,
                             RunSet});
TCliCommandRegistration remove({"job remove", "JOB", "removes a copy job (description, GUID or number from 0)", RunRemove});
}  // namespace
