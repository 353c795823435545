#include "copy/block_digester.h"

#include <algorithm>

#include "copy/sha256_stream.h"

TBlockDigester::TBlockDigester(TBlockIndexWriter& Index)
    : FIndex(Index), FContext(EVP_MD_CTX_new()), FZeroDigest(ZeroBlockDigest(Index.BlockSize())) {
  EVP_DigestInit_ex(FContext, EVP_sha256(), nullptr);
}

TBlockDigester::~TBlockDigester() { EVP_MD_CTX_free(FContext); }

void TBlockDigester::Close() {
  TBlockDigest digest{};
  if (FAllZeros && FFilled == FIndex.BlockSize()) {
    digest = FZeroDigest;
  } else {
    if (FAllZeros) {
      // A short block that came as a hole: hashed after all, it is the last one.
      Sha256UpdateZeros(FContext, FFilled);
    }
    unsigned int length = 0;
    EVP_DigestFinal_ex(FContext, digest.data(), &length);
  }
  FIndex.Append(digest);
  EVP_DigestInit_ex(FContext, EVP_sha256(), nullptr);
  FFilled = 0;
  FAllZeros = true;
}

void TBlockDigester::Update(const void* Data, size_t Size) {
  const auto* at = static_cast<const unsigned char*>(Data);
  while (Size > 0) {
    // Zeros that came as a hole, then data in the same block: the zeros are hashed now.
    if (FAllZeros && FFilled > 0) Sha256UpdateZeros(FContext, FFilled);
    FAllZeros = false;
    const size_t step = static_cast<size_t>(std::min<uint64_t>(Size, FIndex.BlockSize() - FFilled));
    EVP_DigestUpdate(FContext, at, step);
    FFilled += step;
    at += step;
    Size -= step;
    if (FFilled == FIndex.BlockSize()) Close();
  }
}

void TBlockDigester::UpdateZeros(uint64_t Count) {
  while (Count > 0) {
    const uint64_t step = std::min<uint64_t>(Count, FIndex.BlockSize() - FFilled);
    if (!FAllZeros) Sha256UpdateZeros(FContext, step);
    FFilled += step;
    Count -= step;
    if (FFilled == FIndex.BlockSize()) Close();
  }
}

void TBlockDigester::Finish() {
  if (FFilled > 0) Close();
}
