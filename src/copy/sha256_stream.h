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

// What a copy feeds the bytes it passes to, in order, while it goes on: a hasher working beside it.
class TStreamHasher {
 public:
  virtual ~TStreamHasher() = default;
  virtual void Submit(const void* Data, size_t Size) = 0;
  // Bytes that are zero without being read: the holes of a sparse file.
  virtual void SubmitZeros(uint64_t Count) = 0;
  // Waits until every byte handed over is hashed.
  virtual void Wait() = 0;
  // Waits, then the checksum of everything submitted (see file_checksum.h); the hasher starts again empty.
  virtual std::string FinalHex() = 0;
};

// Feeds blocks to a TSha256Stream on a second thread: the plain SHA-256 of a file, which copies recorded
// before their checksums were made of block digests carry. Submit hands over one block and returns at once
// (after the block before it is done); the caller keeps the bytes unchanged until its next Submit,
// SubmitZeros or Wait.
class TParallelSha256 : public TStreamHasher {
 public:
  TParallelSha256();
  ~TParallelSha256() override;
  TParallelSha256(const TParallelSha256&) = delete;
  TParallelSha256& operator=(const TParallelSha256&) = delete;

  void Submit(const void* Data, size_t Size) override;
  void SubmitZeros(uint64_t Count) override;
  void Wait() override;
  std::string FinalHex() override;

 private:
  void Run();

  TSha256Stream FStream;
  std::mutex FLock;
  std::condition_variable FChanged;
  const void* FData = nullptr;
  size_t FSize = 0;
  uint64_t FZeros = 0;
  bool FBusy = false;
  bool FQuit = false;
  std::thread FThread;
};

// Reads the open file Fd from its start and feeds it to Hasher, read around the page cache (O_DIRECT
// where the filesystem allows it, else its pages dropped before and behind the reading), so that what is
// checked is the data on the disk or the share, not what this machine remembers of it. Holes (as
// SEEK_DATA and SEEK_HOLE tell them) are handed over as zeros without being read. Answers Hasher's
// checksum; empty with Error set when it could not be read; Stop (when given) is asked between blocks and
// ends the reading; OnProgress gets the bytes done, holes included.
std::string HashFileUncached(int Fd, TStreamHasher& Hasher, std::string& Error, const std::function<bool()>& Stop = {},
                             const std::function<void(int64_t)>& OnProgress = {});
// The same for the plain SHA-256 of the file.
std::string Sha256OfFileUncached(int Fd, std::string& Error, const std::function<bool()>& Stop = {},
                                 const std::function<void(int64_t)>& OnProgress = {});
