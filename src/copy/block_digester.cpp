/*
 * Hashes a copy's bytes in fixed-size blocks on two worker threads while the caller goes on
 * reading and writing. The caller fills one of eight ring slots at a time through Submit or
 * SubmitZeros. Close queues a full block for the workers, or marks it done at once when its digest
 * is already known. Workers hash queued slots outside the lock. Retire then feeds finished digests
 * into the list hash and the index strictly in block order, freeing slots for Open. FinalHex
 * closes the last partial block, waits until every block has retired, and turns the list hash into
 * the file checksum.
 */
#include "copy/block_digester.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "copy/file_checksum.h"

namespace {
constexpr int kThreads = 2;

// Empty data counts as zeros. Otherwise the first byte must be zero and each byte must equal the
// next, so all of them equal the first.
bool AllZeros(const char* Data, size_t Length) {
  // Compared with itself one byte on: as fast as memory, far faster than a hash.
  return Length == 0 || (Data[0] == 0 && std::memcmp(Data, Data + 1, Length - 1) == 0);
}

TBlockDigest Sha256Of(const char* Data, size_t Length) {
  TBlockDigest digest{};
  unsigned int length = 0;
  EVP_Digest(Data, Length, digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}
}  // namespace

const TBlockDigest& IndexZeroBlockDigest() {
  // A function-local static is initialised once, on first call, and the language makes that
  // initialisation thread-safe.
  static const TBlockDigest digest = ZeroBlockDigest(kIndexBlockSize);
  return digest;
}

TBlockDigest DigestOfBlock(const char* Data, size_t Length, uint32_t BlockSize, const TBlockDigest& ZeroDigest) {
  // Only a full block of zeros takes ZeroDigest. A shorter last block of zeros is hashed, since
  // its digest covers its own length.
  if (Length == BlockSize && AllZeros(Data, Length)) return ZeroDigest;
  return Sha256Of(Data, Length);
}

void DigestBlocks(const char* const* Data, const size_t* Lengths, size_t Count, uint32_t BlockSize,
                  const TBlockDigest& ZeroDigest, TBlockDigest* Out) {
  auto range = [&](size_t From, size_t To) {
    for (size_t i = From; i < To; ++i) Out[i] = DigestOfBlock(Data[i], Lengths[i], BlockSize, ZeroDigest);
  };
  // Zero or one block runs here. Otherwise the range [Count/2, Count) runs on a new thread; e.g. 5
  // blocks split as 0..1 here and 2..4 there.
  if (Count < 2) return range(0, Count);
  std::thread second(range, Count / 2, Count);
  range(0, Count / 2);
  second.join();
}

TBlockHasher::TBlockHasher(TBlockIndexWriter* Index, uint32_t BlockSize)
    : FIndex(Index), FBlockSize(BlockSize),
      FZero(BlockSize == kIndexBlockSize ? IndexZeroBlockDigest() : ZeroBlockDigest(BlockSize)),
      FList(EVP_MD_CTX_new()) {
  // The workers start only after this check, so a throw leaves no thread to join. EVP_MD_CTX_free
  // accepts null, so one path covers both a failed creation and a failed init.
  if (!FList || EVP_DigestInit_ex(FList, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(FList);
    throw std::runtime_error("SHA-256 is not available");
  }
  for (int i = 0; i < kThreads; ++i) FThreads.emplace_back([this] { Run(); });
}

TBlockHasher::~TBlockHasher() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    // FQuit is set under the lock, so a worker cannot miss it between testing its predicate and
    // sleeping.
    FQuit = true;
  }
  FChanged.notify_all();
  // Queued blocks are still hashed before a worker returns: Run exits only when no queued slot is
  // left.
  for (std::thread& thread : FThreads) thread.join();
  EVP_MD_CTX_free(FList);
}

TBlockHasher::TSlot& TBlockHasher::Open() {
  std::unique_lock<std::mutex> lock(FLock);
  // Waits while all eight slots hold unretired blocks. E.g. FNext 10 and FRetired 2 means eight in
  // flight, so the caller blocks until block 2 retires.
  FChanged.wait(lock, [this] { return FNext - FRetired < kSlots; });
  TSlot& slot = FSlots[FNext % kSlots];
  slot.State = TSlot::Filling;
  slot.Length = 0;
  // FFilling marks slot FNext as the caller's open block. Workers look only at Queued slots, so
  // this slot is the caller's until Close.
  FFilling = true;
  return slot;
}

void TBlockHasher::Close(const TBlockDigest* Known) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    TSlot& slot = FSlots[FNext % kSlots];
    if (Known) {
      slot.Digest = *Known;
      slot.State = TSlot::Done;
    } else {
      slot.State = TSlot::Queued;
    }
    // The block number advances before Retire, so a known digest at the head of the ring retires
    // right here, without any worker.
    ++FNext;
    FFilling = false;
    Retire();
  }
  // Only a block to hash is news for the threads: a hole of 20 GiB is 20480 known blocks, which must cost
  // no wake-ups.
  if (!Known) FChanged.notify_all();
}

void TBlockHasher::Retire() {
  // Stops at the first slot that is not Done. This keeps digests entering FList and the index in
  // block order even when workers finish out of order.
  while (FRetired < FNext && FSlots[FRetired % kSlots].State == TSlot::Done) {
    TSlot& slot = FSlots[FRetired % kSlots];
    EVP_DigestUpdate(FList, slot.Digest.data(), slot.Digest.size());
    if (FIndex) FIndex->Append(slot.Digest);
    slot.State = TSlot::Free;
    ++FRetired;
  }
}

void TBlockHasher::Run() {
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    TSlot* slot = nullptr;
    FChanged.wait(lock, [&] {
      // Scans only the unretired window FRetired..FNext and takes the earliest queued block.
      for (uint64_t i = FRetired; i < FNext && !slot; ++i)
        if (FSlots[i % kSlots].State == TSlot::Queued) slot = &FSlots[i % kSlots];
      return slot || FQuit;
    });
    // Reached only on FQuit with nothing queued.
    if (!slot) return;
    // Hashing stops the other worker from taking this slot while the lock is released.
    slot->State = TSlot::Hashing;
    lock.unlock();
    // Runs without the lock: Open cannot reuse the slot before it retires, and it cannot retire
    // before it is Done.
    const TBlockDigest digest = DigestOfBlock(slot->Data.get(), slot->Length, FBlockSize, FZero);
    lock.lock();
    slot->Digest = digest;
    slot->State = TSlot::Done;
    Retire();
    // Wakes Open waiting for a free slot, Wait waiting for FRetired to reach FNext, and the other
    // worker.
    FChanged.notify_all();
  }
}

void TBlockHasher::Submit(const void* Data, size_t Size) {
  const auto* at = static_cast<const char*>(Data);
  while (Size > 0) {
    TSlot& slot = FFilling ? FSlots[FNext % kSlots] : Open();
    // A slot's buffer is allocated on its first use and kept for later blocks and files.
    if (!slot.Data) slot.Data = std::make_unique_for_overwrite<char[]>(FBlockSize);
    // Copies at most what completes the block. E.g. block size 1024 with 300 bytes in the slot and
    // 1000 given: 724 close this block and 276 start the next.
    const size_t step = std::min<size_t>(Size, FBlockSize - slot.Length);
    std::memcpy(slot.Data.get() + slot.Length, at, step);
    slot.Length += step;
    at += step;
    Size -= step;
    if (slot.Length == FBlockSize) Close(nullptr);
  }
}

void TBlockHasher::SubmitZeros(uint64_t Count) {
  while (Count > 0) {
    // Only at a block boundary can a whole block of zeros skip filling. Zeros that start mid-block
    // are written into the slot until it closes.
    if (!FFilling && Count >= FBlockSize) {
      // A whole block of zeros: its digest is known.
      Open();
      Close(&FZero);
      Count -= FBlockSize;
      continue;
    }
    TSlot& slot = FFilling ? FSlots[FNext % kSlots] : Open();
    if (!slot.Data) slot.Data = std::make_unique_for_overwrite<char[]>(FBlockSize);
    const size_t step = static_cast<size_t>(std::min<uint64_t>(Count, FBlockSize - slot.Length));
    std::memset(slot.Data.get() + slot.Length, 0, step);
    slot.Length += step;
    Count -= step;
    if (slot.Length == FBlockSize) Close(nullptr);
  }
}

void TBlockHasher::SubmitDigest(const TBlockDigest& Digest) {
  if (FFilling) Close(nullptr);  // a caller's slip: the block so far stays a block of its own
  Open();
  Close(&Digest);
}

// Returns once every closed block has retired; an open partial block is not waited for.
void TBlockHasher::Wait() {
  std::unique_lock<std::mutex> lock(FLock);
  FChanged.wait(lock, [this] { return FRetired == FNext; });
}

std::string TBlockHasher::FinalHex() {
  if (FFilling) Close(nullptr);
  Wait();
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(FList, digest, &length);
  // Only the list hash restarts; FNext and FRetired keep counting across files.
  EVP_DigestInit_ex(FList, EVP_sha256(), nullptr);
  return BlockListChecksum(FBlockSize, digest);
}
