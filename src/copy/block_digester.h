#pragma once
// The one pass of hashing over a copy's bytes: each fixed-size block gets its SHA-256 (for the block index),
// and the whole file's checksum is the SHA-256 over those digests in order (see file_checksum.h). So the
// whole-file checksum follows from the block digests alone, a block of zeros (a hole, or zeros read) costs a
// look instead of a hash, and the blocks are hashed on two threads beside the one that reads and writes.

#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "copy/block_index.h"
#include "copy/sha256_stream.h"

// The digest of a block of zeros of the index's block size, computed once.
const TBlockDigest& IndexZeroBlockDigest();

// The digest of Length bytes at Data, a block of BlockSize at most: a whole block of zeros is ZeroDigest
// without being hashed.
TBlockDigest DigestOfBlock(const char* Data, size_t Length, uint32_t BlockSize, const TBlockDigest& ZeroDigest);

// The digests of Count blocks (Data[i], Lengths[i] bytes each, BlockSize at most), half of them on a second
// thread.
void DigestBlocks(const char* const* Data, const size_t* Lengths, size_t Count, uint32_t BlockSize,
                  const TBlockDigest& ZeroDigest, TBlockDigest* Out);

class TBlockHasher : public TStreamHasher {
 public:
  // Index, when given, gets every block's digest in order.
  explicit TBlockHasher(TBlockIndexWriter* Index = nullptr, uint32_t BlockSize = kIndexBlockSize);
  ~TBlockHasher() override;
  TBlockHasher(const TBlockHasher&) = delete;
  TBlockHasher& operator=(const TBlockHasher&) = delete;

  uint32_t BlockSize() const { return FBlockSize; }
  // The bytes are taken over at once (copied); the caller may reuse them when Submit returns.
  void Submit(const void* Data, size_t Size) override;
  void SubmitZeros(uint64_t Count) override;
  // The next block, at a block boundary, whose digest the caller already has (the file's last block may be
  // shorter; its digest covers its length).
  void SubmitDigest(const TBlockDigest& Digest);
  // Waits until every complete block handed over is hashed.
  void Wait() override;
  // The last, shorter block closed, everything hashed: the whole file's checksum ("blocks:SIZE:HEX"). The
  // hasher then starts again for a new file.
  std::string FinalHex() override;

 private:
  struct TSlot {
    std::unique_ptr<char[]> Data;
    size_t Length = 0;
    TBlockDigest Digest{};
    enum TState { Free, Filling, Queued, Hashing, Done } State = Free;
  };
  static constexpr size_t kSlots = 8;
  TSlot& Open();
  void Close(const TBlockDigest* Known);
  void Retire();  // under FLock
  void Run();

  TBlockIndexWriter* FIndex;
  uint32_t FBlockSize;
  TBlockDigest FZero;
  EVP_MD_CTX* FList;  // over the digests
  std::array<TSlot, kSlots> FSlots;
  uint64_t FNext = 0;     // the block being filled, or the next one
  uint64_t FRetired = 0;  // blocks whose digests went into FList, in order
  bool FFilling = false;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FQuit = false;
  std::vector<std::thread> FThreads;
};
