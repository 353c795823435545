#pragma once
// The history of each copied file in its target folder: the step at which a finished copy takes its name
// (the copy it replaces kept as a generation, the checksum manifest brought up to date) and the pruning of
// generations by the retention policy. Both work on the open folder only, touch only NAME, names of the
// form NAME.STAMP that the manifest knows as this program's, the manifest and its temporaries, and leave
// after a kill at any point NAME old or new and complete, every generation intact and a manifest that
// lists only complete copies.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "copy/checksum_lock.h"
#include "copy/retention_policy.h"

struct TCommitResult {
  std::string Error;       // empty: the new copy has its name
  std::string Generation;  // the name the replaced copy keeps, when history is kept and there was one
  std::vector<std::string> Notes;  // for the log: what was finished of an interrupted earlier run
  std::string Stamp;               // the new copy's completion time, as recorded
  bool Ok() const { return Error.empty(); }
};

class THostCopies;

// Which records of a checksum file a change of it carries on: Name's, and those of files the folder holds
// (whoever writes the share could fill the file with records of files that do not exist). Every change
// loads with it: a change that loaded less would write the rest of the file away.
std::function<bool(const std::string&)> HeldIn(int Folder, const std::string& Name);

// Gives the complete, flushed temporary Temporary the name Name in Folder. Hash is its checksum (empty
// when not known). With a policy that keeps history, the copy it replaces is kept as NAME.STAMP (its
// completion time). Mode is the source's mode, recorded for a restore (0: not known). On failure Name is
// as it was and the temporary is left to the caller.
// Everything from the reading of the manifest to its last writing happens under the folder's checksum
// lock (copy/checksum_lock.h), waited for as Wait says; a lock that stays busy fails the commit before
// anything is changed. MadeHere (when given) are this host's records of the copies it made of Name: those
// that the checksum file no longer lists (it was set aside) are listed again as this host's.
TCommitResult CommitCopy(int Folder, const std::string& Name, const std::string& Temporary, const std::string& Hash,
                         const TRetentionPolicy& Policy, mode_t Mode = 0, const TChecksumLockWait& Wait = {},
                         const THostCopies* MadeHere = nullptr);

struct TPruneResult {
  std::vector<std::string> Kept;    // NAME first, then the kept generations, newest first
  std::vector<std::string> Pruned;  // removed (or, dry, to be removed), newest first
  // Listed generations that another host made: never counted or removed by this host's policy.
  std::vector<std::string> OtherHosts;
  std::string Error;
};

// Applies Policy to the generations of Name that this program made on this host (see TManifestEntry::Host).
// Nothing happens when the policy keeps no history; NAME is never removed. Dry: only says what would
// happen. Not dry, it works under the folder's checksum lock, on the manifest as read under it.
TPruneResult PruneGenerations(int Folder, const std::string& Name, const TRetentionPolicy& Policy, bool Dry,
                              const TChecksumLockWait& Wait = {});

// Called between the steps that change the folder, with the step's name ("announced", "kept", "renamed",
// "recorded", "pruned"): lets a test kill the process at each of them. None by default.
void SetHistoryStepHook(void (*Hook)(const char* Step));
// Raises the hook for a step of the copy around these ("indexed": this host has the new copy's index;
// "recycled", "patched": a generation became the new copy's temporary, and its changed blocks are written).
void HistoryStep(const char* Step);
