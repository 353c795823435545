#include "shadowcopy/WinApiUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shadowcopy/VssAPI.h"
#include "shadowcopy/service/volumes.h"
#include "util/datetime.h"
#include "util/utf16.h"

namespace {

// Seconds between 1601-01-01 and 1970-01-01, the two epochs of file times and Unix times.
constexpr int64_t FileTimeUnixOffset = 11644473600LL;

bool WriteAll(int Fd, const uint8_t* Data, size_t Size) {
  while (Size > 0) {
    ssize_t Written = ::write(Fd, Data, Size);
    if (Written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data += Written;
    Size -= static_cast<size_t>(Written);
  }
  return true;
}

} // namespace

std::string GetVolumeNameForMountPoint(const std::string& MountPoint) {
  if (MountPoint.empty() || MountPoint.back() != '/') return "";
  return VolumeNameForMountPoint(MountPoint);
}

std::string GetTempDirectory() {
  const char* Dir = std::getenv("TMPDIR");
  if (Dir && *Dir) return Dir;
  return "/tmp";
}

std::string AppendBackslash(const std::string& S) {
  if (S.empty() || S.back() == '\\') return S;
  return S + '\\';
}

std::string AppendPathDelimiter(const std::string& S) {
  if (S.empty() || S.back() == '/') return S;
  return S + '/';
}

bool GetUniqueVolumeNameForPath(const std::string& Path, std::string& Volume) {
  if (Path.empty()) return false;
  const std::string P = AppendPathDelimiter(Path);
  if (ClusterIsPathOnSharedVolume(P)) {
    std::string Buffer;
    const bool Ok = ClusterGetVolumePathName(P, Buffer, 261) != 0;
    Volume = Ok ? Buffer : std::string();
    return Ok;
  }
  const std::string MountPoint = MountPointOfPath(P);
  if (MountPoint.empty()) return false;
  Volume = GetVolumeNameForMountPoint(MountPoint);
  return !Volume.empty();
}

bool GetDisplayNameForVolume(const std::string& VolumeName, std::string& Display) {
  return DisplayNameForVolume(VolumeName, Display);
}

std::string FileTimeToText(int64_t FileTime) {
  // Whole seconds by integer division: a double cannot hold a file time to the 100 ns, and a moment just
  // before a full second must not be rounded up into it.
  int64_t Seconds = FileTime / 10000000;
  int64_t Rest = FileTime % 10000000;
  if (Rest < 0) {
    --Seconds;
    Rest += 10000000;
  }
  const TDateTime Local = UnixToDateTime(static_cast<double>(Seconds - FileTimeUnixOffset));
  // Only midnight precisely drops the time: a moment within the first second of the day keeps it.
  if (Rest == 0 && FormatDateTime("hh:nn:ss", Local) == "00:00:00")
    return FormatDateTime("yyyy.mm.dd", Local);
  return FormatDateTime("yyyy.mm.dd hh:nn:ss", Local);
}

void WriteStringToFile(const std::string& FileName, const std::string& Text) {
  const int Fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0) throw EFCreateError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
  const std::vector<uint8_t> Bytes = Utf8ToUtf16LE(Text);
  const bool Ok = WriteAll(Fd, Bytes.data(), Bytes.size());
  const int SavedErrno = errno;
  const bool Closed = ::close(Fd) == 0;
  if (!Ok || !Closed) throw EInOutError("I/O error " + std::to_string(Ok ? errno : SavedErrno) + " on \"" + FileName + "\"");
}

void TLogFile::WriteLine(const std::string& S) {
  if (!FFile) throw EInOutError("I/O error: log file not open");
  if (std::fwrite(S.data(), 1, S.size(), FFile) != S.size() || std::fputs("\r\n", FFile) == EOF ||
      std::fflush(FFile) != 0)
    throw EInOutError("I/O error " + std::to_string(errno) + " on \"" + FFileName + "\"");
}

void TLogFile::Close() {
  if (FFile) std::fclose(FFile);
  FFile = nullptr;
}

bool OpenLogFile(const std::string& FileName, TLogFile& Log) {
  Log.Close();
  Log.FFileName = FileName;
  struct stat St {};
  const bool Exists = ::lstat(FileName.c_str(), &St) == 0;
  // The default log lies in the shared temporary directory and we run as root: never follow a link
  // planted there, and keep the log to ourselves.
  const int Fd = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Fd < 0) return false;
  Log.FFile = ::fdopen(Fd, "a");
  if (!Log.FFile) {
    ::close(Fd);
    return false;
  }
  if (Exists) Log.WriteLine("");
  return true;
}
