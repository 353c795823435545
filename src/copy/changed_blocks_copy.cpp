#include "copy/changed_blocks_copy.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "copy/block_digester.h"
#include "util/positioned_io.h"

namespace {
constexpr long kSmb2Magic = 0xfe534d42;
constexpr long kCifsMagic = 0xff534d42;
constexpr size_t kOffloadStep = 64 * 1024 * 1024;
constexpr uint64_t kBatch = 8;  // blocks read, then hashed on two threads, then compared

std::string Why(const std::string& What, const std::string& Name, int Errno) {
  return "    Error: " + What + Name + " (" + std::strerror(Errno) + ")";
}

// Whether Error says that the call is not possible here at all, as opposed to a failure of this call.
bool Unsupported(int Error) {
  return Error == EOPNOTSUPP || Error == ENOTTY || Error == EXDEV || Error == EINVAL || Error == ENOSYS ||
         Error == EBADF;
}
}  // namespace

const char* CopyWayText(TCopyWay Way) {
  switch (Way) {
    case TCopyWay::CloneChanges: return "clone+changes";
    case TCopyWay::OffloadChanges: return "offload+changes";
    case TCopyWay::PatchChanges: return "patch+changes";
    default: return "full";
  }
}

bool OffloadsToServer(int Fd) {
  struct statfs fs {};
  if (fstatfs(Fd, &fs) != 0) return false;
  const long type = static_cast<long>(fs.f_type);
  return type == NFS_SUPER_MAGIC || type == kSmb2Magic || type == kCifsMagic;
}

bool ClonesFiles(int Destination, int Source) {
  struct stat source {};
  if (fstat(Source, &source) != 0) return false;
  // From the source's end, no bytes: a filesystem that clones answers at once, one that cannot refuses.
  file_clone_range range {};
  range.src_fd = Source;
  range.src_offset = static_cast<uint64_t>(source.st_size);
  range.src_length = 0;
  range.dest_offset = 0;
  return ioctl(Destination, FICLONERANGE, &range) == 0 || !Unsupported(errno);
}

namespace {
void Fail(TChangedBlocksResult& Result, const std::string& What, const std::string& Name, int Errno) {
  Result.Error = Why(What, Name, Errno);
  Result.Errno = Errno;
}

// The new copy made the last one before a single byte is written: a clone that shares its blocks, else a
// copy that the server makes. False when the result says why not.
bool StartFromBase(const TChangedBlocksRequest& Request, TChangedBlocksResult& result) {
  const std::string& target = Request.DestinationName;
  auto failed = [&](const std::string& What, const std::string& Name, int Errno) { Fail(result, What, Name, Errno); };
  struct stat base {};
  if (fstat(Request.BaseFd, &base) != 0) {
    failed("Can't read file: ", target, errno);
    return false;
  }
  // The clone: the new copy is the last one, sharing its blocks, before a single byte is written.
  if (ioctl(Request.DestinationFd, FICLONE, Request.BaseFd) == 0) {
    result.Way = TCopyWay::CloneChanges;
  } else if (const int error = errno; !Unsupported(error)) {
    failed("Can't clone the last copy into ", target, error);
    return false;
  } else if (!Request.AllowOffload || !OffloadsToServer(Request.DestinationFd)) {
    result.NotPossible = true;
    result.Why = "the target can neither clone nor hand the copy to its server";
    return false;
  } else {
    result.Way = TCopyWay::OffloadChanges;
    loff_t in = 0, out = 0;
    while (in < base.st_size) {
      if (Request.Terminated && Request.Terminated()) {
        result.CutShort = true;
        return false;
      }
      const size_t step = static_cast<size_t>(std::min<int64_t>(kOffloadStep, base.st_size - in));
      const ssize_t n = copy_file_range(Request.BaseFd, &in, Request.DestinationFd, &out, step, 0);
      if (n < 0 && errno == EINTR) continue;
      // A server that stops taking the copy over part of the way (a fail-over to another one) leaves a
      // partial clone, which the full copy then replaces.
      if (n < 0 && Unsupported(errno)) {
        result.NotPossible = true;
        result.Why = "the target's server does not take the copy over";
        return false;
      }
      if (n <= 0) {
        failed("Can't copy the last copy into ", target, n == 0 ? EIO : errno);
        return false;
      }
    }
  }
  return true;
}
}  // namespace

TChangedBlocksResult CopyChangedBlocks(const TChangedBlocksRequest& Request) {
  TChangedBlocksResult result;
  const std::string& target = Request.DestinationName;
  auto failed = [&](const std::string& What, const std::string& Name, int Errno) { Fail(result, What, Name, Errno); };
  struct stat source {};
  if (fstat(Request.SourceFd, &source) != 0) {
    failed("Can't read file: ", Request.SourceName, errno);
    return result;
  }
  if (Request.InPlace) result.Way = TCopyWay::PatchChanges;
  else if (!StartFromBase(Request, result)) return result;

  // Every block of the source is compared with the last copy's; only those that differ are written.
  const int64_t size = source.st_size;
  const uint32_t blockSize = Request.Base->BlockSize();
  const TBlockDigest zeroDigest = blockSize == kIndexBlockSize ? IndexZeroBlockDigest() : ZeroBlockDigest(blockSize);
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kBatch) * blockSize);
  bool punchHoles = true;
  const uint64_t blocks = size <= 0 ? 0 : (static_cast<uint64_t>(size) + blockSize - 1) / blockSize;
  bool shrank = false;
  for (uint64_t first = 0; first < blocks && !shrank; first += kBatch) {
    if (Request.Terminated && Request.Terminated()) {
      result.CutShort = true;
      return result;
    }
    const uint64_t count = std::min<uint64_t>(kBatch, blocks - first);
    // The next batch is read ahead while this one is hashed, so that the disk never waits for the processor.
    if (first + count < blocks)
      readahead(Request.SourceFd, static_cast<off_t>((first + count) * blockSize), static_cast<size_t>(count) * blockSize);
    size_t lengths[kBatch];
    bool holes[kBatch];
    TBlockDigest digests[kBatch];
    uint64_t have = 0;
    for (; have < count; ++have) {
      const off_t offset = static_cast<off_t>((first + have) * blockSize);
      const size_t length = static_cast<size_t>(std::min<int64_t>(blockSize, size - offset));
      // A block that is one hole of the source is zeros without being read.
      const off_t at = lseek(Request.SourceFd, offset, SEEK_DATA);
      holes[have] = (at < 0 && errno == ENXIO) || at >= offset + static_cast<off_t>(length);
      lengths[have] = length;
      if (holes[have]) {
        digests[have] = length == blockSize ? zeroDigest : ZeroBlockDigest(length);
        continue;
      }
      char* into = buffer.get() + have * blockSize;
      const ssize_t got = PreadFull(Request.SourceFd, into, length, offset);
      if (got < 0) {
        failed("Can't read file: ", Request.SourceName, errno);
        return result;
      }
      if (static_cast<size_t>(got) != length) {
        shrank = true;  // said below
        break;
      }
      result.BytesRead += static_cast<int64_t>(length);
    }
    // The blocks read, hashed two at a time.
    {
      const char* hashData[kBatch];
      size_t hashLengths[kBatch];
      uint64_t slots[kBatch];
      size_t n = 0;
      for (uint64_t i = 0; i < have; ++i)
        if (!holes[i]) {
          hashData[n] = buffer.get() + i * blockSize;
          hashLengths[n] = lengths[i];
          slots[n++] = i;
        }
      TBlockDigest hashed[kBatch];
      DigestBlocks(hashData, hashLengths, n, blockSize, zeroDigest, hashed);
      for (size_t k = 0; k < n; ++k) digests[slots[k]] = hashed[k];
    }
    for (uint64_t i = 0; i < have; ++i) {
      const uint64_t block = first + i;
      const off_t offset = static_cast<off_t>(block * blockSize);
      const size_t length = lengths[i];
      const TBlockDigest& digest = digests[i];
      if (Request.Hasher) Request.Hasher->SubmitDigest(digest);
      const bool zeros = holes[i] || digest == (length == blockSize ? zeroDigest : ZeroBlockDigest(length));
      TBlockDigest old{};
      // A digest covers the block's length too: a last block that grew or shrank differs.
      const bool same = Request.Base->Digest(block, old) && old == digest;
      if (!same) {
        bool written = false;
        if (zeros && punchHoles) {
          if (fallocate(Request.DestinationFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset,
                        static_cast<off_t>(length)) == 0)
            written = true;
          else
            punchHoles = false;  // a target without holes gets the zeros written
        }
        if (!written) {
          char* bytes = buffer.get() + i * blockSize;
          if (holes[i]) std::memset(bytes, 0, length);
          if (PwriteFull(Request.DestinationFd, bytes, length, offset) < 0) {
            failed("Can't write file: ", target, errno);
            return result;
          }
          result.BytesWritten += static_cast<int64_t>(length);
        }
      }
      if (Request.DropCache && !holes[i])
        posix_fadvise(Request.SourceFd, offset, static_cast<off_t>(length), POSIX_FADV_DONTNEED);
      result.Bytes += static_cast<int64_t>(length);
      if (Request.OnProgress) Request.OnProgress(static_cast<int64_t>(length));
    }
  }

  // A copy is complete only when it holds every byte the file had when the copy began, and no more.
  struct stat after {};
  if (fstat(Request.SourceFd, &after) != 0) {
    failed("Can't read file: ", Request.SourceName, errno);
    return result;
  }
  if (result.Bytes != size || after.st_size != size) {
    result.Error = "    Error: " + Request.SourceName + " changed its size during the copy (" + std::to_string(size) +
                   " bytes at the start, " + std::to_string(result.Bytes) + " bytes copied, " +
                   std::to_string(after.st_size) + " bytes now)";
    return result;
  }
  if (ftruncate(Request.DestinationFd, size) != 0) {
    failed("Can't write file: ", target, errno);
    return result;
  }
  const timespec times[2] = {source.st_atim, source.st_mtim};
  futimens(Request.DestinationFd, times);
  if (fsync(Request.DestinationFd) != 0) {
    failed("Can't write file: ", target, errno);
    return result;
  }
  return result;
}
