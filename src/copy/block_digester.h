#pragma once
// Cuts a stream of bytes into the blocks of a block index and hands each block's SHA-256 to the index as
// soon as the block is complete. Bytes come in pieces of any size and at any offset step (the data ranges
// of a sparse file, holes as zeros); a block of zeros that came as a hole costs no hashing.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "copy/block_index.h"

class TBlockDigester {
 public:
  explicit TBlockDigester(TBlockIndexWriter& Index);
  ~TBlockDigester();
  TBlockDigester(const TBlockDigester&) = delete;
  TBlockDigester& operator=(const TBlockDigester&) = delete;

  void Update(const void* Data, size_t Size);
  void UpdateZeros(uint64_t Count);
  // The last, shorter block of the file.
  void Finish();

 private:
  void Close();

  TBlockIndexWriter& FIndex;
  EVP_MD_CTX* FContext;
  uint64_t FFilled = 0;       // bytes of the current block so far
  bool FAllZeros = true;      // the current block came only as holes so far
  TBlockDigest FZeroDigest;   // of a whole block of zeros
};
