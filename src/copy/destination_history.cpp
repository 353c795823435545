#include "copy/destination_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "copy/checksum_manifest.h"
#include "copy/generations.h"

namespace {
void (*GStepHook)(const char*) = nullptr;
void Step(const char* Name) {
  if (GStepHook) GStepHook(Name);
}

std::string Why(const std::string& What, int Errno) { return What + " (" + std::strerror(Errno) + ")"; }

// Keeps the copy at Name as a generation: a second name (a hard link) where the filesystem has them, so
// that Name stays in place until the new copy replaces it; else a rename, after which, for a moment, the
// newest generation is the only complete copy. Answers the generation's name or empty with Error set.
std::string KeepAsGeneration(int Folder, const std::string& Name, const struct stat& Old, time_t Completed,
                             std::string& Error) {
  for (int tries = 0; tries < 120; ++tries) {
    const std::string generation = GenerationName(Name, Completed + tries);
    struct stat there {};
    if (fstatat(Folder, generation.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      // An earlier run that was killed right after this step made it already.
      if (S_ISREG(there.st_mode) && there.st_ino == Old.st_ino) return generation;
      continue;  // a name of another copy, or another program's file: never replaced
    }
    if (linkat(Folder, Name.c_str(), Folder, generation.c_str(), 0) == 0) return generation;
    if (errno == EEXIST) continue;
    if (renameat2(Folder, Name.c_str(), Folder, generation.c_str(), RENAME_NOREPLACE) == 0) return generation;
    if (errno == EEXIST) continue;
    if (errno == EINVAL) {
      // A filesystem that knows no RENAME_NOREPLACE: the look above has just found the name free.
      if (renameat(Folder, Name.c_str(), Folder, generation.c_str()) == 0) return generation;
    }
    Error = Why("Can't keep the old copy as " + generation, errno);
    return "";
  }
  Error = "Can't keep the old copy: every name for its completion time is taken";
  return "";
}
}  // namespace

TCommitResult CommitCopy(int Folder, const std::string& Name, const std::string& Temporary, const std::string& Hash,
                         const TRetentionPolicy& Policy) {
  TCommitResult result;
  TChecksumManifest manifest;
  std::string error;
  if (!manifest.Load(Folder, &error)) {
    result.Error = "Can't read " + std::string(TChecksumManifest::FileName) + ": " + error;
    return result;
  }
  if (!manifest.Problems().empty())
    result.Notes.push_back(std::string(TChecksumManifest::FileName) + " was damaged (" + manifest.Problems().front() +
                           "); it is written anew from what this program knows");
  if (!manifest.Pending().empty() && manifest.Pending().count(Name))
    result.Notes.push_back("Finished the checksum record of " + Name + " that an interrupted run left");
  manifest.Reconcile(Folder, Name);

  struct stat temporary {};
  if (fstatat(Folder, Temporary.c_str(), &temporary, AT_SYMLINK_NOFOLLOW) != 0) {
    result.Error = Why("Can't find the new copy " + Temporary, errno);
    return result;
  }
  const time_t now = HistoryNow();
  // Announced before the rename: a run killed after it still knows the checksum of what NAME then is.
  manifest.SetPending({Name, Hash, GenerationStamp(now), temporary.st_ino});
  // NAME is not listed while it is being replaced: a run killed after the rename would leave its old
  // checksum over the new copy.
  if (const TManifestEntry* current = manifest.Find(Name)) {
    TManifestEntry held = *current;
    held.Held = true;
    manifest.Set(held);
  }
  if (std::string e = manifest.Save(Folder); !e.empty()) {
    result.Error = "Can't write " + std::string(TChecksumManifest::FileName) + ": " + e;
    return result;
  }

  Step("announced");
  struct stat old {};
  const bool hasOld = fstatat(Folder, Name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  if (Policy.KeepsHistory() && hasOld) {
    const TManifestEntry* entry = manifest.Find(Name);
    time_t completed = entry && !entry->Stamp.empty() ? ParseGenerationStamp(entry->Stamp) : -1;
    // A copy of an earlier version has no record: its last change of inode data is the rename that
    // gave it its name (its modification time is that of the source).
    if (completed == -1) completed = old.st_ctim.tv_sec;
    result.Generation = KeepAsGeneration(Folder, Name, old, completed, result.Error);
    if (result.Generation.empty()) return result;
    const std::string stamp = GenerationStampOf(Name, result.Generation);
    manifest.Set({result.Generation, entry ? entry->Hash : "", stamp, old.st_ino});
    if (fsync(Folder) != 0) {
      result.Error = Why("Can't write the folder", errno);
      return result;
    }
    Step("kept");
  }
  if (renameat(Folder, Temporary.c_str(), Folder, Name.c_str()) != 0) {
    result.Error = Why("Can't create file: " + Name, errno);
    return result;
  }
  // The new name must survive a crash as well as the data.
  fsync(Folder);
  Step("renamed");
  manifest.Reconcile(Folder, Name);
  if (std::string e = manifest.Save(Folder); !e.empty())
    result.Notes.push_back("Can't write " + std::string(TChecksumManifest::FileName) + " (" + e +
                           "); the next run writes it");
  Step("recorded");
  return result;
}

TPruneResult PruneGenerations(int Folder, const std::string& Name, const TRetentionPolicy& Policy, bool Dry) {
  TPruneResult result;
  TChecksumManifest manifest;
  if (!manifest.Load(Folder, &result.Error)) return result;
  manifest.Reconcile(Folder, Name);

  struct TCopy {
    std::string FileName;
    time_t Time;
    ino_t Inode;
  };
  std::vector<TCopy> copies;
  struct stat st {};
  const bool hasName = fstatat(Folder, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  if (hasName) {
    const TManifestEntry* entry = manifest.Find(Name);
    time_t time = entry && !entry->Stamp.empty() ? ParseGenerationStamp(entry->Stamp) : -1;
    copies.push_back({Name, time == -1 ? HistoryNow() : time, st.st_ino});
  }
  // Only generations this program made are counted and ever removed; a file of another program that
  // looks like one is neither.
  for (const TGenerationFile& file : ListGenerationFiles(Folder, Name)) {
    const TManifestEntry* entry = manifest.Find(file.FileName);
    if (entry && entry->Inode == file.Inode) copies.push_back({file.FileName, file.Time, file.Inode});
  }
  std::vector<time_t> times;
  for (const TCopy& copy : copies) times.push_back(copy.Time);
  std::vector<bool> kept = Policy.KeepsHistory() ? RetainedCopies(Policy, times) : std::vector<bool>(copies.size(), true);
  if (hasName) kept[0] = true;
  // Newest first, as a user reads them.
  std::vector<size_t> order;
  for (size_t i = 0; i < copies.size(); ++i) order.push_back(i);
  std::stable_sort(order.begin() + (hasName ? 1 : 0), order.end(),
                   [&](size_t A, size_t B) { return copies[A].Time > copies[B].Time; });
  std::vector<size_t> doomed;
  for (size_t i : order) {
    if (kept[i]) result.Kept.push_back(copies[i].FileName);
    else doomed.push_back(i);
  }
  if (Dry || doomed.empty()) {
    for (size_t i : doomed) result.Pruned.push_back(copies[i].FileName);
    if (!Dry) manifest.Save(Folder);  // what the look at the folder above brought in line
    return result;
  }
  // First no longer listed for sha256sum, then removed: a run killed in between leaves a manifest that
  // checks, and copies it still knows as its own, to be pruned next time.
  for (size_t i : doomed) {
    TManifestEntry entry = *manifest.Find(copies[i].FileName);
    entry.Held = true;
    manifest.Set(entry);
  }
  if (std::string e = manifest.Save(Folder); !e.empty()) {
    result.Error = "Can't write " + std::string(TChecksumManifest::FileName) + ": " + e;
    for (size_t i : doomed) result.Kept.push_back(copies[i].FileName);
    return result;
  }
  for (size_t i : doomed) {
    struct stat now {};
    // The name must still be the copy the manifest knows.
    if (fstatat(Folder, copies[i].FileName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != copies[i].Inode) {
      manifest.Remove(copies[i].FileName);
      continue;
    }
    if (unlinkat(Folder, copies[i].FileName.c_str(), 0) != 0) {
      result.Error = Why("Can't delete " + copies[i].FileName, errno);
      result.Kept.push_back(copies[i].FileName);
      TManifestEntry entry = *manifest.Find(copies[i].FileName);
      entry.Held = false;
      manifest.Set(entry);
      continue;
    }
    manifest.Remove(copies[i].FileName);
    result.Pruned.push_back(copies[i].FileName);
    Step("pruned");
  }
  fsync(Folder);
  if (std::string e = manifest.Save(Folder); !e.empty() && result.Error.empty())
    result.Error = "Can't write " + std::string(TChecksumManifest::FileName) + ": " + e;
  return result;
}

void SetHistoryStepHook(void (*Hook)(const char* Step)) { GStepHook = Hook; }

void HistoryStep(const char* Name) { Step(Name); }
