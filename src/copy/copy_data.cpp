#include "copy/copy_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {
// Pages of a copy are written back and dropped from the cache in windows of this size; large enough that
// the waits stay rare, small enough that a copy never holds much of the cache.
constexpr int64_t kCacheWindow = 32LL * 1024 * 1024;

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

std::string ErrorText(const char* What, const std::string& Name, int Errno) {
  return std::string("    Error: ") + What + Name + " (" + std::strerror(Errno) + ")";
}
}  // namespace

TCopyDataResult CopyData(const TCopyDataRequest& Request) {
  TCopyDataResult result;
  const size_t bufferSize = Request.BufferSize;
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
  const int source = Request.SourceFd;
  const int destination = Request.DestinationFd;
  auto terminated = [&] { return Request.Terminated && Request.Terminated(); };
  auto dropCache = [&](int Fd, int64_t From, int64_t To) {
    if (Request.DropCache && To > From) posix_fadvise(Fd, From, To - From, POSIX_FADV_DONTNEED);
  };

  int64_t written = 0;
  int64_t writebackStarted = 0;  // destination bytes whose writeback has been started
  int64_t dropped = 0;           // bytes of both files already dropped from the cache
  ssize_t lastRead = 0;
  for (;;) {
    lastRead = ReadSome(source, buffer.get(), bufferSize);
    if (lastRead < 0) {
      result.Error = ErrorText("Can't read file: ", Request.SourceName, errno);
      break;
    }
    if (lastRead > 0) {
      result.Bytes += lastRead;
      if (!WriteAll(destination, buffer.get(), static_cast<size_t>(lastRead))) {
        result.Error = ErrorText("Can't write file: ", Request.DestinationName, errno);
        break;
      }
      written += lastRead;
      if (Request.OnProgress) Request.OnProgress(lastRead);
      if (Request.DropCache && written - writebackStarted >= kCacheWindow) {
        // Start the writeback of the newest window, wait for the one before and drop it from the cache.
        sync_file_range(destination, writebackStarted, written - writebackStarted, SYNC_FILE_RANGE_WRITE);
        if (writebackStarted > dropped) {
          sync_file_range(destination, dropped, writebackStarted - dropped,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
          dropCache(destination, dropped, writebackStarted);
          dropCache(source, dropped, writebackStarted);
          dropped = writebackStarted;
        }
        writebackStarted = written;
      }
    }
    if (static_cast<size_t>(lastRead) < bufferSize || terminated()) break;
  }

  result.CutShort = result.Error.empty() && static_cast<size_t>(lastRead) >= bufferSize && terminated();
  if (!result.Ok()) return result;
  if (fdatasync(destination) != 0) {
    result.Error = ErrorText("Can't write file: ", Request.DestinationName, errno);
    return result;
  }
  dropCache(destination, 0, written);
  dropCache(source, 0, written);
  return result;
}
