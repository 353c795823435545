/*
 * Derives the password key one byte at a time, each from a fresh Whirlpool-0 hash over the byte
 * index, every key byte already made, a fixed 1, the seed and the pass phrase. Key is therefore
 * both input and output, and bytes must be filled in order.
 */
#include "config/keyderivation.h"

#include "config/whirlpool0.h"

#include <openssl/crypto.h>

namespace {
constexpr uint32_t kIndex = 1;
}

void DerivePasswordKey(const uint8_t* PassPhrase, size_t PassPhraseSize, const uint8_t* Seed, size_t SeedSize,
                       uint8_t* Key, size_t KeySize) {
  TWhirlpool0 hash;
  uint8_t digest[TWhirlpool0::DigestSize];
  for (size_t i = 0; i < KeySize; ++i) {
    hash.Init();
    hash.UpdateBigEndian32(static_cast<uint32_t>(i));
    hash.Update(Key, i);
    hash.UpdateBigEndian32(kIndex);
    hash.UpdateBigEndian32(static_cast<uint32_t>(SeedSize));
    hash.Update(Seed, SeedSize);
    hash.UpdateBigEndian32(static_cast<uint32_t>(PassPhraseSize));
    hash.Update(PassPhrase, PassPhraseSize);
    hash.Final(digest);
    uint8_t folded = 0;
    for (uint8_t b : digest) folded ^= b;
    Key[i] = folded;
  }
  OPENSSL_cleanse(digest, sizeof(digest));
}
