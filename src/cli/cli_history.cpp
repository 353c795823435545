#include "cli/cli_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "cli/cli_entry_edit.h"
#include "copy/checksum_manifest.h"
#include "copy/file_pattern.h"
#include "copy/generations.h"
#include "config/u_settings.h"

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
  auto settings = std::make_unique<TSettings>();
  settings->SetOnShowMessage([](const std::string& Text) { CliError(Text); });
  try {
    settings->LoadFromFile(Context.ConfigPath);
  } catch (const std::exception& e) {
    CliError("settings " + Context.ConfigPath + ": " + e.what());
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
  for (const TCopyFile* job : chosen) {
    THistoryJob history;
    history.Job = job;
    history.Description = job->Description();
    history.Policy = JobPolicy(Settings.Programm().Keep(), job->Keep());
    history.Folder = std::make_unique<TTargetFolder>();
    history.Folder->SetAllowLocalTarget(Settings.Programm().AllowLocalTarget());
    TTargetCheck check = history.Folder->Open(job->DestinationPath(), TTargetFolder::kCallLimit);
    if (!check.Ok())
      history.Error = "target folder " + job->DestinationPath() + ": " + check.Reason;
    else
      history.Names = CopiedNames(*job, history.Folder->Fd());
    Jobs.push_back(std::move(history));
  }
  return true;
}
}  // namespace

std::unique_ptr<TSettings> LoadHistoryJobs(const TCliContext& Context, const std::vector<std::string>& Which,
                                           std::vector<THistoryJob>& Jobs) {
  std::unique_ptr<TSettings> settings = LoadHistorySettings(Context);
  if (!settings || !OpenHistoryJobs(*settings, Which, Jobs)) return nullptr;
  return settings;
}
