// The copy job thread: construction, its events and the block copy. The job's course (waits, snapshot,
// entry loop) is in th_copyfile_execute.cpp.

#include "copy/th_copyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "copy/copy_data.h"
#include "copy/copy_temporary.h"
#include "run/dispatcher.h"

namespace {
constexpr int64_t kMaxPercentage = 100;
std::string Format(const char* Picture, const std::string& Value) {
  std::string text = Picture;
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, Value);
  return text;
}

bool IsDirectory(const std::string& Path) {
  struct stat st {};
  return stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

// A name for the copy in progress beside the final one, kept short enough for any file system.
std::string TemporaryNameTemplate(const std::string& Directory, const std::string& Name) {
  std::string stem = Name.substr(0, 200);
  return Directory + "." + stem + ".pallaston-XXXXXX";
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

void TThCopyFile::DoStartProgress(int64_t Max) {
  if (FStartProgress) FStartProgress(this, Max);
}

void TThCopyFile::DoUpdateProgress(int64_t Position, const std::string& SpeedStr) {
  if (FUpdateProgress) FUpdateProgress(this, Position, SpeedStr);
}

void TThCopyFile::DoEndProgress() {
  if (FEndProgress) FEndProgress(this);
}

void TThCopyFile::DoEndThread(TCopyInfo CopyInfo, TResultInfo& ResultInfo) {
  if (!FEndThread) return;
  if (FDispatcher)
    FDispatcher->Synchronize([&] { FEndThread(this, CopyInfo, ResultInfo); });
  else
    FEndThread(this, CopyInfo, ResultInfo);
}

void TThCopyFile::DoLogMessage(const std::string& MessageText, bool ReplaceLastLine) {
  if (FLogMessage) FLogMessage(this, MessageText, ReplaceLastLine);
}

void TThCopyFile::DoLogFileOutput(const std::vector<std::string>& LogFile) {
  if (FLogFileOutput) FLogFileOutput(this, LogFile);
}

bool TThCopyFile::CopyFiles(const std::string& Source, const std::string& DestinationDir) {
  FCopyCutShort = false;
  std::string directory = DestinationDir;
  if (directory.empty() || directory.back() != '/') directory += '/';
  if (!IsDirectory(directory)) return false;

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
  const int32_t saneBufferSize = SaneCopyBufferSize(FCopyBufferSize);
  if (saneBufferSize != FCopyBufferSize && !FBufferSizeTold) {
    DoLogMessage("    CopyBufferSize " + std::to_string(FCopyBufferSize) + " is out of range, " +
                     std::to_string(saneBufferSize) + " is used",
                 false);
    FBufferSizeTold = true;
  }
  const size_t bufferSize = static_cast<size_t>(saneBufferSize);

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
  // so a copy cut short never leaves a truncated file that looks like a good one.
  std::string directory = ExtractFilePath(DestinationFile);
  std::string temporary = TemporaryNameTemplate(directory, ExtractFileName(DestinationFile));
  TFileHandle destination;
  if (!IsDirectory(DestinationFile)) destination.Reset(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!destination.Valid()) {
    DoLogMessage(Format("    Error: Can't create file: %s", DestinationFile), false);
    throw ECopyFileError("cannot create " + DestinationFile);
  }
  RegisterCopyTemporary(temporary);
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
  TCopyDataResult data = CopyData(request);
  std::string error = data.Error;
  const bool cutShort = data.CutShort;
  if (error.empty() && !cutShort) {
    if (destination.Close() != 0)
      error = Format("    Error: Can't write file: %s", DestinationFile) + " (" + std::strerror(errno) + ")";
    else if (::rename(temporary.c_str(), DestinationFile.c_str()) != 0)
      error = Format("    Error: Can't create file: %s", DestinationFile) + " (" + std::strerror(errno) + ")";
  }
  if (!error.empty() || cutShort) {
    destination.Close();
    ::unlink(temporary.c_str());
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
  TFileHandle directoryHandle(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directoryHandle.Valid()) fsync(directoryHandle.Fd());
  DoEndProgress();
  return true;
}
