/*
 * Reads blocks of a copy back from the destination without letting this host's page cache answer,
 * and compares their digests with the index. ReadBackSliceOf picks one night's blocks from the
 * stored cursor. ReadBackBlocks reads them in rising order against a TBlockIndexReader and lists
 * each block that differs, with what it read as. CopiesHoldingTheDamage then looks for those same
 * digests at the same blocks in other copies. Both go through TUncachedBlocks, which turns
 * O_DIRECT on for the descriptor while it lives, or else drops cached pages around each read.
 */
#include "copy/block_read_back.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "copy/block_digester.h"

namespace {
// O_DIRECT wants the buffer and the read length aligned, so both are rounded to this.
constexpr size_t kAlignment = 4096;
// Blocks of a damage looked for in each generation: enough to name the copies that hold it.
constexpr size_t kMaxLookedFor = 16;

// Memory from aligned_alloc goes back through free.
struct TFreeDeleter {
  void operator()(void* P) const { std::free(P); }
};

// Reads blocks of one open file around the page cache: O_DIRECT where the filesystem allows it, else its
// pages dropped before and after.
class TUncachedBlocks {
 public:
  // The buffer is the block size rounded up to 4096: 1 MiB stays 1 MiB, and 5000 bytes become
  // 8192. A failed allocation leaves Valid false.
  TUncachedBlocks(int Fd, uint32_t BlockSize)
      : FFd(Fd), FFlags(fcntl(Fd, F_GETFL)),
        FBuffer(static_cast<char*>(std::aligned_alloc(kAlignment, (BlockSize + kAlignment - 1) / kAlignment * kAlignment))),
        FCapacity((BlockSize + kAlignment - 1) / kAlignment * kAlignment), FBlockSize(BlockSize),
        FZero(BlockSize == kIndexBlockSize ? IndexZeroBlockDigest() : ZeroBlockDigest(BlockSize)) {
    // FFlags is kept so the destructor can restore the descriptor's flags; a failed F_GETFL leaves
    // O_DIRECT off.
    FDirect = FFlags >= 0 && fcntl(Fd, F_SETFL, FFlags | O_DIRECT) == 0;
    struct stat st {};
    // With the size unknown (-1), no block passes the hole test below, so every block is read.
    FSize = fstat(Fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  ~TUncachedBlocks() {
    if (FDirect) fcntl(FFd, F_SETFL, FFlags);
  }
  bool Valid() const { return FBuffer != nullptr; }
  // The digest of Length bytes at Offset; false with errno when they cannot be read.
  bool Digest(off_t Offset, size_t Length, TBlockDigest& Digest, int& Error) {
    // A block that is one hole of the file reads as zeros: neither read nor hashed.
    if (Offset + static_cast<off_t>(Length) <= FSize) {
      const off_t data = lseek(FFd, Offset, SEEK_DATA);
      // ENXIO means there is no data at or after Offset; data starting past the block's end means
      // the block is wholly a hole.
      if ((data < 0 && errno == ENXIO) || data >= Offset + static_cast<off_t>(Length)) {
        Digest = Length == FBlockSize ? FZero : ZeroBlockDigest(Length);
        return true;
      }
    }
    // Dropping the pages first makes the read go to the destination rather than to what this host
    // has cached.
    if (!FDirect) posix_fadvise(FFd, Offset, static_cast<off_t>(Length), POSIX_FADV_DONTNEED);
    ssize_t got = -1;
    for (;;) {
      // Under O_DIRECT the whole aligned capacity is asked for, so the length stays aligned; the
      // end of the file shortens the read.
      got = pread(FFd, FBuffer.get(), FDirect ? FCapacity : Length, Offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EINVAL && FDirect) {
        // Some filesystems take the flag but refuse the reads.
        fcntl(FFd, F_SETFL, FFlags);
        // The descriptor's flags are restored, and this block and every later one use the
        // page-dropping way.
        FDirect = false;
        posix_fadvise(FFd, Offset, static_cast<off_t>(Length), POSIX_FADV_DONTNEED);
        continue;
      }
      break;
    }
    if (got < 0) {
      Error = errno;
      return false;
    }
    // A file cut short reads as what it holds: its digest then differs.
    const size_t have = std::min(static_cast<size_t>(got), Length);
    Digest = DigestOfBlock(FBuffer.get(), have, FBlockSize, FZero);
    if (!FDirect) posix_fadvise(FFd, Offset, static_cast<off_t>(Length), POSIX_FADV_DONTNEED);
    return true;
  }

 private:
  int FFd;
  int FFlags;
  bool FDirect = false;
  std::unique_ptr<char, TFreeDeleter> FBuffer;
  size_t FCapacity;
  uint32_t FBlockSize;
  TBlockDigest FZero;
  int64_t FSize = -1;
};
}  // namespace

// For example, 10 blocks, 3 days and cursor 8 give First 8, Count 4 and next cursor 2, covering
// blocks 8, 9, 0 and 1. A cursor past the end, as after a shrink, restarts at 0.
TReadBackSlice ReadBackSliceOf(uint64_t Blocks, uint32_t Cursor, int32_t Days) {
  TReadBackSlice slice;
  if (Days <= 0 || Blocks == 0) return slice;
  slice.First = Cursor < Blocks ? Cursor : 0;
  slice.Count = (Blocks + static_cast<uint64_t>(Days) - 1) / static_cast<uint64_t>(Days);
  slice.NextCursor = static_cast<uint32_t>((slice.First + slice.Count) % Blocks);
  return slice;
}

TReadBackResult ReadBackBlocks(int Copy, TBlockIndexReader& Index, const TReadBackSlice& Slice,
                               const std::function<bool()>& Stop) {
  TReadBackResult result;
  const uint64_t blocks = Index.BlockCount();
  const uint32_t blockSize = Index.BlockSize();
  const int64_t size = Index.Identity().Size;
  // Nothing to read gives an empty result that is Ok.
  if (blocks == 0 || Slice.Count == 0) return result;
  TUncachedBlocks reader(Copy, blockSize);
  if (!reader.Valid()) {
    result.Error = std::strerror(ENOMEM);
    return result;
  }
  // In rising order, so that the index is read forward.
  std::vector<uint64_t> order;
  // The wrapped slice 8, 9, 0, 1 becomes 0, 1, 8, 9 after sorting; the min keeps a slice larger
  // than the file from listing a block twice.
  for (uint64_t i = 0; i < std::min(Slice.Count, blocks); ++i) order.push_back((Slice.First + i) % blocks);
  std::sort(order.begin(), order.end());
  for (uint64_t block : order) {
    // A stop keeps what was found so far and marks the result cut short.
    if (Stop && Stop()) {
      result.CutShort = true;
      return result;
    }
    const off_t offset = static_cast<off_t>(block * blockSize);
    // Lengths come from the size recorded in the index, so the last block may be short.
    const size_t length = static_cast<size_t>(std::min<int64_t>(blockSize, size - offset));
    TBlockDigest expected{}, read{};
    int error = 0;
    if (!Index.Digest(block, expected)) {
      result.Error = "its block index on this host cannot be read";
      return result;
    }
    if (!reader.Digest(offset, length, read, error)) {
      result.Error = std::strerror(error);
      return result;
    }
    result.BytesRead += static_cast<int64_t>(length);
    // Damaged and DamagedDigest grow together, one entry per differing block, in rising block
    // order.
    if (read != expected) {
      result.Damaged.push_back(block);
      result.DamagedDigest.push_back(read);
    }
  }
  return result;
}

std::vector<std::string> CopiesHoldingTheDamage(int Folder, const std::vector<std::string>& Names,
                                                const TReadBackResult& Found, uint32_t BlockSize, int64_t Size) {
  std::vector<std::string> holding;
  for (const std::string& name : Names) {
    // O_NOFOLLOW and the regular-file test pass over links and special files; O_NONBLOCK keeps the
    // open from waiting on such a file.
    TFileDescriptor file(::openat(Folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file.Valid() || fstat(file.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    TUncachedBlocks reader(file.Fd(), BlockSize);
    if (!reader.Valid()) continue;
    // Only the first 16 damaged blocks are tried; a block past this copy's end is skipped, and the
    // first match counts the copy once.
    for (size_t i = 0; i < Found.Damaged.size() && i < kMaxLookedFor; ++i) {
      const off_t offset = static_cast<off_t>(Found.Damaged[i] * BlockSize);
      if (offset >= st.st_size) continue;
      // Size is the damaged copy's size, so a last block is as long here as it was there.
      const size_t length = static_cast<size_t>(std::min<int64_t>(BlockSize, Size - offset));
      TBlockDigest read{};
      int error = 0;
      if (reader.Digest(offset, length, read, error) && read == Found.DamagedDigest[i]) {
        holding.push_back(name);
        break;
      }
    }
  }
  return holding;
}
