#pragma once
// Moves the bytes of one open source file into one open, empty destination file: the data loop of a file
// copy, with its progress, its termination check and the dropping of the pages it has passed from the
// cache. Only the data of a sparse source is copied; the destination gets the same holes where its
// filesystem has them, and is byte-identical either way. The bytes move inside the kernel where it can
// (copy_file_range within a filesystem, splice through a pipe across filesystems), else through a buffer.
// Opening, naming and renaming the files is the caller's business.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class TStreamHasher;

struct TCopyDataRequest {
  int SourceFd = -1;
  int DestinationFd = -1;
  // Bytes per read and per write of the block loop.
  size_t BufferSize = 0;
  // Whether the bytes may move inside the kernel; the block loop is used when it refuses, or always
  // when this is false.
  bool InKernel = true;
  // Whether the pages passed through (source, and destination once written back) leave the page cache.
  bool DropCache = true;
  // When given, every byte of the source (a hole as zeros) is fed to it in order while the copy goes on.
  // The bytes must then pass through the program, so the block loop is used, in blocks of at least
  // kHashedBlockSize (small blocks would cost more in hand-overs to the hasher than the hash itself).
  TStreamHasher* Hasher = nullptr;
  // Whether, when the source shows no hole, pages of zeros are left as holes in the (empty) destination
  // instead of being written, as `cp --sparse=always` does: for a source on a share that cannot say where
  // its holes are (sshfs), whose holes would otherwise all be filled. The bytes then pass through the
  // block loop. A source that shows its holes is copied as always.
  bool ZerosAsHoles = false;
  // Names used in the error texts.
  std::string SourceName;
  std::string DestinationName;
  // Told how many more bytes of the source have been passed (data copied or a hole skipped), after each
  // step; the steps add up to the file's size.
  std::function<void(int64_t Bytes)> OnProgress;
  // Asked after each step whether the copy is to stop.
  std::function<bool()> Terminated;
};

struct TCopyDataResult {
  // Bytes of the source passed.
  int64_t Bytes = 0;
  // Of them, the bytes of data read and written (holes are neither).
  int64_t DataBytes = 0;
  // The copy stopped on a termination request before it was complete.
  bool CutShort = false;
  // Empty when the copy is complete and on disk; otherwise the log line that says why not.
  std::string Error;
  bool Ok() const { return Error.empty() && !CutShort; }
};

// The block loop's buffer size for a stored setting: values outside a sane range are brought into it (a
// single read returns at most 2147479552 bytes, and the buffer is memory that the copy holds).
constexpr int32_t kMinCopyBufferSize = 512;
constexpr int32_t kMaxCopyBufferSize = 64 * 1024 * 1024;
constexpr int32_t kDefaultCopyBufferSize = 8192;
int32_t SaneCopyBufferSize(int32_t Stored);
constexpr size_t kHashedBlockSize = 1024 * 1024;

// Copies the whole source to the destination and writes it through to the disk, with the source's access
// and modification time. A source whose size changes during the copy is an error: the copy is complete
// or it is not a copy.
TCopyDataResult CopyData(const TCopyDataRequest& Request);
