#pragma once
// SHA-256 of a stream of bytes fed in pieces, so that a copy hashes what it reads without holding the
// file; and a hasher that does that work on a thread of its own, so that the hash runs beside the copy's
// writes instead of after them.

#include <openssl/evp.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Feeds Count zero bytes to a SHA-256 context: the holes of a sparse file, hashed without being read.
void Sha256UpdateZeros(EVP_MD_CTX* Context, uint64_t Count);

class TSha256Stream {
 public:
  TSha256Stream();
  ~TSha256Stream();
  TSha256Stream(const TSha256Stream&) = delete;
  TSha256Stream& operator=(const TSha256Stream&) = delete;

  void Update(const void* Data, size_t Size);
  // Bytes that are zero without being read: the holes of a sparse file.
  void UpdateZeros(uint64_t Count);
  // The digest as 64 lower-case hexadecimal digits; the stream starts again empty.
  std::string FinalHex();

 private:
  EVP_MD_CTX* FContext;
};

// Feeds blocks to a TSha256Stream on a second thread. Submit hands over one block and returns at once
// (after the block before it is done); the caller keeps the bytes unchanged until its next Submit,
// SubmitZeros or Wait.
class TBlockDigester;

class TParallelSha256 {
 public:
  // Blocks, when given, is fed the same bytes on the same thread, for the copy's block index.
  explicit TParallelSha256(TBlockDigester* Blocks = nullptr);
  ~TParallelSha256();
  TParallelSha256(const TParallelSha256&) = delete;
  TParallelSha256& operator=(const TParallelSha256&) = delete;

  void Submit(const void* Data, size_t Size);
  void SubmitZeros(uint64_t Count);
  // Waits until every block handed over is hashed.
  void Wait();
  // Waits, then the digest of everything submitted; the hasher starts again empty.
  std::string FinalHex();

 private:
  void Run();

  TSha256Stream FStream;
  TBlockDigester* FBlocks;
  std::mutex FLock;
  std::condition_variable FChanged;
  const void* FData = nullptr;
  size_t FSize = 0;
  uint64_t FZeros = 0;
  bool FBusy = false;
  bool FQuit = false;
  std::thread FThread;
};

// Reads the open file Fd from its start and answers its SHA-256, read around the page cache (O_DIRECT
// where the filesystem allows it, else its pages dropped before and behind the reading), so that what is
// checked is the data on the disk or the share, not what this machine remembers of it. Holes (as
// SEEK_DATA and SEEK_HOLE tell them) are hashed as zeros without being read. Empty with Error set when it
// could not be read; Stop (when given) is asked between blocks and ends the reading; OnProgress gets the
// bytes done, holes included.
std::string Sha256OfFileUncached(int Fd, std::string& Error, const std::function<bool()>& Stop = {},
                                 const std::function<void(int64_t)>& OnProgress = {});
