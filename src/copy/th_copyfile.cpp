// The copy job thread: construction, its events and the block copy. The job's course (waits, snapshot,
// entry loop) is in th_copyfile_execute.cpp.

#include "copy/th_copyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "copy/copy_temporary.h"
#include "run/dispatcher.h"
#include "shadowcopy/VssThread.h"

namespace {
constexpr int64_t kMaxPercentage = 100;
// Pages of a copy are written back and dropped from the cache in windows of this size; large enough that
// the waits stay rare, small enough that a copy never holds much of the cache.
constexpr int64_t kCacheWindow = 32LL * 1024 * 1024;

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

ssize_t ReadSome(int Fd, char* Buffer, size_t Count) {
  for (;;) {
    ssize_t n = ::read(Fd, Buffer, Count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Writes all of the bytes, retrying for the rest after a short write; false with errno set on an error.
bool WriteAll(int Fd, const char* Buffer, size_t Count) {
  while (Count > 0) {
    ssize_t n = ::write(Fd, Buffer, Count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    Buffer += n;
    Count -= static_cast<size_t>(n);
  }
  return true;
}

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
  std::string sourceDirectory = ExtractFilePath(Source);
  for (const TFileMatch& match : matches.Files) {
    if (Terminated()) {
      FCopyCutShort = true;
      break;
    }
    std::string sourceFile = sourceDirectory + match.Name;
    std::string destinationFile = directory + match.Name;
    DoLogMessage("+-- Copy " + sourceFile + " ==> " + destinationFile, false);
    if (CopyOneFile(sourceFile, destinationFile, total, copied, lastPercentage))
      ++copiedFiles;
    else if (!FCopyCutShort)
      failed = true;
    if (FCopyCutShort) break;
  }
  if (FCopyCutShort) {
    DoLogMessage("Copy aborted", false);
    return false;
  }
  DoUpdateProgress(kMaxPercentage, "0 Sekunden (0 Bytes/sec)");
  bool success = copiedFiles > 0 && !failed;
  DoLogMessage(success ? "Copy success" : "Copy failed", false);
  return success;
}

bool TThCopyFile::CopyOneFile(const std::string& SourceFile, const std::string& DestinationFile, int64_t Total,
                              int64_t& Copied, int64_t& LastPercentage) {
  const size_t bufferSize = static_cast<size_t>(FCopyBufferSize > 0 ? FCopyBufferSize : 0);
  if (bufferSize == 0) throw ECopyFileError("copy buffer size " + std::to_string(FCopyBufferSize));
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(bufferSize);

  TFileHandle source(::open(SourceFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.Valid()) {
    DoLogMessage(Format("    Error: Can't open file: %s!", SourceFile), false);
    throw ECopyFileError("cannot open " + SourceFile);
  }
  struct stat sourceStat {};
  fstat(source.Fd(), &sourceStat);
  posix_fadvise(source.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  DoStartProgress(kMaxPercentage);

  // The copy grows under a temporary name and takes the final one only once it is complete and on disk,
  // so a copy cut short never leaves a truncated file that looks like a good one. Everything happens
  // inside the open target folder: a link put in place of the folder leads nowhere.
  const std::string name = ExtractFileName(DestinationFile);
  std::string temporary;
  TFileHandle destination;
  struct stat existing {};
  if (FTargetFolder.Stat(name, existing) != 0 || !S_ISDIR(existing.st_mode)) {
    int fd = -1;
    FTargetFolder.CreateTemporary(name, 0600, fd, temporary);
    destination.Reset(fd);
  }
  if (!destination.Valid()) {
    DoLogMessage(Format("    Error: Can't create file: %s", DestinationFile), false);
    throw ECopyFileError("cannot create " + DestinationFile);
  }
  RegisterCopyTemporary(FTargetFolder.Fd(), temporary);
  // Every way out of this function has either renamed the temporary file or removed it.
  struct TForget {
    ~TForget() { ForgetCopyTemporary(); }
  } forget;
  fchmod(destination.Fd(), sourceStat.st_mode & 0777);

  auto dropCache = [&](int Fd, int64_t From, int64_t To) {
    if (FDropCache && To > From) posix_fadvise(Fd, From, To - From, POSIX_FADV_DONTNEED);
  };
  int64_t written = 0;
  int64_t writebackStarted = 0;  // destination bytes whose writeback has been started
  int64_t dropped = 0;           // bytes of both files already dropped from the cache
  std::string error;
  ssize_t lastRead = 0;
  const uint32_t startTick = GetTickCount32();
  for (;;) {
    lastRead = ReadSome(source.Fd(), buffer.get(), bufferSize);
    if (lastRead < 0) {
      error = Format("    Error: Can't read file: %s", SourceFile) + " (" + std::strerror(errno) + ")";
      break;
    }
    if (lastRead > 0) {
      Copied += lastRead;
      if (!WriteAll(destination.Fd(), buffer.get(), static_cast<size_t>(lastRead))) {
        error = Format("    Error: Can't write file: %s", DestinationFile) + " (" + std::strerror(errno) + ")";
        break;
      }
      written += lastRead;
      NoteProgress();
      int64_t percentage = Total > 0 ? static_cast<int64_t>(100.0 / static_cast<double>(Total) *
                                                            static_cast<double>(Copied))
                                     : kMaxPercentage;
      if (percentage > kMaxPercentage) percentage = kMaxPercentage;
      if (percentage > LastPercentage) {
        DoUpdateProgress(percentage, GetSpeedStr(startTick, Total, Copied));
        LastPercentage = percentage;
      }
      if (FDropCache && written - writebackStarted >= kCacheWindow) {
        // Start the writeback of the newest window, wait for the one before and drop it from the cache.
        sync_file_range(destination.Fd(), writebackStarted, written - writebackStarted, SYNC_FILE_RANGE_WRITE);
        if (writebackStarted > dropped) {
          sync_file_range(destination.Fd(), dropped, writebackStarted - dropped,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
          dropCache(destination.Fd(), dropped, writebackStarted);
          dropCache(source.Fd(), dropped, writebackStarted);
          dropped = writebackStarted;
        }
        writebackStarted = written;
      }
    }
    if (static_cast<size_t>(lastRead) < bufferSize || Terminated()) break;
  }

  bool cutShort = error.empty() && static_cast<size_t>(lastRead) >= bufferSize && Terminated();
  if (error.empty() && !cutShort && fdatasync(destination.Fd()) != 0)
    error = Format("    Error: Can't write file: %s", DestinationFile) + " (" + std::strerror(errno) + ")";
  if (error.empty() && !cutShort) {
    dropCache(destination.Fd(), 0, written);
    dropCache(source.Fd(), 0, written);
    if (destination.Close() != 0)
      error = Format("    Error: Can't write file: %s", DestinationFile) + " (" + std::strerror(errno) + ")";
    else if (int e = FTargetFolder.Rename(temporary, name); e != 0)
      error = Format("    Error: Can't create file: %s", DestinationFile) + " (" + std::strerror(e) + ")";
  }
  if (!error.empty() || cutShort) {
    destination.Close();
    FTargetFolder.Unlink(temporary);
    if (cutShort) {
      FCopyCutShort = true;
      DoLogMessage(Format("    Copy of %s aborted, the file was not written", SourceFile), false);
    } else {
      DoLogMessage(error, false);
    }
    DoEndProgress();
    return false;
  }
  // The new name must survive a crash as well as the data.
  FTargetFolder.Sync();
  DoEndProgress();
  return true;
}
