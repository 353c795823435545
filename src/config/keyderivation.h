#pragma once
// The key of the stored password: a counter-mode construction over Whirlpool-0 that folds each digest
// into one key byte. Byte i is the XOR of all bytes of
//   Whirlpool-0( i | key bytes 0..i-1 | 1 | len(Seed) | Seed | len(PassPhrase) | PassPhrase )
// with the numbers as 32-bit big-endian values.

#include <cstddef>
#include <cstdint>

void DerivePasswordKey(const uint8_t* PassPhrase, size_t PassPhraseSize, const uint8_t* Seed, size_t SeedSize,
                       uint8_t* Key, size_t KeySize);
