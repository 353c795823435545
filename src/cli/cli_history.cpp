#include "cli/cli_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "cli/cli_entry_edit.h"
#include "cli/cli_log_view.h"
#include "copy/checksum_manifest.h"
#include "copy/destination_wait.h"
#include "copy/file_pattern.h"
#include "copy/generations.h"
#include "config/u_settings.h"
#include "util/datetime.h"
#include "util/journal_stream.h"

namespace {
// The names in Folder of the files the job's entries copy: a single entry's file name, and for a pattern
// the regular files it matches, less those that are generations of another match.
std::vector<std::string> CopiedNames(const TCopyFile& Job, int Folder) {
  std::vector<std::string> folderNames;
  const int own = openat(Folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own >= 0) {
    if (DIR* dir = fdopendir(own)) {
      while (dirent* e = readdir(dir)) folderNames.push_back(e->d_name);
      closedir(dir);
    } else {
      close(own);
    }
  }
  std::set<std::string> names;
  for (const std::string& entry : Job.Filenames()) {
    const std::string pattern = ExtractFileName(entry);
    if (!HasWildcard(entry)) {
      names.insert(pattern);
      continue;
    }
    for (const std::string& name : folderNames) {
      if (name == "." || name == ".." || name == TChecksumManifest::FileName || name[0] == '.' ||
          !MatchesWildcard(pattern, name))
        continue;
      struct stat st {};
      if (fstatat(Folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) names.insert(name);
    }
  }
  std::vector<std::string> result;
  for (const std::string& name : names) {
    bool generation = false;
    for (const std::string& other : names)
      if (other != name && !GenerationStampOf(other, name).empty()) generation = true;
    if (!generation) result.push_back(name);
  }
  return result;
}

std::unique_ptr<TSettings> LoadHistorySettings(const TCliContext& Context) {
  // Said at once: on the defaults the command would list nothing and look as if all were well.
  if (geteuid() != 0) {
    CliError("generations, verify, restore and prune need root: they read the settings, which only root may "
             "read, and the kept copies at the destination whatever their owner; start them as root (sudo)");
    return nullptr;
  }
  auto settings = std::make_unique<TSettings>();
  settings->SetOnShowMessage([](const std::string& Text) { CliError(Text); });
  try {
    settings->LoadFromFile(Context.ConfigPath);
  } catch (const std::exception& e) {
    CliError("settings " + Context.ConfigPath + ": " + e.what());
    return nullptr;
  }
  // The loader has said why it could not read the file.
  if (settings->ReadFailed()) return nullptr;
  if (access(Context.ConfigPath.c_str(), F_OK) != 0) {
    CliError("settings file " + Context.ConfigPath + " not found");
    return nullptr;
  }
  return settings;
}

bool OpenHistoryJobs(TSettings& Settings, const std::vector<std::string>& Which, std::vector<THistoryJob>& Jobs) {
  std::vector<const TCopyFile*> chosen;
  if (Which.empty()) {
    for (int i = 0; i < Settings.CopyFileList().Count(); ++i) chosen.push_back(Settings.CopyFileList()[i]);
  } else {
    for (const std::string& word : Which) {
      bool ambiguous = false;
      const TCopyFile* job = FindJob(Settings, word, ambiguous);
      if (!job) {
        if (!ambiguous) CliError("no job \"" + word + "\" (pallaston-cli config show lists them)");
        return false;
      }
      chosen.push_back(job);
    }
  }
  // The destinations are reached as a run reaches them: every computer woken first, then per job the
  // wait for its ping and its target folder, with the run's lines on standard error (standard output is
  // the command's own). A sleeping destination then answers in time instead of failing the command.
  const char* term = getenv("TERM");
  TCliLogView view(STDERR_FILENO, isatty(STDERR_FILENO) == 1 && !(term && std::string(term) == "dumb"));
  view.SetJournal(IsJournalStream(STDERR_FILENO));
  const TDestinationLog log = [&view](const std::string& Text, bool Replace) {
    view.AddLine(FormatDateTime("yyyy.mm.dd hh:nn:ss", Now()) + ": " + Text, Replace);
  };
  const TProgramm& programm = Settings.Programm();
  for (const TCopyFile* job : chosen)
    if (const TDestination* computer = Settings.Computerlist().Computer(job->DestinationGUID()); computer && job->WOL())
      WakeUpDestination(*computer, log);
  for (const TCopyFile* job : chosen) {
    THistoryJob history;
    history.Job = job;
    history.Description = job->Description();
    history.Policy = JobPolicy(programm.Keep(), job->Keep());
    history.Folder = std::make_unique<TTargetFolder>();
    history.Folder->SetAllowLocalTarget(programm.AllowLocalTarget());
    const TDestination* computer = Settings.Computerlist().Computer(job->DestinationGUID());
    if (!computer) {
      // A run passes such a job over; its kept copies are still there to be read.
      log("Zielcomputer des Jobs \"" + job->Description() + "\" nicht gefunden, nur der Zielpfad wird geprüft", false);
    }
    TDestinationWait wait;
    wait.Address = computer ? computer->IPAddress() : std::string();
    wait.TimeOutWOL = programm.TimeOutWOL();
    wait.TimeOutStartUp = programm.TimeOutStartUp();
    wait.Log = log;
    TDestinationResult reached;
    if (computer) {
      reached = WaitForDestination(*history.Folder, job->DestinationPath(), wait);
    } else {
      reached.Check = history.Folder->Open(job->DestinationPath(), TTargetFolder::kCallLimit);
      reached.Reach = reached.Check.Ok() ? TDestinationReach::drReached : TDestinationReach::drNoFolder;
    }
    if (reached.Reach == TDestinationReach::drNoResponse)
      history.Error = "the destination computer " + computer->Computername() + " (" + computer->IPAddress() +
                      ") did not answer ping within " + std::to_string(programm.TimeOutWOL()) + " s (TimeOutWOL)";
    else if (!reached.Ok())
      history.Error = "target folder " + job->DestinationPath() + ": " + reached.Check.Reason;
    else
      history.Names = CopiedNames(*job, history.Folder->Fd());
    Jobs.push_back(std::move(history));
  }
  view.Finish();
  return true;
}
}  // namespace

std::unique_ptr<TSettings> LoadHistoryJobs(const TCliContext& Context, const std::vector<std::string>& Which,
                                           std::vector<THistoryJob>& Jobs) {
  std::unique_ptr<TSettings> settings = LoadHistorySettings(Context);
  if (!settings || !OpenHistoryJobs(*settings, Which, Jobs)) return nullptr;
  return settings;
}

std::unique_ptr<TSettings> LoadOneHistoryJob(const TCliContext& Context, const std::string& Name, THistoryJob& Job,
                                             int& Status) {
  std::vector<THistoryJob> jobs;
  std::unique_ptr<TSettings> settings = LoadHistoryJobs(Context, {Name}, jobs);
  Status = 2;
  if (!settings) return nullptr;
  Job = std::move(jobs.front());
  if (!Job.Error.empty()) {
    CliError(Job.Error);
    Status = 1;
    return nullptr;
  }
  Status = 0;
  return settings;
}
