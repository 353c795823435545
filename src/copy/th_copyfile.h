#pragma once
// The worker thread of one copy job: waits for the destination computer and its directory, takes a
// snapshot of the source volume, copies every source entry out of the snapshot in blocks, measures free
// space on both sides, removes the snapshot and reports the outcome with the job's result record.

#include <cstdint>
#include <ctime>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "copy/copy_info.h"
#include "copy/copy_speed.h"
#include "copy/copy_worker.h"
#include "copy/file_pattern.h"
#include "copy/retention_policy.h"
#include "copy/settled_names.h"
#include "copy/target_folder.h"
#include "copy/u_ResultInfo.h"
#include "util/file_descriptor.h"
#include "util/thread.h"

class TDispatcher;
class TVssThread;
class TSourceFileInfo;

class TThCopyFile;
using TStartProgress = std::function<void(TThCopyFile* Sender, int64_t Max)>;
using TUpdateProgress = std::function<void(TThCopyFile* Sender, int64_t Position, const std::string& SpeedStr)>;
using TEndProgress = std::function<void(TThCopyFile* Sender)>;
// The record belongs to the thread and is destroyed right after the handler returns.
using TEndThread = std::function<void(TThCopyFile* Sender, TCopyInfo CopyInfo, TResultInfo& ResultInfo)>;
using TLogMessage = std::function<void(TThCopyFile* Sender, const std::string& MessageText, bool ReplaceLastLine)>;
using TLogFileOutput = std::function<void(TThCopyFile* Sender, const std::vector<std::string>& LogFile)>;

// Raised inside the copy when the job cannot go on (a source that cannot be opened, a destination file
// that cannot be created); the job then ends with ciErrorCopyFile.
class ECopyFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TThCopyFile : public TThread {
public:
  TThCopyFile(bool Suspended, const std::vector<std::string>& SourceFiles, const std::string& DestinationDir,
              const std::string& DestinationIP, int32_t CopyBufferSize, int32_t TimeOutWOL, int32_t TimeOutStartUp,
              int32_t GWSource, int32_t GWDestination);
  ~TThCopyFile() override;

  const TStartProgress& OnStartProgress() const { return FStartProgress; }
  void SetOnStartProgress(TStartProgress Value) { FStartProgress = std::move(Value); }
  const TUpdateProgress& OnUpdateProgress() const { return FUpdateProgress; }
  void SetOnUpdateProgress(TUpdateProgress Value) { FUpdateProgress = std::move(Value); }
  const TEndProgress& OnEndProgress() const { return FEndProgress; }
  void SetOnEndProgress(TEndProgress Value) { FEndProgress = std::move(Value); }
  const TEndThread& OnEndThread() const { return FEndThread; }
  void SetOnEndThread(TEndThread Value) { FEndThread = std::move(Value); }
  const TLogMessage& OnLogMessage() const { return FLogMessage; }
  void SetOnLogMessage(TLogMessage Value) { FLogMessage = std::move(Value); }
  const TLogFileOutput& OnLogFileOutput() const { return FLogFileOutput; }
  void SetOnLogFileOutput(TLogFileOutput Value) { FLogFileOutput = std::move(Value); }

  // The front end's main thread, onto which the end-of-job event is delivered (the thread waits for the
  // handler). Without one the handler runs on this thread.
  TDispatcher* Dispatcher() const { return FDispatcher; }
  void SetDispatcher(TDispatcher* Value) { FDispatcher = Value; }
  // Whether a copy drops the pages it has passed through (source, and destination once written back) from
  // the page cache, so that copying a large image does not push every other program's data out of it.
  bool DropCache() const { return FDropCache; }
  void SetDropCache(bool Value) { FDropCache = Value; }
  // Whether the bytes of a copy may move inside the kernel (the block loop of CopyBufferSize steps in
  // where the kernel refuses); off only to measure the block loop on its own.
  bool InKernelCopy() const { return FInKernelCopy; }
  void SetInKernelCopy(bool Value) { FInKernelCopy = Value; }

  // Whether the target folder may lie on the filesystem of "/" (setting AllowLocalTarget); off, such a
  // folder counts as unreachable, since it is what an unmounted share leaves behind.
  bool AllowLocalTarget() const { return FAllowLocalTarget; }
  void SetAllowLocalTarget(bool Value) { FAllowLocalTarget = Value; }
  // Which older copies of each file are kept beside it as generations (all zero: none, as before).
  const TRetentionPolicy& RetentionPolicy() const { return FRetentionPolicy; }
  void SetRetentionPolicy(const TRetentionPolicy& Value) { FRetentionPolicy = Value; }
  // Whether each copy's SHA-256 is computed from the bytes read out of the snapshot and recorded in the
  // folder's checksum manifest (on by default; off only to measure the copy without it).
  bool Checksums() const { return FChecksums; }
  void SetChecksums(bool Value) { FChecksums = Value; }
  // Whether each new copy is read back from the destination and checked before it takes its name.
  bool VerifyAfterCopy() const { return FVerifyAfterCopy; }
  void SetVerifyAfterCopy(bool Value) { FVerifyAfterCopy = Value; }
  // The folder of this host's block indexes (setting IndexDir; empty: none, and no copy goes by changes), the
  // job's identity that keys them, and the nights within which every block of a last copy is read back
  // (setting ReadBackDays; 0: never).
  const std::string& HostIndexDir() const { return FHostIndexDir; }
  void SetHostIndexDir(const std::string& Value) { FHostIndexDir = Value; }
  const std::string& JobKey() const { return FJobKey; }
  void SetJobKey(const std::string& Value) { FJobKey = Value; }
  int32_t ReadBackDays() const { return FReadBackDays; }
  void SetReadBackDays(int32_t Value) { FReadBackDays = Value; }
  // The copies the last CopyFiles found damaged (see TWorkerHistory::Damaged).
  const std::vector<std::string>& DamagedCopies() const { return FDamagedCopies; }
  // What the last CopyFiles did to the history of its files: copies kept of them (each NAME and its
  // generations) and the generations pruned.
  int32_t GenerationsKept() const { return FGenerationsKept; }
  const std::vector<std::string>& PrunedGenerations() const { return FPrunedGenerations; }
  // How the files of the last CopyFiles travelled (see TSourceFileInfo::Way).
  const std::string& Way() const { return FWay; }
  int64_t TransferWritten() const { return FTransferWritten; }
  int64_t TransferRead() const { return FTransferRead; }
  // Whether the files of the last CopyFiles were read back from the destination (see
  // TSourceFileInfo::Verified).
  int32_t Verified() const { return FVerified; }

  // The job's target folder once the directory wait has opened it; every change at the destination is
  // made relative to it.
  const TTargetFolder& TargetFolder() const { return FTargetFolder; }

  // The steady-clock time (milliseconds) of the job's last sign of life: an event, a turn of a wait, a
  // block written. A write to a share whose server is gone can sleep in the kernel for good; the run
  // controller gives such a job up when this stops moving.
  int64_t LastProgress() const { return FLastProgress.load(); }
  // Bytes of file data this job has written to the destination so far (readable from any thread).
  int64_t BytesWritten() const { return FBytesWritten.load(); }
  static int64_t SteadyMilliseconds();
  // Called by the run controller (main thread) for a job whose copy hangs: from now on the thread
  // raises no event, is asked to terminate and must never be destroyed while it may still run. False
  // (nothing changed) when the thread is delivering an event right now, that is when it is not stuck.
  bool Abandon();
  bool Abandoned() const { return FAbandoned.load(); }
  enum class TSnapshotRemoval { srNone, srRemoved, srFailed };
  // For an abandoned job: removes its snapshot unless the thread has begun to do so itself or has none.
  TSnapshotRemoval RemoveSnapshotOfAbandonedJob();

  const std::vector<std::string>& SourceFiles() const { return FSourceFiles; }
  // The share of the job that is done, in percent, when the entry being copied stands at EntryPercentage:
  // every source entry counts alike. Called on the copy thread, from the progress event.
  int64_t JobPercentage(int64_t EntryPercentage) const;
  const std::string& DestinationDir() const { return FDestinationDir; }
  const std::string& DestinationIP() const { return FDestinationIP; }
  int32_t CopyBufferSize() const { return FCopyBufferSize; }

  // Copies every file that the source path or pattern matches into the destination directory; true when
  // at least one file was copied and none failed. Raises ECopyFileError when a source cannot be opened or
  // a destination file cannot be created.
  bool CopyFiles(const std::string& Source, const std::string& DestinationDir);
  // True when the last CopyFiles stopped on a termination request before it had copied everything.
  bool CopyCutShort() const { return FCopyCutShort; }

protected:
  void Execute() override;

  void DoStartProgress(int64_t Max);
  void DoUpdateProgress(int64_t Position, const std::string& SpeedStr);
  void DoEndProgress();
  void DoEndThread(TCopyInfo CopyInfo, TResultInfo& ResultInfo);
  void DoLogMessage(const std::string& MessageText, bool ReplaceLastLine);
  void DoLogFileOutput(const std::vector<std::string>& LogFile);

private:
  // The work between the start and the end of the job; answers the outcome.
  TCopyInfo Work(bool DestinationGiven, std::unique_ptr<TVssThread>& VssThread);
  // The entry loop and the free space of the destination; runs while the snapshot exists.
  TCopyInfo CopyEntries(const std::string& Drive, const std::string& ShadowDeviceName, TCopyInfo CopyInfo);
  // Copies one file; false (and the destination untouched) when it failed or was cut short.
  bool CopyOneFile(const std::string& SourceFile, const std::string& DestinationFile, int64_t Total,
                   int64_t& Copied, int64_t& LastPercentage);
  // Settles the destination names of all files of all entries, before any is copied.
  void SettleNames(const std::string& Drive, const std::string& ShadowDeviceName);
  // The files that a source path or pattern matches, as the job's copy worker sees them (the snapshot's
  // nested parts are mounted only there).
  TFileMatches SourceMatches(const std::string& Pattern);
  // Starts the job's copy worker on the open target folder with the snapshot's mounts; false (the reason
  // logged) when it cannot be started.
  bool StartWorker(const TSnapshotMounts& Mounts);
  void NoteProgress() { FLastProgress.store(SteadyMilliseconds()); }
  // Claims the removal of the snapshot for this thread; false when the controller has removed it.
  bool ClaimSnapshotRemoval();
  void SetSnapshotWorker(TVssThread* Worker);

  std::vector<std::string> FSourceFiles;
  std::string FDestinationDir;
  std::string FDestinationIP;
  TStartProgress FStartProgress;
  TUpdateProgress FUpdateProgress;
  TEndProgress FEndProgress;
  TEndThread FEndThread;
  TLogMessage FLogMessage;
  TLogFileOutput FLogFileOutput;
  int32_t FCopyBufferSize;
  int32_t FTimeOutWOL;
  int32_t FTimeOutStartUp;
  std::unique_ptr<TResultInfo> FResultInfo;
  int32_t FGWDestination;
  int32_t FGWSource;

  TDispatcher* FDispatcher = nullptr;
  bool FDropCache = true;
  bool FInKernelCopy = true;
  bool FBufferSizeTold = false;
  bool FCopyCutShort = false;
  bool FAllowLocalTarget = false;
  TTargetFolder FTargetFolder;
  TRetentionPolicy FRetentionPolicy;
  bool FChecksums = true;
  bool FVerifyAfterCopy = false;
  std::string FHostIndexDir;
  std::string FJobKey;
  int32_t FReadBackDays = 0;
  TFileDescriptor FHostIndexFolder;
  bool FHostIndexFolderTried = false;
  std::vector<std::string> FDamagedCopies;
  int32_t FGenerationsKept = 0;
  std::vector<std::string> FPrunedGenerations;
  std::string FWay;
  int64_t FTransferWritten = 0;
  int64_t FTransferRead = 0;
  int32_t FVerified = 0;
  std::vector<std::string> FHistoryLines;  // told after the progress lines of CopyFiles
  std::atomic<int64_t> FLastProgress{SteadyMilliseconds()};
  std::atomic<bool> FAbandoned{false};
  std::atomic<int64_t> FBytesWritten{0};
  // Held while an event is raised, so that a thread is never given up in the middle of one.
  std::mutex FEventLock;
  // Guards the snapshot worker against its removal from two threads at once.
  std::mutex FSnapshotLock;
  TVssThread* FSnapshotWorker = nullptr;
  bool FSnapshotRemovalClaimed = false;
  // The folder that shows the snapshot's files; sources are opened below it ("/" when empty).
  std::string FSnapshotRoot;
  // The job's names in its destination folder, and the live folder of the entry being copied (empty when
  // CopyFiles is called on its own).
  TSettledNames FSettledNames;
  std::string FEntryFolder;
  // Files of the entry being copied that the snapshot does not hold: the entry fails for them.
  int FEntryNotHeld = 0;
  // The index of the source entry being copied, and when its first file started.
  size_t FEntryIndex = 0;
  uint32_t FEntryStartTick = 0;
  // When the snapshot was asked for: a file born later cannot be in it, and waits for the next run.
  struct timespec FSnapshotAskedAt {};
  // The process that does the job's work on the destination; see copy/copy_worker.h.
  TCopyWorker FWorker;
  // The snapshot's mounts, which every copy process of the job gets.
  TSnapshotMounts FSnapshotMounts;
};
