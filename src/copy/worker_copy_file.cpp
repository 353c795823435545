// The copy of one file inside the copy worker: source out of the snapshot, temporary file, data, final
// name. Everything at the destination happens relative to the open target folder: a link put in place
// of the folder (or of a file in it) leads nowhere.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "copy/block_digester.h"
#include "copy/block_index.h"
#include "copy/block_read_back.h"
#include "copy/changed_blocks_copy.h"
#include "copy/copy_data.h"
#include "copy/copy_room.h"
#include "copy/copy_temporary.h"
#include "copy/copy_worker.h"
#include "copy/checksum_manifest.h"
#include "copy/destination_history.h"
#include "copy/generations.h"
#include "copy/host_block_index.h"
#include "copy/file_checksum.h"
#include "copy/host_copy_records.h"
#include "copy/recycled_generation.h"
#include "util/file_descriptor.h"
#include "util/hardlink_protection.h"
#include "util/open_below.h"
#include "util/regular_file_at.h"

namespace {
std::string Format(const char* Picture, const std::string& Value) {
  std::string text = Picture;
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, Value);
  return text;
}

// Bytes the folder's filesystem still gives to an ordinary writer; -1 when it cannot tell.
int64_t FreeBytes(int Folder) {
  struct statvfs vfs {};
  if (Folder < 0 || fstatvfs(Folder, &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

// With history kept, why a full copy does not fit beside the kept copies (empty: it fits, or nobody can
// tell and the copy will). Kept copies are what the policy promises: none is given up to make room.
std::string NoRoomBesideKeptCopies(int Folder, const struct stat& Source, const TWorkerCopyRequest& Request) {
  const int64_t free = FreeBytes(Folder);
  const int64_t needed = FullCopyNeeds(Source);
  if (free < 0 || needed <= free) return "";
  return "    Error: the new copy of " + Request.DestinationFile + " (" + std::to_string(needed) +
         " bytes) does not fit beside the kept copies: " + std::to_string(needed - free) +
         " bytes are missing; the existing copies are kept";
}

// The old copy of a file stays until the rename of the complete new one replaces it. Only when the new
// copy fits into the destination once the old one is gone, but not beside it, the old one is deleted
// first; when it does not fit even then, false (the old copy kept, the reason logged).
bool MakeRoomForCopy(int Folder, const struct stat& Source, const TWorkerCopyRequest& Request,
                     const TWorkerReporter& Reporter) {
  struct stat old {};
  if (fstatat(Folder, Request.FinalName.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode)) return true;
  if (Request.Policy.KeepsHistory()) {
    const std::string why = NoRoomBesideKeptCopies(Folder, Source, Request);
    if (!why.empty()) Reporter.Log(why, false);
    return why.empty();
  }
  const int64_t free = FreeBytes(Folder);
  if (free < 0) return true;  // the copy will tell
  const int64_t needed = FullCopyNeeds(Source);
  if (needed <= free) return true;
  const int64_t freed = FreedByRemoving(old);
  if (freed > 0 && needed <= free + freed) {
    if (unlinkat(Folder, Request.FinalName.c_str(), 0) != 0) {
      Reporter.Log(Format("    Error: Can't delete file: %s", Request.DestinationFile) + " (" + std::strerror(errno) + ")",
                   false);
      return false;
    }
    Reporter.Log("    Old copy " + Request.DestinationFile + " deleted before the copy: the new copy (" +
                     std::to_string(needed) + " bytes) fits only in its place (" + std::to_string(free) +
                     " bytes free beside it)",
                 false);
    return true;
  }
  Reporter.Log("    Error: the new copy of " + Request.DestinationFile + " (" + std::to_string(needed) +
                   " bytes) does not fit into the destination (" + std::to_string(free + freed) +
                   " bytes free even without the old copy); the old copy is kept",
               false);
  return false;
}

// The new copy read back from the destination around the page cache; empty when it holds what was read
// out of the snapshot, else the log line.
std::string ReadBack(int Folder, const std::string& Temporary, const std::string& Hash,
                     const TWorkerCopyRequest& Request, const std::function<bool()>& Stop) {
  TRegularFileAt opened = OpenRegularFileAt(Folder, Temporary, O_RDONLY);
  TFileDescriptor back = std::move(opened.File);
  std::string readError = back.Valid() ? "" : opened.Why;
  const std::string backHash = back.Valid() ? ChecksumOfFileUncached(back.Fd(), Hash, readError, Stop) : "";
  if (!readError.empty())
    return "    Error: the new copy of " + Request.DestinationFile + " could not be read back (" + readError +
           "); the old copy is kept";
  if (backHash != Hash)
    return "    Error: the new copy of " + Request.DestinationFile +
           " differs from what was read out of the snapshot; the old copy is kept";
  return "";
}

// Whether this host's index of the file describes the last copy, open as Last, so that the new copy may be
// built on it; Why says why not. The share's own index is never asked: whoever writes the share could write
// it too. A copy found damaged is not built on until a full copy has replaced it.
//
// A run cut short while its copy took its name leaves the last copy with another change time than any index
// records (a second name given to it, or the rename of the new copy, changes it): then an index that agrees
// on everything else is taken, and Whole asks the caller to read the whole last copy back against it first,
// which costs a read of the copy instead of a full copy.
bool HostIndexDescribes(int Folder, const TWorkerCopyRequest& Request, int Last, TBlockIndexReader& Base, bool& Whole,
                        std::string& Why) {
  Whole = false;
  const int host = Request.HostFolder;
  const std::string& key = Request.HostKey;
  if (host < 0 || key.empty()) {
    Why = "this host has no folder for its block indexes (IndexDir), so none of it is trusted";
    return false;
  }
  std::string mark;
  if (HostMark(host, key, THostMark::hmDamaged, mark)) {
    Why = "the last copy was found damaged" + (mark.empty() ? std::string() : " (" + mark + ")") +
          "; this copy does not build on it";
    return false;
  }
  const bool pending = HostMark(host, key, THostMark::hmPending, mark);
  const std::string cutShort = "the run that made the last copy was cut short while the copy took its name, before "
                               "this host recorded its block index";
  struct stat st {};
  if (fstat(Last, &st) != 0) {
    Why = std::string("it cannot be examined (") + std::strerror(errno) + ")";
    return false;
  }
  const TCopyIdentity now = CopyIdentityOf(st);
  // Where a kill left two records that both look like NAME (the same size and second), the one whose
  // checksum an index of this host gives for just this file (its inode and time to the nanosecond) is it;
  // nothing of NAME need be read for that.
  auto recordedHash = [&](int, const std::string& File, const std::string&) -> std::string {
    if (File != Request.FinalName) return "";
    for (const std::string& name : {HostIndexFileName(key), HostNextIndexFileName(key)}) {
      TBlockIndexReader index;
      std::string ignored;
      if (!index.Open(TIndexFile{host, name}, ignored)) continue;
      const TCopyIdentity& was = index.Identity();
      if (was.Inode == now.Inode && was.Size == now.Size && was.ModifiedNs == now.ModifiedNs) return index.WholeHash();
    }
    return "";
  };
  // What the checksum file says NAME is, with a new copy that took its name before a kill taken over.
  TChecksumManifest manifest;
  const bool loaded = manifest.Load(Folder);
  if (loaded) manifest.Reconcile(Folder, Request.FinalName, nullptr, recordedHash);
  const TManifestEntry* entry = loaded ? manifest.Find(Request.FinalName) : nullptr;
  auto allButChangeTime = [&](const TBlockIndexReader& Index) {
    const TCopyIdentity& was = Index.Identity();
    return pending && was.Inode == now.Inode && was.Size == now.Size && was.ModifiedNs == now.ModifiedNs && entry &&
           entry->Hash == Index.WholeHash();
  };
  std::string why;
  if (Base.Open(TIndexFile{host, HostIndexFileName(key)}, why)) {
    if (Base.Describes(Last, why)) {
      if (!entry || entry->Hash != Base.WholeHash()) {
        Why = "its checksum record differs from its block index on this host";
        return false;
      }
      // A run cut short before the rename left the last copy as it was: nothing to say about it.
      if (pending) RemoveHostMark(host, key, THostMark::hmPending);
      return true;
    }
    if (allButChangeTime(Base)) return Whole = true;
    Why = pending ? cutShort : why;
  } else if (pending) {
    Why = cutShort;
  } else if (why == "it has no block index") {
    Why = fstatat(Folder, BlockIndexName(Request.FinalName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
              ? "this host keeps no block index of it yet (the one on the share, left by an earlier version, is not "
                "trusted); from this copy on it does"
              : "this host keeps no block index of it yet";
  } else {
    Why = why + " (on this host)";
  }
  if (pending && Base.Open(TIndexFile{host, HostNextIndexFileName(key)}, why) && allButChangeTime(Base))
    return Whole = true;
  return false;
}

// Where the target can neither clone nor hand the copy to its server, the generation that the policy lets go
// with this night's copy, open as Generation for reading and writing, with this host's index of it open in
// Base, to be patched into the new copy. False when there is none: Why then says why a full copy is made
// (empty where the target clones, and the last copy is built on instead).
//
// A copy that fails costs the generation it was patched into: only one that has room to grow into the new
// copy is taken, so that a copy that cannot fit fails before anything kept is given up.
bool GenerationToRecycle(int Folder, const TWorkerCopyRequest& Request, int Last, int64_t Size,
                         TFileDescriptor& Generation, TRecycleCandidate& Chosen, TBlockIndexReader& Base,
                         std::string& Why) {
  bool probed = false;
  for (const TRecycleCandidate& candidate : GenerationsLetGo(Folder, Request.FinalName, Request.Policy)) {
    TRegularFileAt file = OpenRegularFileAt(Folder, candidate.FileName, O_RDWR);
    if (!file.File.Valid()) continue;
    if (!probed && (ClonesFiles(file.File.Fd(), Last) || OffloadsToServer(file.File.Fd()))) return false;
    probed = true;
    if (const int64_t free = FreeBytes(Folder); free >= 0 && Size - static_cast<int64_t>(file.Stat.st_size) > free)
      return false;
    std::string why;
    if (GenerationIndexTrusted(Request.HostFolder, Request.HostKey, candidate, file.Stat, Base, why)) {
      Generation = std::move(file.File);
      Chosen = candidate;
      return true;
    }
    if (Why.empty())
      Why = "the target can neither clone nor hand the copy to its server, and the generation " + candidate.FileName +
            " that the policy lets go cannot be patched into it: " + why;
  }
  return false;
}

std::string Blocks(const std::vector<uint64_t>& Damaged, uint32_t BlockSize) {
  std::string text = Damaged.size() == 1 ? "block " : "blocks ";
  for (size_t i = 0; i < Damaged.size() && i < 8; ++i)
    text += (i ? ", " : "") + std::to_string(Damaged[i]) + " at byte " + std::to_string(Damaged[i] * BlockSize);
  if (Damaged.size() > 8) text += ", ...";
  return text;
}

// Records on this host that the last copy of the file is damaged, so that the next copy does not build on it,
// and that it and Also (generations holding the same damage) are, so that no command shows them as good.
void MarkDamaged(int Folder, const TWorkerCopyRequest& Request, const std::string& Why, TWorkerHistory& History,
                 const std::vector<std::string>& Also = {}) {
  if (Request.HostFolder < 0 || Request.HostKey.empty()) return;
  std::string e = SetHostMark(Request.HostFolder, Request.HostKey, THostMark::hmDamaged, Why);
  const std::string& name = Request.FinalName;
  TChecksumManifest manifest;
  manifest.Load(Folder, nullptr, [&](const std::string& File) { return File == name || !GenerationStampOf(name, File).empty(); });
  manifest.Reconcile(Folder, name);
  THostCopies copies;
  copies.Load(Request.HostFolder, Request.HostKey);
  std::vector<std::string> files = Also;
  files.insert(files.begin(), name);
  for (const std::string& file : files)
    if (THostCopy copy; HostCopyOf(Folder, name, file, manifest, copy)) copies.MarkDamaged(copy, Why);
  if (e.empty()) e = copies.Save(Request.HostFolder, Request.HostKey);
  if (!e.empty())
    History.Lines.push_back("    Warning: this host could not record that " + Request.DestinationFile +
                            " is damaged (" + e + ")");
}

// Records on this host the copy that just took the name Name (completed at Stamp), and forgets the copies
// that are no longer there.
void RecordHostCopy(int Folder, const TWorkerCopyRequest& Request, THostCopies& Copies, const std::string& Stamp,
                    const std::string& Hash, mode_t Mode, TWorkerHistory& History) {
  struct stat st {};
  if (Stamp.empty() || fstatat(Folder, Request.FinalName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  THostCopy copy;
  copy.Stamp = Stamp;
  copy.Size = static_cast<int64_t>(st.st_size);
  copy.Modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  copy.Hash = Hash;
  copy.Mode = Mode;
  Copies.Add(copy);
  std::set<std::string> there{Stamp};
  for (const TGenerationFile& file : ListGenerationFiles(Folder, Request.FinalName)) there.insert(file.Stamp);
  Copies.KeepOnly(there);
  if (std::string e = Copies.Save(Request.HostFolder, Request.HostKey); !e.empty())
    History.Lines.push_back("    Warning: this host could not record its copy of " + Request.DestinationFile + " (" + e + ")");
}

// Another host or job may be changing the folder's checksum file: the wait is told at once, and each turn
// of it is a sign of life for the run; how it ended goes to the log with the history's lines.
TChecksumLockWait LockWait(TWorkerHistory& History, const TWorkerReporter& Reporter, const std::function<bool()>& Stop) {
  TChecksumLockWait wait;
  wait.Waiting = [&](const std::string& Line) { Reporter.Log("    " + Line, false); };
  wait.Log = [&](const std::string& Line) { History.Lines.push_back("    " + Line); };
  wait.Alive = [&] { Reporter.Progress(0); };
  wait.Stop = Stop;
  return wait;
}

// The complete copy, on disk, takes its final name: the one step at which the old copy is replaced (or,
// with a retention policy, kept as a generation), and the checksum manifest learns of it. Then, and only
// then, the file's generations are pruned: a failed copy never costs one (but the one it was patched into,
// which the policy let go with it). Empty, or the log line.
std::string TakeFinalName(int Folder, const std::string& Temporary, const std::string& Hash, mode_t Mode,
                          const TWorkerCopyRequest& Request, TWorkerHistory& History, const TWorkerReporter& Reporter,
                          const std::function<bool()>& Stop) {
  const TChecksumLockWait wait = LockWait(History, Reporter, Stop);
  const std::string directory = Request.DestinationFile.substr(0, Request.DestinationFile.size() - Request.FinalName.size());
  // What this host made of the file tells its copies again where the checksum file forgot them.
  const bool onHost = Request.HostFolder >= 0 && !Request.HostKey.empty();
  THostCopies madeHere;
  if (onHost) madeHere.Load(Request.HostFolder, Request.HostKey);
  TCommitResult commit =
      CommitCopy(Folder, Request.FinalName, Temporary, Hash, Request.Policy, Mode, wait, onHost ? &madeHere : nullptr);
  for (const std::string& note : commit.Notes) History.Lines.push_back("    " + note);
  if (!commit.Ok()) return "    Error: " + commit.Error;
  if (!commit.Generation.empty()) History.Lines.push_back("    Old copy kept as " + directory + commit.Generation);
  // Before the new copy's index takes its place: a generation may be patched into a later copy.
  if (onHost && !commit.Generation.empty())
    AdoptGenerationIndexes(Folder, Request.FinalName, Request.HostFolder, Request.HostKey, false);
  TPruneResult pruned = PruneGenerations(Folder, Request.FinalName, Request.Policy, false, wait);
  if (onHost) ForgetGenerationIndexes(Request.HostFolder, Request.HostKey, pruned.Pruned);
  for (const std::string& name : pruned.Pruned) History.Lines.push_back("    Pruned generation " + directory + name);
  if (!pruned.Error.empty()) History.Lines.push_back("    Warning: pruning " + Request.FinalName + ": " + pruned.Error);
  History.Pruned.insert(History.Pruned.end(), pruned.Pruned.begin(), pruned.Pruned.end());
  History.GenerationsKept += static_cast<int32_t>(pruned.Kept.size());
  if (onHost) RecordHostCopy(Folder, Request, madeHere, commit.Stamp, Hash, Mode, History);
  return "";
}
}  // namespace

TWorkerOutcome WorkerCopyFile(int Folder, const TWorkerCopyRequest& Request, const TWorkerReporter& Reporter,
                              const std::function<bool()>& Stop, TWorkerHistory& History) {
  const std::string& sourceFile = Request.SourceFile;
  const std::string& destinationFile = Request.DestinationFile;
  const std::string& finalName = Request.FinalName;
  // A link that someone who can write the source folder put there is followed only within the snapshot
  // and only to a file of the link's owner; any other is skipped and the entry fails.
  std::string root = "/";
  std::string relative = sourceFile;
  const std::string& snapshotRoot = Request.SnapshotRoot;
  if (snapshotRoot.size() > 1 && sourceFile.compare(0, snapshotRoot.size() + 1, snapshotRoot + "/") == 0) {
    root = snapshotRoot;
    relative = sourceFile.substr(snapshotRoot.size());
  }
  TFileDescriptor rootFolder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  TOpenBelow opened = rootFolder.Valid() ? OpenBelow(rootFolder.Fd(), relative) : TOpenBelow{};
  TFileDescriptor source(opened.Fd);
  struct stat sourceStat {};
  if (source.Valid() && (fstat(source.Fd(), &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode))) {
    source.Close();
    opened.Reason = "not a regular file";
  }
  if (std::string why = source.Valid() ? HardlinkRefusal(sourceStat, opened.Folder) : ""; !why.empty()) {
    Reporter.Log("    Skipped: " + sourceFile + ": " + why, false);
    return TWorkerOutcome::woFailed;
  }
  if (!source.Valid() && opened.ThroughLink) {
    Reporter.Log("    Skipped: " + sourceFile + " is reached through a symbolic link: " + opened.Reason, false);
    return TWorkerOutcome::woFailed;
  }
  if (!source.Valid()) {
    Reporter.Log(Format("    Error: Can't open file: %s!", sourceFile), false);
    return TWorkerOutcome::woCannotOpen;
  }
  fcntl(source.Fd(), F_SETFL, fcntl(source.Fd(), F_GETFL) & ~O_NONBLOCK);
  posix_fadvise(source.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

  const std::string directory = destinationFile.substr(0, destinationFile.size() - finalName.size());
  auto isDirectory = [&] {
    struct stat st {};
    return fstatat(Folder, finalName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  };
  // What a killed copy of this file left behind would otherwise stay for ever and take the space. Swept
  // before the progress line starts, which replaces the last line.
  if (Folder >= 0) {
    // One line, however many there were: a share's users could plant any number of such names.
    const std::vector<std::string> stale = SweepStaleCopyTemporaries(Folder, finalName);
    if (stale.size() == 1)
      Reporter.Log("    Removed the partial copy " + directory + stale.front() + " of an earlier run", false);
    else if (stale.size() > 1)
      Reporter.Log("    Removed " + std::to_string(stale.size()) + " partial copies of " + destinationFile +
                       " of earlier runs",
                   false);
  }
  // With history kept, every copy leaves a block index on this host (and a copy of it beside the copy, for
  // restoring elsewhere), and a last copy that this host's index still describes is cloned and only the
  // changed blocks are written; else the copy is full. Without history the folder holds just the copies, as
  // it always has. The way is settled before room is judged: a copy by changes needs room for the change
  // only, which is not known before the source is read, so nothing is demanded up front and a change that
  // does not fit fails the copy as it goes.
  const bool onHost = Request.HostFolder >= 0 && !Request.HostKey.empty();
  std::unique_ptr<TBlockIndexWriter> index;
  if (Request.Checksums && Request.Policy.KeepsHistory())
    index = onHost ? std::make_unique<TBlockIndexWriter>(TIndexFile{Request.HostFolder, HostIndexFileName(Request.HostKey)})
                   : std::make_unique<TBlockIndexWriter>(Folder, finalName);
  // Both stay open only while the copy reads them: a share may refuse to rename over an open file.
  TFileDescriptor last;
  auto base = std::make_unique<TBlockIndexReader>();
  bool byChanges = false;
  bool probeTarget = false;  // whether the target's ability to clone may be the true reason for a full copy
  std::string fullWhy;       // why a last copy there is not the start of this one
  int64_t readBack = 0;
  // Where nothing clones, the generation the policy lets go tonight is patched into the new copy.
  TFileDescriptor recycled;
  TRecycleCandidate recycledFrom;
  bool recycle = false;
  // A long read-back shows signs of life: the run gives up a copy that shows none for CopyStallTimeOut.
  auto lastSign = std::chrono::steady_clock::now();
  const auto stopped = [&] {
    if (const auto now = std::chrono::steady_clock::now(); now - lastSign > std::chrono::seconds(1)) {
      lastSign = now;
      Reporter.Progress(0);
    }
    return Stop && Stop();
  };
  if (index && index->Error().empty()) {
    // Only a regular file is opened: whatever else has the name is no copy to build on.
    last = std::move(OpenRegularFileAt(Folder, finalName, O_RDONLY).File);
    // A run cut short while its copy took its name left this host's indexes where the next commit does not
    // look for them.
    std::string ignored;
    if (last.Valid() && onHost && HostMark(Request.HostFolder, Request.HostKey, THostMark::hmPending, ignored))
      AdoptGenerationIndexes(Folder, finalName, Request.HostFolder, Request.HostKey, true);
    if (last.Valid() && onHost)
      byChanges = recycle =
          GenerationToRecycle(Folder, Request, last.Fd(), sourceStat.st_size, recycled, recycledFrom, *base, fullWhy);
    // Its unwritten blocks are believed only as far as a slice read back agrees with this host's index.
    if (recycle && Request.ReadBackDays > 0) {
      const TReadBackSlice slice = ReadBackSliceOf(base->BlockCount(), base->ReadBackCursor(), Request.ReadBackDays);
      const TReadBackResult back = ReadBackBlocks(recycled.Fd(), *base, slice, stopped);
      readBack = back.BytesRead;
      if (back.CutShort) {
        Reporter.Log(Format("    Copy of %s aborted, the file was not written", sourceFile), false);
        return TWorkerOutcome::woCutShort;
      }
      const std::string generation = directory + recycledFrom.FileName;
      if (!back.Error.empty()) {
        fullWhy = "the generation " + generation + " that the policy lets go cannot be read back (" + back.Error + ")";
      } else if (!back.Damaged.empty()) {
        const std::string blocks = Blocks(back.Damaged, base->BlockSize());
        Reporter.Log("    Error: the generation " + generation + " is damaged: " + std::to_string(back.Damaged.size()) +
                         " of the " + std::to_string(slice.Count) +
                         " blocks read back differ from its block index on this host (" + blocks +
                         "); this night's copy is made in full and does not build on it",
                     false);
        History.Damaged.push_back(generation);
        SetHostMark(Request.HostFolder, HostGenerationKey(Request.HostKey, recycledFrom.FileName), THostMark::hmDamaged,
                    "read back differently in " + blocks);
        fullWhy = "the generation " + generation + " that the policy lets go is damaged";
      } else {
        index->SetReadBackCursor(slice.NextCursor);
      }
      if (!fullWhy.empty()) {
        byChanges = recycle = false;
        recycled.Close();
      }
    }
    if (last.Valid() && !recycle && fullWhy.empty()) {
      bool whole = false;
      byChanges = HostIndexDescribes(Folder, Request, last.Fd(), *base, whole, fullWhy);
      // This host's index does not describe NAME: on a share that cannot clone (sshfs gives NAME a new
      // inode every night) the target is the true reason, told once the temporary exists.
      probeTarget = !byChanges;
      if (whole)
        History.Lines.push_back("    Note: the run that made the last copy of " + destinationFile +
                                " was cut short while the copy took its name; instead of a full copy the whole last "
                                "copy is read back and compared with its block index on this host");
      // A slice of the blocks the new copy would share with the last one is read back first: a damaged copy
      // is not built on.
      if (byChanges && (Request.ReadBackDays > 0 || whole)) {
        const TReadBackSlice slice =
            whole ? TReadBackSlice{0, base->BlockCount(), base->ReadBackCursor()}
                  : ReadBackSliceOf(base->BlockCount(), base->ReadBackCursor(), Request.ReadBackDays);
        const TReadBackResult back = ReadBackBlocks(last.Fd(), *base, slice, stopped);
        readBack = back.BytesRead;
        if (back.CutShort) {
          Reporter.Log(Format("    Copy of %s aborted, the file was not written", sourceFile), false);
          return TWorkerOutcome::woCutShort;
        }
        if (!back.Error.empty()) {
          byChanges = false;
          probeTarget = false;
          fullWhy = "the last copy cannot be read back (" + back.Error + ")";
        } else if (!back.Damaged.empty()) {
          byChanges = false;
          std::vector<std::string> generations;
          for (const TGenerationFile& file : ListGenerationFiles(Folder, finalName)) generations.push_back(file.FileName);
          const std::vector<std::string> holding =
              CopiesHoldingTheDamage(Folder, generations, back, base->BlockSize(), base->Identity().Size);
          const std::string blocks = Blocks(back.Damaged, base->BlockSize());
          Reporter.Log("    Error: the last copy " + destinationFile + " is damaged: " +
                           std::to_string(back.Damaged.size()) + " of the " + std::to_string(slice.Count) +
                            " blocks read back differ from its block index on this host (" + blocks +
                           "); this night's copy is made in full and does not build on it",
                       false);
          std::string names;
          for (const std::string& name : holding) names += (names.empty() ? "" : ", ") + directory + name;
          Reporter.Log(holding.empty() ? "    Error: no kept generation of " + destinationFile + " holds the same damaged blocks"
                                       : "    Error: generations that hold the same damaged blocks: " + names,
                       false);
          History.Damaged.push_back(destinationFile);
          for (const std::string& name : holding) History.Damaged.push_back(directory + name);
          MarkDamaged(Folder, Request, "read back differently in " + blocks, History, holding);
          probeTarget = false;
          fullWhy = "the last copy is damaged";
        } else if (index) {
          index->SetReadBackCursor(slice.NextCursor);
        }
      }
    }
  }
  std::string recycledTemporary;
  if (recycle) {
    const std::string generation = directory + recycledFrom.FileName;
    const std::string why = RecycleGeneration(Folder, finalName, recycledFrom, recycled.Fd(),
                                              LockWait(History, Reporter, Stop), recycledTemporary);
    if (why.empty()) {
      // Its index is this copy's base now, open; it describes no file of the folder any more.
      ForgetGenerationIndexes(Request.HostFolder, Request.HostKey, {recycledFrom.FileName});
      History.Lines.push_back("    The generation " + generation +
                              ", which the policy lets go with this copy, is patched into it");
    } else {
      byChanges = recycle = false;
      recycled.Close();
      fullWhy = "the generation " + generation + " that the policy lets go cannot be patched into it: " + why;
    }
  }
  if (!byChanges) {
    base.reset();
    // Kept open until the temporary exists: a target that cannot clone is the true reason for the full
    // copy, whatever else the index says (a share like sshfs shows NAME with another inode every night).
    if (fullWhy.empty()) last.Close();
  }
  const int64_t freeBefore = FreeBytes(Folder);
  if (!byChanges && !MakeRoomForCopy(Folder, sourceStat, Request, Reporter)) return TWorkerOutcome::woFailed;
  Reporter.StartProgress();

  // The copy grows under a temporary name and takes the final one only once it is complete and on disk,
  // so a copy cut short never leaves a truncated file that looks like a good one.
  std::string temporary;
  TFileDescriptor destination;
  errno = EBADF;
  if (recycle) {
    destination = std::move(recycled);
    temporary = recycledTemporary;
  } else if (Folder >= 0 && !isDirectory()) {
    destination.Reset(CreateCopyTemporary(Folder, finalName, 0600, temporary));
  }
  if (!destination.Valid()) {
    const int error = errno;
    std::string reason = isDirectory() ? "a folder has its name" : std::strerror(error);
    Reporter.Log(Format("    Error: Can't create file: %s", destinationFile) + " (" + reason + ")", false);
    return TWorkerOutcome::woCannotCreate;
  }
  // Every way out of this function has either renamed the temporary file or removed it.
  struct TForget {
    ~TForget() { ForgetCopyTemporary(); }
  } forget;
  fchmod(destination.Fd(), sourceStat.st_mode & 0777);
  if (!byChanges && !fullWhy.empty()) {
    if (probeTarget && last.Valid() && !ClonesFiles(destination.Fd(), last.Fd()) && !OffloadsToServer(destination.Fd()))
      fullWhy = "the target can neither clone nor hand the copy to its server";
    last.Close();
    History.Lines.push_back("    Full copy of " + destinationFile + ": " + fullWhy);
  }

  // One pass of hashing gives the new index its digests and the copy its checksum.
  std::unique_ptr<TBlockHasher> hasher;
  std::string error;
  bool cutShort = false;
  bool copied = false;
  History.Way = CopyWayText(TCopyWay::Full);
  if (byChanges) {
    hasher = std::make_unique<TBlockHasher>(index.get(), base->BlockSize());
    TChangedBlocksRequest changed;
    changed.SourceFd = source.Fd();
    changed.BaseFd = last.Fd();
    changed.DestinationFd = destination.Fd();
    changed.Base = base.get();
    changed.Hasher = hasher.get();
    changed.AllowOffload = true;
    changed.InPlace = recycle;
    changed.DropCache = Request.DropCache;
    changed.SourceName = sourceFile;
    changed.DestinationName = destinationFile;
    changed.OnProgress = [&](int64_t Bytes) { Reporter.Progress(Bytes); };
    changed.Terminated = Stop;
    TChangedBlocksResult result = CopyChangedBlocks(changed);
    base.reset();
    last.Close();
    if (result.NotPossible) {
      hasher.reset();
      History.Lines.push_back("    Full copy of " + destinationFile + ": " + result.Why);
      // Whatever part of the last copy got into the temporary goes; the whole file has to fit now, and
      // only beside the kept copies.
      if (ftruncate(destination.Fd(), 0) != 0)
        error = Format("    Error: Can't write file: %s", destinationFile) + " (" + std::strerror(errno) + ")";
      else
        error = NoRoomBesideKeptCopies(Folder, sourceStat, Request);
    } else {
      copied = true;
      error = result.Error;
      cutShort = result.CutShort;
      History.Way = CopyWayText(result.Way);
      if (recycle && result.Ok()) HistoryStep("patched");
      History.BytesWritten += result.BytesWritten;
      History.BytesRead += result.BytesRead;
      if (result.Errno == ENOSPC || result.Errno == EDQUOT)
        error = "    Error: the changed blocks of " + destinationFile + " did not fit beside the kept copies (" +
                (freeBefore < 0 ? std::string("free space unknown") : std::to_string(freeBefore) + " bytes were free") +
                ", " + std::strerror(result.Errno) + "); the last copy and its generations are kept";
    }
  }
  if (!copied && error.empty()) {
    if (Request.Checksums) hasher = std::make_unique<TBlockHasher>(index.get());
    TCopyDataRequest request;
    request.SourceFd = source.Fd();
    request.DestinationFd = destination.Fd();
    request.BufferSize = static_cast<size_t>(SaneCopyBufferSize(Request.BufferSize));
    request.DropCache = Request.DropCache;
    request.InKernel = Request.InKernel;
    request.SourceName = sourceFile;
    request.DestinationName = destinationFile;
    request.OnProgress = [&](int64_t Bytes) { Reporter.Progress(Bytes); };
    request.Terminated = Stop;
    request.Hasher = hasher.get();
    TCopyDataResult data = CopyData(request);
    error = data.Error;
    cutShort = data.CutShort;
    History.BytesWritten += data.DataBytes;
    History.BytesRead += data.DataBytes;
  }
  const std::string hash = hasher && error.empty() && !cutShort ? hasher->FinalHex() : std::string();
  struct stat written {};
  if (error.empty() && !cutShort && fstat(destination.Fd(), &written) != 0)
    error = Format("    Error: Can't write file: %s", destinationFile) + " (" + std::strerror(errno) + ")";
  // The temporary's lock tells every other copy of this name into the folder (another job, another
  // host) that it is no leftover: it must hold until the rename, through the read-back and the wait for
  // the checksum file. A second descriptor of the same open file keeps it; the close still reports what
  // the share could not write.
  TFileDescriptor keepLocked(error.empty() && !cutShort ? ::fcntl(destination.Fd(), F_DUPFD_CLOEXEC, 0) : -1);
  if (error.empty() && !cutShort && ::close(destination.Release()) != 0)
    error = Format("    Error: Can't write file: %s", destinationFile) + " (" + std::strerror(errno) + ")";
  std::string damageLine;
  if (error.empty() && !cutShort && Request.VerifyAfterCopy && !hash.empty()) {
    error = ReadBack(Folder, temporary, hash, Request, Stop);
    History.Verified = error.empty() ? 1 : -1;
    if (error.empty()) History.Lines.push_back("    " + destinationFile + ": read back from the destination: ok");
    // A clone of the last copy that reads back wrong may carry a damage of the last copy's own blocks; a
    // patched generation's are gone with it.
    if (!error.empty() && recycle) {
      damageLine = "    Error: it was patched into the generation " + directory + recycledFrom.FileName +
                   ", which may have been damaged; it is given up, the next copy is made anew";
    } else if (!error.empty() && History.Way != CopyWayText(TCopyWay::Full)) {
      damageLine = "    Error: it was built on the last copy " + destinationFile +
                   ", which may be damaged; the next copy is made in full and does not build on it";
      History.Damaged.push_back(destinationFile);
      MarkDamaged(Folder, Request, "a copy built on it read back differently", History);
    }
  }
  // Until this host has the new copy's index, a run cut short finds the mark, and the new copy's index beside
  // the last one's.
  const bool pending = error.empty() && !cutShort && index && onHost;
  if (pending) {
    if (std::string e = index->Prepare(CopyIdentityOf(written), hash, HostNextIndexFileName(Request.HostKey)); !e.empty())
      History.Lines.push_back("    Warning: " + e);
    if (std::string e = SetHostMark(Request.HostFolder, Request.HostKey, THostMark::hmPending, "a copy of " + finalName);
        !e.empty())
      History.Lines.push_back("    Warning: " + e);
  }
  if (error.empty() && !cutShort)
    error = TakeFinalName(Folder, temporary, hash, sourceStat.st_mode & 0777, Request, History, Reporter, Stop);
  // Renamed or to be removed: a share may refuse another host's rename over a file held open.
  keepLocked.Close();
  if (error.empty() && !cutShort && index) {
    // The index describes the copy as it now is under its final name; anything that changes it later
    // (a write, a restore by hand) changes its change time, and the next copy is made in full.
    struct stat now {};
    std::string indexError = fstatat(Folder, finalName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ? std::strerror(errno)
                             : now.st_ino != written.st_ino ? "the copy was replaced in the meantime"
                                                            : index->Finish(CopyIdentityOf(now), hash);
    if (indexError.empty() && onHost) {
      HistoryStep("indexed");
      RemoveHostMark(Request.HostFolder, Request.HostKey, THostMark::hmDamaged);
      if (std::string e = PublishBlockIndex(Request.HostFolder, HostIndexFileName(Request.HostKey), Folder,
                                            BlockIndexName(finalName));
          !e.empty())
        History.Lines.push_back("    Warning: no copy of the block index of " + destinationFile + " on the share: " + e);
    }
    if (!indexError.empty())
      History.Lines.push_back("    Warning: no block index for " + destinationFile + ": " + indexError);
  }
  if (pending) RemoveHostMark(Request.HostFolder, Request.HostKey, THostMark::hmPending);
  if (error.empty() && !cutShort && History.Way != CopyWayText(TCopyWay::Full))
    History.Lines.push_back("    " + destinationFile + " by " + History.Way + ": " + std::to_string(History.BytesWritten) +
                            " bytes written to the destination, " + std::to_string(History.BytesRead) +
                            " bytes read from the snapshot" +
                            (readBack > 0 || Request.ReadBackDays > 0
                                 ? ", " + std::to_string(readBack) + " bytes of the " +
                                       (recycle ? "generation " + recycledFrom.FileName : std::string("last copy")) +
                                       " read back and found intact"
                                 : std::string()));
  if (!error.empty() || cutShort) {
    destination.Close();
    ::unlinkat(Folder, temporary.c_str(), 0);
    if (cutShort)
      Reporter.Log(Format("    Copy of %s aborted, the file was not written", sourceFile), false);
    else
      Reporter.Log(error, false);
    if (!damageLine.empty()) Reporter.Log(damageLine, false);
    Reporter.EndProgress();
    return cutShort ? TWorkerOutcome::woCutShort : TWorkerOutcome::woFailed;
  }
  Reporter.EndProgress();
  return TWorkerOutcome::woCopied;
}
