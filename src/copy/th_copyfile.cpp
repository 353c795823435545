// The copy job thread: construction, its events and the block copy. The job's course (waits, snapshot,
// entry loop) is in th_copyfile_execute.cpp.

#include "copy/th_copyfile.h"

#include <algorithm>

#include "copy/copy_data.h"
#include "copy/generations.h"
#include "copy/host_block_index.h"
#include "run/dispatcher.h"
#include "shadowcopy/VssAPI.h"
#include "shadowcopy/VssThread.h"

namespace {
constexpr int64_t kMaxPercentage = 100;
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
  // Its copy process holds the snapshot's files and mounts, which are removed next.
  FWorker.Kill();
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
  bool completed = true;
  try {
    FSnapshotWorker->DeleteShadowCopy();
  } catch (const std::exception&) {
    completed = false;
  }
  // Completing the backup does not remove the snapshot: that happens when the worker goes, which the
  // stuck thread owns and may never reach before the program ends. Released here, and only a removal
  // that happened is told as one.
  FSnapshotWorker->ReleaseSnapshot();
  std::string reason;
  const bool releaseFailed = TakeSnapshotReleaseFailure(reason);
  return completed && !releaseFailed ? TSnapshotRemoval::srRemoved : TSnapshotRemoval::srFailed;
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

int64_t TThCopyFile::JobPercentage(int64_t EntryPercentage) const {
  if (FSourceFiles.empty()) return kMaxPercentage;
  const int64_t entries = static_cast<int64_t>(FSourceFiles.size());
  const int64_t done = std::min<int64_t>(static_cast<int64_t>(FEntryIndex), entries);
  return std::min<int64_t>(kMaxPercentage, (done * kMaxPercentage + std::clamp<int64_t>(EntryPercentage, 0, kMaxPercentage)) / entries);
}

bool TThCopyFile::CopyFiles(const std::string& Source, const std::string& DestinationDir) {
  FCopyCutShort = false;
  std::string directory = DestinationDir;
  if (directory.empty() || directory.back() != '/') directory += '/';
  if (!FTargetFolder.IsOpen() || FTargetFolder.Path() != directory) {
    // Called on its own (not from the job): the folder is opened here, under the same rules.
    FTargetFolder.SetAllowLocalTarget(FAllowLocalTarget);
    FWorker.Finish();
    TTargetCheck check = FTargetFolder.Open(directory, TTargetFolder::kCallLimit, [this] { return Terminated(); });
    if (check.State == TTargetState::tsMissing) return false;
    if (!check.Ok()) {
      DoLogMessage("    Error: target folder " + check.Reason, false);
      return false;
    }
  }
  if (!FWorker.Running() && !StartWorker(FSnapshotMounts)) return false;

  FGenerationsKept = 0;
  FDamagedCopies.clear();
  FPrunedGenerations.clear();
  FWay.clear();
  FTransferWritten = 0;
  FTransferRead = 0;
  FVerified = 0;
  FHistoryLines.clear();
  TFileMatches matches = SourceMatches(Source);
  int64_t total = -1;
  if (matches.AnyEntry) {
    total = 0;
    for (const TFileMatch& m : matches.Files) total += m.Size;
  }
  int64_t copied = 0;
  int64_t lastPercentage = 0;
  FEntryStartTick = GetTickCount32();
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
    // A name that another file of the job also takes is copied from neither: the old copy stays.
    if (std::string clash = FEntryFolder.empty() ? "" : FSettledNames.Clash(FEntryFolder + match.Name, directory);
        !clash.empty()) {
      DoLogMessage(clash, false);
      lastFileFailed = failed = true;
      continue;
    }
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
  bool success = copiedFiles > 0 && !failed && FEntryNotHeld == 0;
  DoLogMessage(success ? "Copy success" : "Copy failed", false);
  return success;
}

TFileMatches TThCopyFile::SourceMatches(const std::string& Pattern) {
  TFileMatches matches;
  if (!FWorker.Running() || !FWorker.Matches(Pattern, matches)) return TFileMatches();
  return matches;
}

bool TThCopyFile::StartWorker(const TSnapshotMounts& Mounts) {
  TWorkerEvents events;
  events.Log = [this](const std::string& Text, bool Replace) { DoLogMessage(Text, Replace); };
  events.Alive = [this] { NoteProgress(); };
  events.Terminated = [this] { return Terminated(); };
  std::string error;
  // This host's block indexes are needed only where history is kept; the folder is made only then.
  if (!FHostIndexFolderTried && FRetentionPolicy.KeepsHistory() && FChecksums && !FHostIndexDir.empty()) {
    FHostIndexFolderTried = true;
    std::string why;
    FHostIndexFolder = OpenHostIndexFolder(FHostIndexDir, why);
    if (!FHostIndexFolder.Valid())
      DoLogMessage("    Warning: the folder of this host's block indexes cannot be used: " + why +
                       "; every copy is made in full",
                   false);
  }
  if (FWorker.Start(FTargetFolder.Fd(), FHostIndexFolder.Fd(), Mounts, events, error)) return true;
  DoLogMessage("    Error: the copy process cannot be started: " + error, false);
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
  // The work on the destination runs in the job's copy worker: a share that stops answering holds that
  // process, never this one.
  TWorkerCopyRequest request;
  request.SourceFile = SourceFile;
  request.SnapshotRoot = FSnapshotRoot;
  request.DestinationFile = DestinationFile;
  request.FinalName = ExtractFileName(DestinationFile);
  request.BufferSize = saneBufferSize;
  request.DropCache = FDropCache;
  request.InKernel = FInKernelCopy;
  request.Policy = FRetentionPolicy;
  request.Checksums = FChecksums;
  request.VerifyAfterCopy = FVerifyAfterCopy;
  request.Clock = HistoryClockSet();
  request.HostKey = HostIndexKey(FJobKey, FTargetFolder.Path(), request.FinalName);
  request.ReadBackDays = FReadBackDays;
  TWorkerEvents events;
  events.Log = [this](const std::string& Text, bool Replace) { DoLogMessage(Text, Replace); };
  events.Alive = [this] { NoteProgress(); };
  events.Terminated = [this] { return Terminated(); };
  events.StartProgress = [this] { DoStartProgress(kMaxPercentage); };
  events.EndProgress = [this] { DoEndProgress(); };
  events.Progress = [&](int64_t Bytes) {
    FBytesWritten += Bytes;
    Copied += Bytes;
    int64_t percentage = Total > 0 ? static_cast<int64_t>(100.0 / static_cast<double>(Total) *
                                                          static_cast<double>(Copied))
                                   : kMaxPercentage;
    if (percentage > kMaxPercentage) percentage = kMaxPercentage;
    if (percentage > LastPercentage) {
      // Copied counts from the entry's start, and so does the clock.
      const uint32_t now = GetTickCount32();
      DoUpdateProgress(percentage, RemainingKnown(FEntryStartTick, now, Copied)
                                       ? GetSpeedStr(FEntryStartTick, now, Total, Copied)
                                       : kRemainingUnknown);
      LastPercentage = percentage;
    }
  };
  if (!FWorker.Running() && !StartWorker(FSnapshotMounts)) throw ECopyFileError("no copy process");
  FWorker.SetEvents(events);
  TWorkerHistory history;
  const TWorkerOutcome outcome = FWorker.Copy(request, history);
  FGenerationsKept += history.GenerationsKept;
  FPrunedGenerations.insert(FPrunedGenerations.end(), history.Pruned.begin(), history.Pruned.end());
  if (!history.Way.empty()) FWay = FWay.empty() || FWay == history.Way ? history.Way : "mixed";
  FTransferWritten += history.BytesWritten;
  FTransferRead += history.BytesRead;
  // Asked for, a file that was not read back (its copy failed before) is not verified either.
  if (FVerifyAfterCopy) FVerified = FVerified >= 0 && history.Verified == 1 ? 1 : -1;
  FHistoryLines.insert(FHistoryLines.end(), history.Lines.begin(), history.Lines.end());
  FDamagedCopies.insert(FDamagedCopies.end(), history.Damaged.begin(), history.Damaged.end());
  switch (outcome) {
    // A damaged copy found fails the entry even when the night's copy was made: somebody must look.
    case TWorkerOutcome::woCopied: return history.Damaged.empty();
    case TWorkerOutcome::woFailed: return false;
    case TWorkerOutcome::woCutShort:
      FCopyCutShort = true;
      return false;
    case TWorkerOutcome::woCannotOpen: throw ECopyFileError("cannot open " + SourceFile);
    case TWorkerOutcome::woCannotCreate: throw ECopyFileError("cannot create " + DestinationFile);
    case TWorkerOutcome::woLost: break;
  }
  if (Terminated()) {
    DoLogMessage("    Copy of " + SourceFile + " aborted: its copy process did not stop within " +
                     std::to_string(TCopyWorker::kGraceMilliseconds / 1000) +
                     " seconds (the destination does not answer) and is left behind",
                 false);
    FCopyCutShort = true;
    return false;
  }
  DoLogMessage("    Error: the copy process of " + DestinationFile + " ended before it was done", false);
  throw ECopyFileError("copy process lost");
}
