// The copy job thread: construction, its events and the block copy. The job's course (waits, snapshot,
// entry loop) is in th_copyfile_execute.cpp.

#include "copy/th_copyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "copy/copy_data.h"
#include "copy/copy_temporary.h"
#include "copy/destination_history.h"
#include "copy/sha256_stream.h"
#include "util/open_below.h"
#include "run/dispatcher.h"
#include "shadowcopy/VssThread.h"

namespace {
constexpr int64_t kMaxPercentage = 100;
std::string Format(const char* Picture, const std::string& Value) {
  std::string text = Picture;
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, Value);
  return text;
}

// A file descriptor that closes itself.
class TFileHandle {
public:
  explicit TFileHandle(int Fd = -1) : FFd(Fd) {}
  ~TFileHandle() { Close(); }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  int Fd() const { return FFd; }
  void Reset(int Fd) {
    Close();
    FFd = Fd;
  }
  bool Valid() const { return FFd >= 0; }
  int Close() {
    int rc = 0;
    if (FFd >= 0) rc = ::close(FFd);
    FFd = -1;
    return rc;
  }

private:
  int FFd;
};

}  // namespace

TThCopyFile::TThCopyFile(bool Suspended, const std::vector<std::string>& SourceFiles,
                         const std::string& DestinationDir, const std::string& DestinationIP, int32_t CopyBufferSize,
                         int32_t TimeOutWOL, int32_t TimeOutStartUp, int32_t GWSource, int32_t GWDestination)
    : TThread(true),
      FSourceFiles(SourceFiles),
      FDestinationDir(DestinationDir),
      FDestinationIP(DestinationIP),
      FCopyBufferSize(CopyBufferSize),
      FTimeOutWOL(TimeOutWOL),
      FTimeOutStartUp(TimeOutStartUp),
      FResultInfo(std::make_unique<TResultInfo>()),
      FGWDestination(GWDestination),
      FGWSource(GWSource) {
  if (!Suspended) Start();
}

TThCopyFile::~TThCopyFile() { WaitFor(); }

int64_t TThCopyFile::SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool TThCopyFile::Abandon() {
  std::unique_lock<std::mutex> lock(FEventLock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  FAbandoned.store(true);
  Terminate();
  return true;
}

void TThCopyFile::SetSnapshotWorker(TVssThread* Worker) {
  std::lock_guard<std::mutex> lock(FSnapshotLock);
  FSnapshotWorker = Worker;
}

bool TThCopyFile::ClaimSnapshotRemoval() {
  std::lock_guard<std::mutex> lock(FSnapshotLock);
  if (FSnapshotRemovalClaimed) return false;
  FSnapshotRemovalClaimed = true;
  return true;
}

TThCopyFile::TSnapshotRemoval TThCopyFile::RemoveSnapshotOfAbandonedJob() {
  // Never waits for the thread: if it holds the lock it is removing the snapshot itself.
  std::unique_lock<std::mutex> lock(FSnapshotLock, std::try_to_lock);
  if (!lock.owns_lock() || FSnapshotRemovalClaimed || !FSnapshotWorker || !FSnapshotWorker->Done() ||
      !FSnapshotWorker->Success())
    return TSnapshotRemoval::srNone;
  FSnapshotRemovalClaimed = true;
  try {
    FSnapshotWorker->DeleteShadowCopy();
    return TSnapshotRemoval::srRemoved;
  } catch (const std::exception&) {
    return TSnapshotRemoval::srFailed;
  }
}

// Every event is a sign of life, and none is raised any more once the job has been given up.
void TThCopyFile::DoStartProgress(int64_t Max) {
  NoteProgress();
  std::lock_guard<std::mutex> lock(FEventLock);
  if (FStartProgress && !FAbandoned) FStartProgress(this, Max);
}

void TThCopyFile::DoUpdateProgress(int64_t Position, const std::string& SpeedStr) {
  NoteProgress();
  std::lock_guard<std::mutex> lock(FEventLock);
  if (FUpdateProgress && !FAbandoned) FUpdateProgress(this, Position, SpeedStr);
}

void TThCopyFile::DoEndProgress() {
  NoteProgress();
  std::lock_guard<std::mutex> lock(FEventLock);
  if (FEndProgress && !FAbandoned) FEndProgress(this);
}

void TThCopyFile::DoEndThread(TCopyInfo CopyInfo, TResultInfo& ResultInfo) {
  NoteProgress();
  std::lock_guard<std::mutex> lock(FEventLock);
  if (!FEndThread || FAbandoned) return;
  if (FDispatcher)
    FDispatcher->Synchronize([&] { FEndThread(this, CopyInfo, ResultInfo); });
  else
    FEndThread(this, CopyInfo, ResultInfo);
}

void TThCopyFile::DoLogMessage(const std::string& MessageText, bool ReplaceLastLine) {
  NoteProgress();
  std::lock_guard<std::mutex> lock(FEventLock);
  if (FLogMessage && !FAbandoned) FLogMessage(this, MessageText, ReplaceLastLine);
}

void TThCopyFile::DoLogFileOutput(const std::vector<std::string>& LogFile) {
  NoteProgress();
  std::lock_guard<std::mutex> lock(FEventLock);
  if (FLogFileOutput && !FAbandoned) FLogFileOutput(this, LogFile);
}

bool TThCopyFile::CopyFiles(const std::string& Source, const std::string& DestinationDir) {
  FCopyCutShort = false;
  std::string directory = DestinationDir;
  if (directory.empty() || directory.back() != '/') directory += '/';
  if (!FTargetFolder.IsOpen() || FTargetFolder.Path() != directory) {
    // Called on its own (not from the job): the folder is opened here, under the same rules.
    FTargetFolder.SetAllowLocalTarget(FAllowLocalTarget);
    TTargetCheck check = FTargetFolder.Open(directory, TTargetFolder::kCallLimit, [this] { return Terminated(); });
    if (check.State == TTargetState::tsMissing) return false;
    if (!check.Ok()) {
      DoLogMessage("    Error: target folder " + check.Reason, false);
      return false;
    }
  }

  FGenerationsKept = 0;
  FPrunedGenerations.clear();
  FHistoryLines.clear();
  TFileMatches matches = FindFileMatches(Source);
  int64_t total = -1;
  if (matches.AnyEntry) {
    total = 0;
    for (const TFileMatch& m : matches.Files) total += m.Size;
  }
  int64_t copied = 0;
  int64_t lastPercentage = 0;
  int copiedFiles = 0;
  bool failed = false;
  // The final progress line replaces the last line of the log; after a failed file that is the line with
  // the reason, which must stay.
  bool lastFileFailed = false;
  std::string sourceDirectory = ExtractFilePath(Source);
  for (const TFileMatch& match : matches.Files) {
    if (Terminated()) {
      FCopyCutShort = true;
      break;
    }
    std::string sourceFile = sourceDirectory + match.Name;
    std::string destinationFile = directory + match.Name;
    DoLogMessage("+-- Copy " + sourceFile + " ==> " + destinationFile, false);
    lastFileFailed = !CopyOneFile(sourceFile, destinationFile, total, copied, lastPercentage);
    if (!lastFileFailed)
      ++copiedFiles;
    else if (!FCopyCutShort)
      failed = true;
    if (FCopyCutShort) break;
  }
  // Progress lines replace the last line of the log, so what happened to the files' history is told
  // once the progress is over.
  auto tellHistory = [this] {
    for (const std::string& line : FHistoryLines) DoLogMessage(line, false);
    FHistoryLines.clear();
  };
  if (FCopyCutShort) {
    tellHistory();
    DoLogMessage("Copy aborted", false);
    return false;
  }
  if (!lastFileFailed) DoUpdateProgress(kMaxPercentage, "0 Sekunden (0 Bytes/sec)");
  tellHistory();
  bool success = copiedFiles > 0 && !failed;
  DoLogMessage(success ? "Copy success" : "Copy failed", false);
  return success;
}

bool TThCopyFile::MakeRoomForCopy(const struct stat& Source, const std::string& DestinationFile) {
  const std::string finalName = ExtractFileName(DestinationFile);
  struct stat old {};
  if (FTargetFolder.Stat(finalName, old) != 0 || !S_ISREG(old.st_mode)) return true;
  const TTargetFolder::TSpace space = FTargetFolder.Space();
  if (space.Free < 0) return true;  // the copy will tell
  // A sparse source needs only its allocated blocks, and an image that is one hole needs none. Too low a
  // guess costs nothing: the old copy is then kept and a full target fails the copy as it would anyway.
  const int64_t needed =
      std::min(static_cast<int64_t>(Source.st_size), static_cast<int64_t>(Source.st_blocks) * 512);
  const int64_t free = space.Free;
  if (needed <= free) return true;
  if (FRetentionPolicy.KeepsHistory()) {
    // Kept copies are what the policy promises: none is given up to make room.
    DoLogMessage("    Error: the new copy of " + DestinationFile + " (" + std::to_string(needed) +
                     " bytes) does not fit beside the kept copies: " + std::to_string(needed - free) +
                     " bytes are missing; the existing copies are kept",
                 false);
    return false;
  }
  // Another name of the same file keeps its blocks: deleting this one would free nothing.
  const int64_t freed = old.st_nlink == 1 ? static_cast<int64_t>(old.st_blocks) * 512 : 0;
  if (freed > 0 && needed <= free + freed) {
    if (int e = FTargetFolder.Unlink(finalName); e != 0) {
      DoLogMessage(Format("    Error: Can't delete file: %s", DestinationFile) + " (" + std::strerror(e) + ")",
                   false);
      return false;
    }
    DoLogMessage("    Old copy " + DestinationFile + " deleted before the copy: the new copy (" +
                     std::to_string(needed) + " bytes) fits only in its place (" + std::to_string(free) +
                     " bytes free beside it)",
                 false);
    return true;
  }
  DoLogMessage("    Error: the new copy of " + DestinationFile + " (" + std::to_string(needed) +
                   " bytes) does not fit into the destination (" + std::to_string(free + freed) +
                   " bytes free even without the old copy); the old copy is kept",
               false);
  return false;
}

bool TThCopyFile::CopyOneFile(const std::string& SourceFile, const std::string& DestinationFile, int64_t Total,
                              int64_t& Copied, int64_t& LastPercentage) {
  const int32_t saneBufferSize = SaneCopyBufferSize(FCopyBufferSize);
  if (saneBufferSize != FCopyBufferSize && !FBufferSizeTold) {
    DoLogMessage("    CopyBufferSize " + std::to_string(FCopyBufferSize) + " is out of range, " +
                     std::to_string(saneBufferSize) + " is used",
                 false);
    FBufferSizeTold = true;
  }
  const size_t bufferSize = static_cast<size_t>(saneBufferSize);

  // A link that someone who can write the source folder put there is followed only within the snapshot
  // and only to a file of the link's owner; any other is skipped and the entry fails.
  std::string root = "/";
  std::string relative = SourceFile;
  if (FSnapshotRoot.size() > 1 && SourceFile.compare(0, FSnapshotRoot.size() + 1, FSnapshotRoot + "/") == 0) {
    root = FSnapshotRoot;
    relative = SourceFile.substr(FSnapshotRoot.size());
  }
  TFileHandle rootFolder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  TOpenBelow opened = rootFolder.Valid() ? OpenBelow(rootFolder.Fd(), relative) : TOpenBelow{};
  TFileHandle source(opened.Fd);
  struct stat sourceStat {};
  if (source.Valid() && (fstat(source.Fd(), &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode))) {
    source.Close();
    opened.Reason = "not a regular file";
  }
  if (!source.Valid() && opened.ThroughLink) {
    DoLogMessage("    Skipped: " + SourceFile + " is reached through a symbolic link: " + opened.Reason, false);
    return false;
  }
  if (!source.Valid()) {
    DoLogMessage(Format("    Error: Can't open file: %s!", SourceFile), false);
    throw ECopyFileError("cannot open " + SourceFile);
  }
  fcntl(source.Fd(), F_SETFL, fcntl(source.Fd(), F_GETFL) & ~O_NONBLOCK);
  posix_fadvise(source.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The copy grows under a temporary name and takes the final one only once it is complete and on disk,
  // so a copy cut short never leaves a truncated file that looks like a good one. Everything happens
  // inside the open target folder: a link put in place of the folder (or of a file in it) leads nowhere.
  std::string directory = ExtractFilePath(DestinationFile);
  const std::string finalName = ExtractFileName(DestinationFile);
  const int folder = FTargetFolder.Fd();
  auto isDirectory = [&] {
    struct stat st {};
    return FTargetFolder.Stat(finalName, st) == 0 && S_ISDIR(st.st_mode);
  };
  // What a killed copy of this file left behind would otherwise stay for ever and take the space. Swept
  // before the progress line starts, which replaces the last line.
  if (FTargetFolder.IsOpen())
    for (const std::string& stale : SweepStaleCopyTemporaries(folder, finalName))
      DoLogMessage("    Removed the partial copy " + directory + stale + " of an earlier run", false);
  if (!MakeRoomForCopy(sourceStat, DestinationFile)) return false;
  DoStartProgress(kMaxPercentage);

  std::string temporary;
  TFileHandle destination;
  errno = EBADF;
  if (FTargetFolder.IsOpen() && !isDirectory()) destination.Reset(CreateCopyTemporary(folder, finalName, 0600, temporary));
  if (!destination.Valid()) {
    const int error = errno;
    std::string reason = isDirectory() ? "a folder has its name" : std::strerror(error);
    DoLogMessage(Format("    Error: Can't create file: %s", DestinationFile) + " (" + reason + ")", false);
    throw ECopyFileError("cannot create " + DestinationFile);
  }
  // Every way out of this function has either renamed the temporary file or removed it.
  struct TForget {
    ~TForget() { ForgetCopyTemporary(); }
  } forget;
  fchmod(destination.Fd(), sourceStat.st_mode & 0777);

  TCopyDataRequest request;
  request.SourceFd = source.Fd();
  request.DestinationFd = destination.Fd();
  request.BufferSize = bufferSize;
  request.DropCache = FDropCache;
  request.InKernel = FInKernelCopy;
  request.SourceName = SourceFile;
  request.DestinationName = DestinationFile;
  const uint32_t startTick = GetTickCount32();
  request.OnProgress = [&](int64_t Bytes) {
    NoteProgress();
    Copied += Bytes;
    int64_t percentage = Total > 0 ? static_cast<int64_t>(100.0 / static_cast<double>(Total) *
                                                          static_cast<double>(Copied))
                                   : kMaxPercentage;
    if (percentage > kMaxPercentage) percentage = kMaxPercentage;
    if (percentage > LastPercentage) {
      DoUpdateProgress(percentage, GetSpeedStr(startTick, Total, Copied));
      LastPercentage = percentage;
    }
  };
  request.Terminated = [this] { return Terminated(); };
  std::unique_ptr<TParallelSha256> hasher;
  if (FChecksums) hasher = std::make_unique<TParallelSha256>();
  request.Hasher = hasher.get();
  TCopyDataResult data = CopyData(request);
  std::string error = data.Error;
  const bool cutShort = data.CutShort;
  const std::string hash = hasher && data.Ok() ? hasher->FinalHex() : std::string();
  if (error.empty() && !cutShort && destination.Close() != 0)
    error = Format("    Error: Can't write file: %s", DestinationFile) + " (" + std::strerror(errno) + ")";
  if (error.empty() && !cutShort && FVerifyAfterCopy && !hash.empty()) {
    TFileHandle back(::openat(folder, temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string readError = back.Valid() ? "" : std::strerror(errno);
    const std::string backHash =
        back.Valid() ? Sha256OfFileUncached(back.Fd(), readError, [this] { return Terminated(); },
                                            [this](int64_t) { NoteProgress(); })
                     : "";
    if (!readError.empty())
      error = "    Error: the new copy of " + DestinationFile + " could not be read back (" + readError +
              "); the old copy is kept";
    else if (backHash != hash)
      error = "    Error: the new copy of " + DestinationFile +
              " differs from what was read out of the snapshot; the old copy is kept";
  }
  if (!error.empty() || cutShort) {
    destination.Close();
    ::unlinkat(folder, temporary.c_str(), 0);
    if (cutShort) {
      FCopyCutShort = true;
      DoLogMessage(Format("    Copy of %s aborted, the file was not written", SourceFile), false);
    } else {
      DoLogMessage(error, false);
    }
    DoEndProgress();
    return false;
  }
  const bool finished = FinishCopy(temporary, DestinationFile, hash);
  DoEndProgress();
  return finished;
}

bool TThCopyFile::FinishCopy(const std::string& Temporary, const std::string& DestinationFile,
                             const std::string& Hash) {
  const int folder = FTargetFolder.Fd();
  const std::string finalName = ExtractFileName(DestinationFile);
  const std::string directory = ExtractFilePath(DestinationFile);
  TCommitResult commit = CommitCopy(folder, finalName, Temporary, Hash, FRetentionPolicy);
  for (const std::string& note : commit.Notes) FHistoryLines.push_back("    " + note);
  if (!commit.Ok()) {
    ::unlinkat(folder, Temporary.c_str(), 0);
    DoLogMessage("    Error: " + commit.Error, false);
    return false;
  }
  if (!commit.Generation.empty()) FHistoryLines.push_back("    Old copy kept as " + directory + commit.Generation);
  // Pruned only now that this file's new copy is in place: a failed copy never costs a generation.
  TPruneResult pruned = PruneGenerations(folder, finalName, FRetentionPolicy, false);
  for (const std::string& name : pruned.Pruned) {
    FHistoryLines.push_back("    Pruned generation " + directory + name);
    FPrunedGenerations.push_back(name);
  }
  if (!pruned.Error.empty()) FHistoryLines.push_back("    Warning: pruning " + finalName + ": " + pruned.Error);
  FGenerationsKept += static_cast<int32_t>(pruned.Kept.size());
  return true;
}
