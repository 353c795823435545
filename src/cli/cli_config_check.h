#pragma once
// The strict reading of a settings file behind `config check`, and the look at the machine that
// `run --dry-run` shares with it: which snapshot provider serves a job's sources, and whether a target
// folder is a place a copy may go to.

#include <string>
#include <vector>

class TSettings;
class TCopyFile;
class TProgramm;

struct TSettingsProblem {
  std::string Section;  // empty for the file itself
  std::string Key;      // empty for a whole section or the file
  std::string Text;
};

// "[Section] Key: text".
std::string FormatProblem(const TSettingsProblem& Problem);

// The snapshot provider that would serve the sources of Job on each volume, or why none can.
struct TSourceVolumePlan {
  std::string MountPoint;              // with trailing "/"
  std::vector<std::string> Entries;    // the job's source entries on it
  std::string Provider;                // "btrfs", "reflink", "libvirt", "none (live files)"; empty when none can
  std::string Reason;                  // why none can
};
// Asks the providers in the order of a run: SnapshotProvider of Program, with LibvirtURI for libvirt.
std::vector<TSourceVolumePlan> PlanSnapshots(const TCopyFile& Job, const TProgramm& Program);

// The snapshot plan of one job, as the check found it.
struct TJobPlan {
  std::string Description;
  std::vector<TSourceVolumePlan> Volumes;
};

// Every problem of the settings file at Path; empty when there is none. Settings receives what loaded;
// Plans, when given, which snapshot provider each job would get.
std::vector<TSettingsProblem> CheckSettingsFile(const std::string& Path, TSettings& Settings,
                                                std::vector<TJobPlan>* Plans = nullptr);

// Empty when Folder can take copies; otherwise why not (missing, not a folder, on the filesystem that
// holds "/" unless local targets are allowed).
std::string TargetFolderProblem(const std::string& Folder, bool AllowLocalTarget);

// Empty when Path (a file or folder that this program trusts as root) can only be changed by root or
// the user running the program; otherwise why not.
std::string OwnershipProblem(const std::string& Path);

// Address checks shared with the commands that add and change computers.
bool ParsesAsIPv4(const std::string& Text);
bool IsHostName(const std::string& Text);
bool ParsesAsMac(const std::string& Text);
