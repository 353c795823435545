/*
 * Wraps pread and pwrite in loops that move a whole range at an explicit offset, leaving the
 * descriptor's own file position untouched.
 */
#include "util/positioned_io.h"

#include <unistd.h>

#include <cerrno>

ssize_t PreadFull(int Fd, void* Data, size_t Size, off_t Offset) {
  auto* at = static_cast<char*>(Data);
  size_t done = 0;
  while (done < Size) {
    const ssize_t n = pread(Fd, at + done, Size - done, Offset + static_cast<off_t>(done));
    // An interrupted call is retried with the same range.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t PwriteFull(int Fd, const void* Data, size_t Size, off_t Offset) {
  const auto* at = static_cast<const char*>(Data);
  size_t done = 0;
  while (done < Size) {
    const ssize_t n = pwrite(Fd, at + done, Size - done, Offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A write that moves nothing would loop forever, so it ends as ENOSPC.
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}
