// The copy of one file inside the copy worker: source out of the snapshot, temporary file, data, final
// name. Everything at the destination happens relative to the open target folder: a link put in place
// of the folder (or of a file in it) leads nowhere.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "copy/block_digester.h"
#include "copy/block_index.h"
#include "copy/changed_blocks_copy.h"
#include "copy/copy_data.h"
#include "copy/copy_room.h"
#include "copy/copy_temporary.h"
#include "copy/copy_worker.h"
#include "copy/destination_history.h"
#include "copy/sha256_stream.h"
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
  const std::string backHash = back.Valid() ? Sha256OfFileUncached(back.Fd(), readError, Stop) : "";
  if (!readError.empty())
    return "    Error: the new copy of " + Request.DestinationFile + " could not be read back (" + readError +
           "); the old copy is kept";
  if (backHash != Hash)
    return "    Error: the new copy of " + Request.DestinationFile +
           " differs from what was read out of the snapshot; the old copy is kept";
  return "";
}

// The complete copy, on disk, takes its final name: the one step at which the old copy is replaced (or,
// with a retention policy, kept as a generation), and the checksum manifest learns of it. Then, and only
// then, the file's generations are pruned: a failed copy never costs one. Empty, or the log line.
std::string TakeFinalName(int Folder, const std::string& Temporary, const std::string& Hash, mode_t Mode,
                          const TWorkerCopyRequest& Request, TWorkerHistory& History, const TWorkerReporter& Reporter,
                          const std::function<bool()>& Stop) {
  const std::string directory = Request.DestinationFile.substr(0, Request.DestinationFile.size() - Request.FinalName.size());
  // Another host or job may be changing the folder's checksum file: the wait is told at once, and each
  // turn of it is a sign of life for the run; how it ended goes to the log with the history's lines.
  TChecksumLockWait wait;
  wait.Waiting = [&](const std::string& Line) { Reporter.Log("    " + Line, false); };
  wait.Log = [&](const std::string& Line) { History.Lines.push_back("    " + Line); };
  wait.Alive = [&] { Reporter.Progress(0); };
  wait.Stop = Stop;
  TCommitResult commit = CommitCopy(Folder, Request.FinalName, Temporary, Hash, Request.Policy, Mode, wait);
  for (const std::string& note : commit.Notes) History.Lines.push_back("    " + note);
  if (!commit.Ok()) return "    Error: " + commit.Error;
  if (!commit.Generation.empty()) History.Lines.push_back("    Old copy kept as " + directory + commit.Generation);
  TPruneResult pruned = PruneGenerations(Folder, Request.FinalName, Request.Policy, false, wait);
  for (const std::string& name : pruned.Pruned) History.Lines.push_back("    Pruned generation " + directory + name);
  if (!pruned.Error.empty()) History.Lines.push_back("    Warning: pruning " + Request.FinalName + ": " + pruned.Error);
  History.Pruned.insert(History.Pruned.end(), pruned.Pruned.begin(), pruned.Pruned.end());
  History.GenerationsKept += static_cast<int32_t>(pruned.Kept.size());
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
  // With history kept, every copy leaves a block index beside it, and a last copy that its index still
  // describes is cloned and only the changed blocks are written; else the copy is full. Without history
  // the folder holds just the copies, as it always has. The way is settled before room is judged: a copy
  // by changes needs room for the change only, which is not known before the source is read, so nothing
  // is demanded up front and a change that does not fit fails the copy as it goes.
  std::unique_ptr<TBlockIndexWriter> index;
  if (Request.Checksums && Request.Policy.KeepsHistory()) index = std::make_unique<TBlockIndexWriter>(Folder, finalName);
  // Both stay open only while the copy reads them: a share may refuse to rename over an open file.
  TFileDescriptor last;
  auto base = std::make_unique<TBlockIndexReader>();
  bool byChanges = false;
  bool indexRead = false;  // an index was there and could be read, whatever it describes
  std::string fullWhy;     // why a last copy there is not the start of this one
  if (index && index->Error().empty()) {
    // Only a regular file is opened: whatever else has the name is no copy to build on.
    last = std::move(OpenRegularFileAt(Folder, finalName, O_RDONLY).File);
    if (last.Valid()) {
      indexRead = base->Open(Folder, finalName, last.Fd(), fullWhy);
      byChanges = indexRead && base->Describes(last.Fd(), fullWhy);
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
  if (Folder >= 0 && !isDirectory()) destination.Reset(CreateCopyTemporary(Folder, finalName, 0600, temporary));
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
    // An index that seems to describe another copy is what a share without clones shows every night (sshfs
    // gives NAME a new inode): there the target is the true reason. An index that cannot be read at all
    // is told as it is.
    if (indexRead && last.Valid() && !ClonesFiles(destination.Fd(), last.Fd()) && !OffloadsToServer(destination.Fd()))
      fullWhy = "the target can neither clone nor hand the copy to its server";
    last.Close();
    History.Lines.push_back("    Full copy of " + destinationFile + ": " + fullWhy);
  }

  std::unique_ptr<TBlockDigester> digester;
  std::unique_ptr<TParallelSha256> hasher;
  std::string error;
  bool cutShort = false;
  bool copied = false;
  History.Way = CopyWayText(TCopyWay::Full);
  if (byChanges) {
    hasher = std::make_unique<TParallelSha256>();
    TChangedBlocksRequest changed;
    changed.SourceFd = source.Fd();
    changed.BaseFd = last.Fd();
    changed.DestinationFd = destination.Fd();
    changed.Base = base.get();
    changed.NewIndex = index.get();
    changed.Hasher = hasher.get();
    changed.AllowOffload = true;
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
      History.BytesWritten += result.BytesWritten;
      History.BytesRead += result.BytesRead;
      if (result.Errno == ENOSPC || result.Errno == EDQUOT)
        error = "    Error: the changed blocks of " + destinationFile + " did not fit beside the kept copies (" +
                (freeBefore < 0 ? std::string("free space unknown") : std::to_string(freeBefore) + " bytes were free") +
                ", " + std::strerror(result.Errno) + "); the last copy and its generations are kept";
    }
  }
  if (!copied && error.empty()) {
    if (index) digester = std::make_unique<TBlockDigester>(*index);
    if (Request.Checksums) hasher = std::make_unique<TParallelSha256>(digester.get());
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
  if (digester) digester->Finish();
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
  if (error.empty() && !cutShort && Request.VerifyAfterCopy && !hash.empty()) {
    error = ReadBack(Folder, temporary, hash, Request, Stop);
    History.Verified = error.empty() ? 1 : -1;
    if (error.empty()) History.Lines.push_back("    " + destinationFile + ": read back from the destination: ok");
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
    if (!indexError.empty())
      History.Lines.push_back("    Warning: no block index for " + destinationFile + ": " + indexError);
  }
  if (error.empty() && !cutShort && History.Way != CopyWayText(TCopyWay::Full))
    History.Lines.push_back("    " + destinationFile + " by " + History.Way + ": " + std::to_string(History.BytesWritten) +
                            " bytes written to the destination, " + std::to_string(History.BytesRead) +
                            " bytes read from the snapshot");
  if (!error.empty() || cutShort) {
    destination.Close();
    ::unlinkat(Folder, temporary.c_str(), 0);
    if (cutShort)
      Reporter.Log(Format("    Copy of %s aborted, the file was not written", sourceFile), false);
    else
      Reporter.Log(error, false);
    Reporter.EndProgress();
    return cutShort ? TWorkerOutcome::woCutShort : TWorkerOutcome::woFailed;
  }
  Reporter.EndProgress();
  return TWorkerOutcome::woCopied;
}
