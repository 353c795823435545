#include "copy/destination_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "copy/block_index.h"
#include "copy/checksum_manifest.h"
#include "copy/generations.h"
#include "copy/file_checksum.h"
#include "copy/host_copy_records.h"
#include "util/display_text.h"
#include "util/file_descriptor.h"
#include "util/regular_file_at.h"

namespace {
// How far ahead of the clock the names of copies completed within one second may reach (see
// KeepAsGeneration).
constexpr time_t kStampsAhead = 120;

void (*GStepHook)(const char*) = nullptr;
void Step(const char* Name) {
  if (GStepHook) GStepHook(Name);
}

// Makes what the folder shows of NAME what its server holds now: a share that caches attributes (sshfs)
// shows a NAME that another host replaced a moment ago with the size and time of the copy before, which
// would make this program take it for a copy replaced by hand. Opened, it is asked for anew; the lock
// held meanwhile keeps it so.
void LookAfresh(int Folder, const std::string& Name) { OpenRegularFileAt(Folder, Name, O_RDONLY); }

std::string Why(const std::string& What, int Errno) { return What + " (" + std::strerror(Errno) + ")"; }

// Writes the manifest only while the lock is still this run's: a holder that was taken for gone (held far
// longer than any change takes, without refreshing it) must not write over what the next holder wrote.
std::string SaveLocked(const TChecksumManifest& Manifest, int Folder, const TChecksumLock& Lock) {
  if (std::string e = Lock.Check(); !e.empty()) return e;
  return Manifest.Save(Folder);
}

// Keeps the copy at Name as a generation: a second name (a hard link) where the filesystem has them, so
// that Name stays in place until the new copy replaces it; else a rename, after which, for a moment, the
// newest generation is the only complete copy. Answers the generation's name or empty with Error set.
// MadeAlready tells whether a file found under a generation's name is the copy at Name already.
std::string KeepAsGeneration(int Folder, const std::string& Name, time_t Completed,
                             const std::function<bool(const std::string&, const struct stat&)>& MadeAlready,
                             std::string& Error) {
  for (int tries = 0; tries < kStampsAhead; ++tries) {
    const std::string generation = GenerationName(Name, Completed + tries);
    struct stat there {};
    if (fstatat(Folder, generation.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      // An earlier run that was killed right after this step made it already.
      if (S_ISREG(there.st_mode) && MadeAlready(generation, there)) return generation;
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
// When the copy at Name (described by Old), of which the manifest has no record, got its name: a copy of an
// earlier version, or one put there by hand. Its change time says so on a local filesystem (the rename that
// gave it its name), but not on every share: sshfs shows the modification time, which is the source's
// (perhaps years ago), and a hand's chmod or touch moves it. It held the name, so it is newer than every
// recorded generation of the name, and older than the new copy (completed at Now): its time is kept
// within these, or the policy would take the newest copy before it for the oldest, or date the new copy
// before the one it replaced.
time_t UnrecordedCompletion(const TChecksumManifest& Manifest, const std::string& Name, const struct stat& Old,
                            time_t Now) {
  time_t completed = std::min<time_t>(Old.st_ctim.tv_sec, Now - 1);
  for (const auto& [file, entry] : Manifest.Entries())
    if (!entry.Stamp.empty() && !GenerationStampOf(Name, file).empty())
      completed = std::max(completed, ParseGenerationStamp(entry.Stamp) + 1);
  return completed;
}

// Checksum files set aside that are kept for a look; older ones go, or whoever can plant an unreadable
// one every night would fill the share.
constexpr size_t kSetAsideKept = 3;

// Removes the set-aside checksum files beyond the newest kSetAsideKept (only regular files of exactly
// that name and form), with a line for each.
void ForgetOldSetAside(int Folder, std::vector<std::string>& Notes) {
  const std::string prefix = std::string(TChecksumManifest::FileName) + ".unusable-";
  std::vector<std::string> aside;
  const int own = openat(Folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = own >= 0 ? fdopendir(own) : nullptr;
  if (!dir) {
    if (own >= 0) close(own);
    return;
  }
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    struct stat st {};
    if (name.compare(0, prefix.size(), prefix) == 0 && ParseGenerationStamp(name.substr(prefix.size())) != -1 &&
        fstatat(Folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      aside.push_back(name);
  }
  closedir(dir);
  if (aside.size() <= kSetAsideKept) return;
  std::sort(aside.begin(), aside.end());  // the stamp's order is the time's
  for (size_t i = 0; i + kSetAsideKept < aside.size(); ++i)
    if (unlinkat(Folder, aside[i].c_str(), 0) == 0)
      Notes.push_back("Removed " + ShownText(aside[i]) + ", an older set-aside checksum file (the newest " +
                      std::to_string(kSetAsideKept) + " are kept)");
}

// The checksum of the kind of Like of File in Folder read from the share (empty when it cannot be read, or
// is no regular file).
std::string ChecksumOf(int Folder, const std::string& File, const std::string& Like) {
  TRegularFileAt file = OpenRegularFileAt(Folder, File, O_RDONLY);
  if (!file.File.Valid()) return "";
  std::string error;
  const std::string hash = ChecksumOfFileUncached(file.File.Fd(), Like, error);
  return error.empty() ? hash : "";
}

// The checksum of the copy at Name (described by Old) when the manifest has no record that describes it:
// its block index knows it, when the index was written for a copy of just this size and time (the
// checksum file was put back from an earlier day). Else empty, and a note says that it is kept without
// one (it was written to or replaced at the destination).
std::string HashFromBlockIndex(int Folder, const std::string& Name, const struct stat& Old,
                               const TManifestEntry* Entry, std::vector<std::string>& Notes) {
  TBlockIndexReader index;
  std::string why;
  TRegularFileAt copy = OpenRegularFileAt(Folder, Name, O_RDONLY);
  if (copy.File.Valid() && index.Open(Folder, Name, copy.File.Fd(), why) && index.Identity().Size == static_cast<int64_t>(Old.st_size) &&
      index.Identity().ModifiedNs / 1000000000 == static_cast<int64_t>(Old.st_mtim.tv_sec)) {
    Notes.push_back("Listed " + Name + " again with the checksum its block index recorded");
    return index.WholeHash();
  }
  Notes.push_back(Name + " is kept without a checksum (" +
                  (Entry ? "it is not the copy this program recorded" : "no record describes it") + ")");
  return "";
}
}  // namespace

std::function<bool(const std::string&)> HeldIn(int Folder, const std::string& Name) {
  return [Folder, Name](const std::string& File) {
    struct stat st {};
    return File == Name || (fstatat(Folder, File.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode));
  };
}

TCommitResult CommitCopy(int Folder, const std::string& Name, const std::string& Temporary, const std::string& Hash,
                         const TRetentionPolicy& Policy, mode_t Mode, const TChecksumLockWait& Wait,
                         const THostCopies* MadeHere) {
  TCommitResult result;
  // Other hosts and jobs change the manifest of this folder too: it is read, changed and written, and
  // NAME replaced, only while no one else does.
  TChecksumLock lock;
  if (std::string e = lock.Acquire(Folder, Wait); !e.empty()) {
    result.Error = e + "; the new copy is not put in place, the last copy and its generations are kept";
    return result;
  }
  LookAfresh(Folder, Name);
  TChecksumManifest manifest;
  std::string error;
  // A file that cannot be read at all is set aside and written anew.
  if (!manifest.Load(Folder, &error, HeldIn(Folder, Name))) {
    std::string asideError;
    const std::string aside = TChecksumManifest::SetAside(Folder, asideError);
    if (aside.empty()) {
      result.Error = "Can't read " + std::string(TChecksumManifest::FileName) + ": " + error +
                     "; it cannot be set aside either (" + asideError + ")";
      return result;
    }
    result.Notes.push_back("Can't read " + std::string(TChecksumManifest::FileName) + " (" + error + "); set aside as " +
                           aside + " and written anew from what this program knows");
    ForgetOldSetAside(Folder, result.Notes);
    manifest = TChecksumManifest();
  }
  if (!manifest.Problems().empty())
    result.Notes.push_back(std::string(TChecksumManifest::FileName) + " was damaged (" + ShownText(manifest.Problems().front()) +
                           "); it is written anew from what this program knows");
  if (!manifest.Pending().empty() && manifest.Pending().count(Name))
    result.Notes.push_back("Finished the checksum record of " + Name + " that an interrupted run left");
  manifest.Reconcile(Folder, Name, &result.Notes, ChecksumOf);
  if (MadeHere) ListHostCopiesAgain(Folder, Name, *MadeHere, manifest, result.Notes);

  struct stat temporary {};
  if (fstatat(Folder, Temporary.c_str(), &temporary, AT_SYMLINK_NOFOLLOW) != 0) {
    result.Error = Why("Can't find the new copy " + Temporary, errno);
    return result;
  }
  // The new copy is newer than every copy of this name before it, also when copies of several hosts or
  // jobs were completed within one second and took the names of the seconds that follow: its stamp comes
  // after theirs, or the policy would take it for the older one. Only stamps a few seconds ahead count; one
  // far off is a clock that was set back, no reason to date every later copy into the future.
  const time_t clockNow = HistoryNow();
  time_t now = clockNow;
  for (const auto& [file, entry] : manifest.Entries()) {
    if (entry.Stamp.empty() || (file != Name && GenerationStampOf(Name, file).empty())) continue;
    const time_t stamp = ParseGenerationStamp(entry.Stamp);
    if (stamp >= clockNow && stamp < clockNow + kStampsAhead) now = std::max(now, stamp + 1);
  }
  TManifestEntry announced;
  announced.Name = Name;
  announced.Hash = Hash;
  announced.Stamp = GenerationStamp(now);
  announced.Inode = temporary.st_ino;
  announced.Size = static_cast<int64_t>(temporary.st_size);
  announced.Modified = static_cast<int64_t>(temporary.st_mtim.tv_sec);
  announced.Mode = Mode & 0777;
  announced.Host = ChecksumHostName();
  // Announced before the rename: a run killed after it still knows the checksum of what NAME then is.
  manifest.SetPending(announced);
  // NAME is not listed while it is being replaced: a run killed after the rename would leave its old
  // checksum over the new copy.
  if (const TManifestEntry* current = manifest.Find(Name)) {
    TManifestEntry held = *current;
    held.Held = true;
    manifest.Set(held);
  }
  if (std::string e = SaveLocked(manifest, Folder, lock); !e.empty()) {
    result.Error = "Can't write " + std::string(TChecksumManifest::FileName) + ": " + e;
    return result;
  }

  Step("announced");
  struct stat old {};
  const bool hasOld = fstatat(Folder, Name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  if (Policy.KeepsHistory() && hasOld) {
    const TManifestEntry* entry = manifest.Find(Name);
    time_t completed = entry && !entry->Stamp.empty() ? ParseGenerationStamp(entry->Stamp) : -1;
    if (completed == -1) completed = UnrecordedCompletion(manifest, Name, old, now);
    std::string hash = entry && !entry->Changed ? entry->Hash : "";
    if (!entry || entry->Changed) hash = HashFromBlockIndex(Folder, Name, old, entry, result.Notes);
    const std::string recordedHash = hash;
    auto madeAlready = [&](const std::string& Generation, const struct stat& There) {
      if (There.st_size != old.st_size || There.st_mtim.tv_sec != old.st_mtim.tv_sec) return false;
      if (There.st_ino == old.st_ino) return true;
      // Looks the same (a share may show a second name under another inode); but a generation of that
      // time that the manifest knows as another copy is that copy.
      const TManifestEntry* listed = manifest.Find(Generation);
      return !listed || listed->Hash == recordedHash;
    };
    result.Generation = KeepAsGeneration(Folder, Name, completed, madeAlready, result.Error);
    if (result.Generation.empty()) return result;
    const std::string stamp = GenerationStampOf(Name, result.Generation);
    TManifestEntry kept;
    kept.Name = result.Generation;
    kept.Hash = hash;
    kept.Stamp = stamp;
    kept.Inode = old.st_ino;
    kept.Size = static_cast<int64_t>(old.st_size);
    kept.Modified = static_cast<int64_t>(old.st_mtim.tv_sec);
    kept.Mode = entry ? entry->Mode : 0;
    // Made by whoever made the copy it was; one without a record is this host's, which put it aside: one
    // host's policy, not every host's, decides when it goes.
    kept.Host = entry ? entry->Host : ChecksumHostName();
    manifest.Set(kept);
    // Its name may have had to move past the new copy's time: the new copy stays the newer.
    if (const time_t keptTime = ParseGenerationStamp(stamp); keptTime >= now) {
      now = keptTime + 1;
      announced.Stamp = GenerationStamp(now);
      manifest.SetPending(announced);
    }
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
  manifest.RemovePending(Name);
  manifest.Set(announced);
  manifest.Reconcile(Folder, Name);
  if (const TManifestEntry* done = manifest.Find(Name); done && done->Stamp != GenerationStamp(now)) {
    TManifestEntry later = *done;
    later.Stamp = GenerationStamp(now);
    manifest.Set(later);
  }
  if (std::string e = SaveLocked(manifest, Folder, lock); !e.empty())
    result.Notes.push_back("Can't write " + std::string(TChecksumManifest::FileName) + " (" + e +
                           "); the next run writes it");
  result.Stamp = GenerationStamp(now);
  Step("recorded");
  return result;
}

TPruneResult PruneGenerations(int Folder, const std::string& Name, const TRetentionPolicy& Policy, bool Dry,
                              const TChecksumLockWait& Wait) {
  TPruneResult result;
  // Only what the manifest lists as read under the lock is ever removed: another host may have pruned,
  // replaced or added copies since this run last looked.
  TChecksumLock lock;
  if (!Dry) {
    if (std::string e = lock.Acquire(Folder, Wait); !e.empty()) {
      result.Error = e + "; nothing is pruned now, the next run prunes";
      return result;
    }
  }
  LookAfresh(Folder, Name);
  TChecksumManifest manifest;
  if (!manifest.Load(Folder, &result.Error, HeldIn(Folder, Name))) return result;
  manifest.Reconcile(Folder, Name, nullptr, ChecksumOf);
  const std::string host = ChecksumHostName();
  // Records written before hosts were named are taken as this host's, as they always were.
  auto ours = [&](const TManifestEntry* Entry) { return !Entry || Entry->Host.empty() || Entry->Host == host; };

  struct TCopy {
    std::string FileName;
    time_t Time;
    off_t Size;  // as listed: the file removed must still be the one looked at
    time_t Modified;
  };
  std::vector<TCopy> copies;
  struct stat st {};
  const bool present = fstatat(Folder, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  // NAME is kept whoever made it, but counts for this host's policy only when this host made it.
  const bool hasName = present && ours(manifest.Find(Name));
  if (present && !hasName) result.Kept.push_back(Name);
  if (hasName) {
    const TManifestEntry* entry = manifest.Find(Name);
    time_t time = entry && !entry->Stamp.empty() ? ParseGenerationStamp(entry->Stamp) : -1;
    copies.push_back({Name, time == -1 ? HistoryNow() : time, st.st_size, st.st_mtim.tv_sec});
  }
  // Only generations this program made, on this host, are counted and ever removed (also one damaged
  // since, which its record still names); a file of another program that looks like one is neither, and
  // another host's copies are left to that host's policy.
  for (const TGenerationFile& file : ListGenerationFiles(Folder, Name)) {
    const TManifestEntry* entry = manifest.Find(file.FileName);
    if (!entry) continue;
    if (ours(entry)) copies.push_back({file.FileName, file.Time, file.Size, file.Modified});
    else result.OtherHosts.push_back(file.FileName);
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
    if (!Dry) SaveLocked(manifest, Folder, lock);  // what the look at the folder above brought in line
    return result;
  }
  // First no longer listed for sha256sum, then removed: a run killed in between leaves a manifest that
  // checks, and copies it still knows as its own, to be pruned next time.
  for (size_t i : doomed) {
    TManifestEntry entry = *manifest.Find(copies[i].FileName);
    entry.Held = true;
    manifest.Set(entry);
  }
  if (std::string e = SaveLocked(manifest, Folder, lock); !e.empty()) {
    result.Error = "Can't write " + std::string(TChecksumManifest::FileName) + ": " + e;
    for (size_t i : doomed) result.Kept.push_back(copies[i].FileName);
    return result;
  }
  for (size_t i : doomed) {
    struct stat now {};
    // The name must still be the copy the manifest knows.
    if (fstatat(Folder, copies[i].FileName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) ||
        now.st_size != copies[i].Size || now.st_mtim.tv_sec != copies[i].Modified) {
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
  if (std::string e = SaveLocked(manifest, Folder, lock); !e.empty() && result.Error.empty())
    result.Error = "Can't write " + std::string(TChecksumManifest::FileName) + ": " + e;
  return result;
}

void SetHistoryStepHook(void (*Hook)(const char* Step)) { GStepHook = Hook; }

void HistoryStep(const char* Name) { Step(Name); }
