#include "copy/copy_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "copy/sha256_stream.h"
#include "util/file_descriptor.h"
#include "util/positioned_io.h"

namespace {
// Pages of a copy are written back and dropped from the cache in windows of this size; large enough that
// the waits stay rare, small enough that a copy never holds much of the cache.
constexpr int64_t kCacheWindow = 32LL * 1024 * 1024;
// Bytes one in-kernel step moves before the copy reports progress and looks for a termination request:
// well under a second even on a slow share.
constexpr size_t kKernelStep = 4 * 1024 * 1024;
// The unit in which zeros become holes: a page, the block of every common filesystem.
constexpr size_t kHoleUnit = 4096;

bool AllZeros(const char* Data, size_t Size) {
  static const char kZeros[kHoleUnit] = {};
  for (size_t at = 0; at < Size; at += kHoleUnit)
    if (std::memcmp(Data + at, kZeros, std::min(kHoleUnit, Size - at)) != 0) return false;
  return true;
}

std::string ErrorText(const char* What, const std::string& Name, int Errno) {
  return std::string("    Error: ") + What + Name + " (" + std::strerror(Errno) + ")";
}

// The ways to move bytes, fastest first. The copy starts with the first and steps down to the next when
// one is refused or fails; the block loop, the last, reports the error of a file that cannot be copied.
enum class TWay { CopyFileRange, Splice, Blocks };

class TCopier {
public:
  explicit TCopier(const TCopyDataRequest& Request)
      : FRequest(Request), FSource(Request.SourceFd), FDestination(Request.DestinationFd),
        FWay(Request.InKernel && !Request.Hasher && !Request.ZerosAsHoles ? TWay::CopyFileRange : TWay::Blocks),
        FBlockSize(Request.Hasher ? std::max(Request.BufferSize, kHashedBlockSize) : Request.BufferSize) {}
  TCopyDataResult Run();

private:
  // Copies [From, To) of the source to the same offsets of the destination, or up to the end of the
  // file when To is -1; false when the copy cannot go on (an error, or a termination request).
  bool CopyRange(int64_t From, int64_t To);
  // One step of each way: the bytes moved, 0 at the end of the file, -1 when it failed.
  ssize_t StepCopyFileRange(int64_t Offset, size_t Count);
  ssize_t StepSplice(int64_t Offset, size_t Count);
  ssize_t StepBlocks(int64_t Offset, size_t Count);
  // Writes Size bytes of Data at Offset, or, with ZerosAsHoles, only its pages that are not all zeros.
  bool WriteBlock(const char* Data, size_t Size, int64_t Offset);
  // Counts the bytes up to Offset as passed, copied (Data) or skipped as a hole, and keeps the cache
  // window; false when the copy is to stop.
  bool Passed(int64_t Offset, bool Data);
  void DropCache(int Fd, int64_t From, int64_t To) const {
    if (FRequest.DropCache && To > From) posix_fadvise(Fd, From, To - From, POSIX_FADV_DONTNEED);
  }
  bool Terminated() const { return FRequest.Terminated && FRequest.Terminated(); }
  bool Fail(const char* What, const std::string& Name, int Errno) {
    FResult.Error = ErrorText(What, Name, Errno);
    return false;
  }

  const TCopyDataRequest& FRequest;
  const int FSource;
  const int FDestination;
  TCopyDataResult FResult;
  TWay FWay;
  const size_t FBlockSize;
  bool FZerosAsHoles = false;
  int64_t FPosition = 0;          // every byte before it has been passed
  int64_t FWritebackStarted = 0;  // destination bytes whose writeback has been started
  int64_t FDropped = 0;           // bytes of both files already dropped from the cache
  int64_t FDataSinceWriteback = 0;  // bytes copied (holes not counted) since the last writeback started
  // Two buffers when hashing: one is read into while the hasher still reads the other.
  std::unique_ptr<char[]> FBuffers[2];
  int FCurrent = 0;
  // The pipe that splice passes the bytes through, made at its first use.
  std::unique_ptr<TFileDescriptor> FPipeRead, FPipeWrite;
  size_t FPipeSize = 0;
};

bool TCopier::Passed(int64_t Offset, bool Data) {
  if (Offset > FPosition) {
    int64_t step = Offset - FPosition;
    FPosition = Offset;
    FResult.Bytes += step;
    if (Data) {
      FDataSinceWriteback += step;
      FResult.DataBytes += step;
    } else if (FRequest.Hasher) {
      FRequest.Hasher->SubmitZeros(static_cast<uint64_t>(step));
    }
    if (FRequest.OnProgress) FRequest.OnProgress(step);
  }
  // Windows are counted in bytes written, so that the holes of a sparse file cost no writeback waits.
  if (FRequest.DropCache && FDataSinceWriteback >= kCacheWindow) {
    // Start the writeback of the newest window, wait for the one before and drop it from the cache.
    sync_file_range(FDestination, FWritebackStarted, FPosition - FWritebackStarted, SYNC_FILE_RANGE_WRITE);
    if (FWritebackStarted > FDropped) {
      sync_file_range(FDestination, FDropped, FWritebackStarted - FDropped,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      DropCache(FDestination, FDropped, FWritebackStarted);
      DropCache(FSource, FDropped, FWritebackStarted);
      FDropped = FWritebackStarted;
    }
    FWritebackStarted = FPosition;
    FDataSinceWriteback = 0;
  }
  if (Terminated()) {
    FResult.CutShort = true;
    return false;
  }
  return true;
}

ssize_t TCopier::StepCopyFileRange(int64_t Offset, size_t Count) {
  loff_t in = Offset, out = Offset;
  for (;;) {
    ssize_t n = copy_file_range(FSource, &in, FDestination, &out, Count, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t TCopier::StepSplice(int64_t Offset, size_t Count) {
  if (FPipeSize == 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    FPipeRead = std::make_unique<TFileDescriptor>(fds[0]);
    FPipeWrite = std::make_unique<TFileDescriptor>(fds[1]);
    // A larger pipe means fewer calls; the default stays when the system allows no more.
    int size = fcntl(FPipeWrite->Fd(), F_SETPIPE_SZ, 1024 * 1024);
    if (size <= 0) size = fcntl(FPipeWrite->Fd(), F_GETPIPE_SZ);
    FPipeSize = size > 0 ? static_cast<size_t>(size) : 65536;
  }
  loff_t in = Offset;
  ssize_t filled;
  do
    filled = splice(FSource, &in, FPipeWrite->Fd(), nullptr, std::min(Count, FPipeSize), SPLICE_F_MOVE);
  while (filled < 0 && errno == EINTR);
  if (filled <= 0) return filled;
  loff_t out = Offset;
  for (ssize_t left = filled; left > 0;) {
    ssize_t n = splice(FPipeRead->Fd(), nullptr, FDestination, &out, static_cast<size_t>(left), SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // What is left in the pipe must not reach a later step at another offset.
      FPipeRead.reset();
      FPipeWrite.reset();
      FPipeSize = 0;
      return -1;
    }
    left -= n;
  }
  return filled;
}

ssize_t TCopier::StepBlocks(int64_t Offset, size_t Count) {
  std::unique_ptr<char[]>& buffer = FBuffers[FCurrent];
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(FBlockSize);
  Count = std::min(Count, FBlockSize);
  ssize_t got;
  do
    got = pread(FSource, buffer.get(), Count, Offset);
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    Fail("Can't read file: ", FRequest.SourceName, errno);
    return -1;
  }
  if (FRequest.Hasher && got > 0) {
    // Hashed while it is written; the next read goes into the other buffer.
    FRequest.Hasher->Submit(buffer.get(), static_cast<size_t>(got));
    FCurrent ^= 1;
  }
  if (got > 0 && !WriteBlock(buffer.get(), static_cast<size_t>(got), Offset)) {
    Fail("Can't write file: ", FRequest.DestinationName, errno);
    return -1;
  }
  return got;
}

bool TCopier::WriteBlock(const char* Data, size_t Size, int64_t Offset) {
  if (!FZerosAsHoles) return PwriteFull(FDestination, Data, Size, Offset) >= 0;
  // Runs of pages with data are written; the destination has its size already, so the rest stays holes.
  size_t at = 0;
  while (at < Size) {
    while (at < Size && AllZeros(Data + at, std::min(kHoleUnit, Size - at))) at += kHoleUnit;
    if (at >= Size) break;
    size_t end = at;
    while (end < Size && !AllZeros(Data + end, std::min(kHoleUnit, Size - end))) end += kHoleUnit;
    end = std::min(end, Size);
    if (PwriteFull(FDestination, Data + at, end - at, Offset + static_cast<int64_t>(at)) < 0) return false;
    at = end;
  }
  return true;
}

bool TCopier::CopyRange(int64_t From, int64_t To) {
  int64_t offset = From;
  while (To < 0 || offset < To) {
    size_t count = FWay == TWay::Blocks ? FBlockSize : kKernelStep;
    if (To >= 0) count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), To - offset));
    ssize_t n = FWay == TWay::CopyFileRange ? StepCopyFileRange(offset, count)
                : FWay == TWay::Splice      ? StepSplice(offset, count)
                                            : StepBlocks(offset, count);
    if (n < 0 && FWay == TWay::Blocks) return false;
    if (n <= 0 && FWay != TWay::Blocks) {
      // Refused (another filesystem, a filesystem without the call), failed, or an end of file that the
      // block loop confirms: the next way goes on from the same offset and reports a real error itself.
      FWay = FWay == TWay::CopyFileRange ? TWay::Splice : TWay::Blocks;
      continue;
    }
    if (n == 0) break;  // end of the file
    offset += n;
    if (!Passed(offset, true)) return false;
  }
  return true;
}

TCopyDataResult TCopier::Run() {
  struct stat before {};
  if (fstat(FSource, &before) != 0) {
    Fail("Can't read file: ", FRequest.SourceName, errno);
    return FResult;
  }
  const int64_t size = before.st_size;
  // A file that is all data reports its end as its first hole; a filesystem that does not know holes
  // says the same, or refuses the question.
  const off_t firstHole = size > 0 ? lseek(FSource, 0, SEEK_HOLE) : -1;
  const bool sparse = firstHole >= 0 && firstHole < size;
  FZerosAsHoles = FRequest.ZerosAsHoles && !sparse;
  bool going;
  if (FZerosAsHoles && ftruncate(FDestination, size) != 0) {
    // The pages of zeros are not written: the file has its size before, and they stay holes.
    going = Fail("Can't write file: ", FRequest.DestinationName, errno);
  } else if (!sparse) {
    // Up to the end of the file, whatever its size was a moment ago: a file that changed is caught below.
    going = CopyRange(0, -1);
  } else if (ftruncate(FDestination, size) != 0) {
    going = Fail("Can't write file: ", FRequest.DestinationName, errno);
  } else {
    // The destination has its full size and holes everywhere; only the data is written into it.
    going = true;
    while (going && FPosition < size) {
      off_t data = lseek(FSource, FPosition, SEEK_DATA);
      if (data < 0 && errno != ENXIO) {
        going = Fail("Can't read file: ", FRequest.SourceName, errno);
        break;
      }
      if (data < 0 || data > size) data = size;  // only a hole is left
      if (data > FPosition && !(going = Passed(data, false))) break;
      if (data >= size) break;
      off_t hole = lseek(FSource, data, SEEK_HOLE);
      if (hole < 0) {
        going = Fail("Can't read file: ", FRequest.SourceName, errno);
        break;
      }
      going = CopyRange(data, std::min<int64_t>(hole, size));
      if (going && FPosition < std::min<int64_t>(hole, size)) break;  // the file ended early
    }
  }
  if (FRequest.Hasher) FRequest.Hasher->Wait();  // the buffers it reads end with this function
  if (!going) return FResult;

  // A copy is complete only when it holds every byte the file had when the copy began, and no more.
  struct stat after {};
  if (fstat(FSource, &after) != 0) {
    Fail("Can't read file: ", FRequest.SourceName, errno);
    return FResult;
  }
  if (FResult.Bytes != size || after.st_size != size) {
    FResult.Error = "    Error: " + FRequest.SourceName + " changed its size during the copy (" +
                    std::to_string(size) + " bytes at the start, " + std::to_string(FResult.Bytes) +
                    " bytes copied, " + std::to_string(after.st_size) + " bytes now)";
    return FResult;
  }
  // The copy carries the source's times; fsync rather than fdatasync, so that they are on disk as well.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  futimens(FDestination, times);
  if (fsync(FDestination) != 0) {
    Fail("Can't write file: ", FRequest.DestinationName, errno);
    return FResult;
  }
  DropCache(FDestination, 0, FPosition);
  DropCache(FSource, 0, FPosition);
  return FResult;
}
}  // namespace

int32_t SaneCopyBufferSize(int32_t Stored) {
  if (Stored <= 0) return kDefaultCopyBufferSize;
  return std::clamp(Stored, kMinCopyBufferSize, kMaxCopyBufferSize);
}

TCopyDataResult CopyData(const TCopyDataRequest& Request) { return TCopier(Request).Run(); }
