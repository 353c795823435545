#pragma once
// The history of each copied file in its target folder: the step at which a finished copy takes its name
// (the copy it replaces kept as a generation, the checksum manifest brought up to date) and the pruning of
// generations by the retention policy. Both work on the open folder only, touch only NAME, names of the
// form NAME.STAMP that the manifest knows as this program's, the manifest and its temporaries, and leave
// after a kill at any point NAME old or new and complete, every generation intact and a manifest that
// lists only complete copies.

#include <string>
#include <vector>

#include "copy/retention_policy.h"

struct TCommitResult {
  std::string Error;       // empty: the new copy has its name
  std::string Generation;  // the name the replaced copy keeps, when history is kept and there was one
  std::vector<std::string> Notes;  // for the log: what was finished of an interrupted earlier run
  bool Ok() const { return Error.empty(); }
};

// Gives the complete, flushed temporary Temporary the name Name in Folder. Hash is its SHA-256 (empty
// when not known). With a policy that keeps history, the copy it replaces is kept as NAME.STAMP (its
// completion time). On failure Name is as it was and the temporary is left to the caller.
TCommitResult CommitCopy(int Folder, const std::string& Name, const std::string& Temporary, const std::string& Hash,
                         const TRetentionPolicy& Policy);

struct TPruneResult {
  std::vector<std::string> Kept;    // NAME first, then the kept generations, newest first
  std::vector<std::string> Pruned;  // removed (or, dry, to be removed), newest first
  std::string Error;
};

// Applies Policy to the generations of Name that this program made. Nothing happens when the policy keeps
// no history; NAME is never removed. Dry: only says what would happen.
TPruneResult PruneGenerations(int Folder, const std::string& Name, const TRetentionPolicy& Policy, bool Dry);

// Called between the steps that change the folder, with the step's name ("announced", "kept", "renamed",
// "recorded", "pruned"): lets a test kill the process at each of them. None by default.
void SetHistoryStepHook(void (*Hook)(const char* Step));
// Raises the hook for a step of the copy around these ("indexed": this host has the new copy's index).
void HistoryStep(const char* Step);
