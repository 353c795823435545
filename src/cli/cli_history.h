#pragma once
// What the history commands (verify, generations, restore, prune) share: the jobs a command line names,
// each job's destination woken and waited for as a run does it (Wake-on-LAN, ping, the target folder within
// TimeOutStartUp), and the names of the files the job copies there.

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "copy/retention_policy.h"
#include "copy/target_folder.h"

class TCopyFile;
class TSettings;

struct THistoryJob {
  const TCopyFile* Job = nullptr;
  std::string Description;
  TRetentionPolicy Policy;
  std::unique_ptr<TTargetFolder> Folder;  // open, or Error says why not
  std::string Error;
  // The files the job copies that are in the folder (or have generations there), sorted.
  std::vector<std::string> Names;
};

// Loads the settings of Context, reaches the destinations of the jobs named by Which (all jobs when empty)
// and opens their folders; the waits' lines go to standard error.
// Answers the settings, which the jobs point into; null after an error line (settings that cannot be
// read, a name that matches no job).
std::unique_ptr<TSettings> LoadHistoryJobs(const TCliContext& Context, const std::vector<std::string>& Which,
                                           std::vector<THistoryJob>& Jobs);

// The same for a command on the copies of the one job Name: its settings and Job, or null after an error
// line with Status the command's exit status (2: settings or name unusable, 1: the destination).
std::unique_ptr<TSettings> LoadOneHistoryJob(const TCliContext& Context, const std::string& Name, THistoryJob& Job,
                                             int& Status);
