/*
 * Opens a name in a folder in two stages: an O_PATH lookup that does not follow links is judged by
 * fstat, and only a regular file is reopened through /proc/self/fd with the caller's flags and
 * then checked by device and inode. Each refusal sets Errno and Why and leaves File not valid.
 */
#include "util/regular_file_at.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

TRegularFileAt OpenRegularFileAt(int Folder, const std::string& Name, int Flags) {
  TRegularFileAt result;
  // A link yields a descriptor of the link itself, which fstat shows as not regular, so it is
  // refused.
  TFileDescriptor path(::openat(Folder, Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!path.Valid()) {
    result.Errno = errno;
    result.Why = std::strerror(errno);
    return result;
  }
  result.Exists = true;
  if (fstat(path.Fd(), &result.Stat) != 0) {
    result.Errno = errno;
    result.Why = std::strerror(errno);
    return result;
  }
  if (!S_ISREG(result.Stat.st_mode)) {
    result.Errno = EINVAL;
    result.Why = "not a regular file";
    return result;
  }
  // The descriptor judged above, opened for reading or writing through its entry in /proc: the same
  // file, never looked up by its name again.
  const std::string again = "/proc/self/fd/" + std::to_string(path.Fd());
  // O_NOFOLLOW is dropped because the /proc entry is itself a link; O_CREAT and O_TRUNC never
  // apply here.
  result.File.Reset(::open(again.c_str(), (Flags & ~(O_CREAT | O_TRUNC | O_NOFOLLOW)) | O_NOCTTY | O_CLOEXEC));
  if (!result.File.Valid()) {
    result.Errno = errno;
    result.Why = errno == ENOENT ? "/proc is not mounted; the file is not opened" : std::strerror(errno);
    return result;
  }
  struct stat opened {};
  RefreshAttributes(result.File.Fd());
  if (fstat(result.File.Fd(), &opened) != 0 || opened.st_dev != result.Stat.st_dev ||
      opened.st_ino != result.Stat.st_ino) {
    result.File.Close();
    result.Errno = EINVAL;
    result.Why = "the file changed while it was opened";
    return result;
  }
  result.Stat = opened;
  return result;
}

void RefreshAttributes(int Fd) {
  struct statx fresh {};
  statx(Fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fresh);
}
