#pragma once
// The stored password below its Base64 text: seed (16 bytes) | cipher text | authentication code (16).
// The key comes from the pass phrase and the seed; AES-256 enciphers full 16-byte blocks in cipher block
// chaining and the rest byte by byte in 8-bit cipher feedback, starting from the encipherment of sixteen
// 0xFF bytes; the code is the encipherment of the final feedback register.
//
// The code covers the seed and the last 16 bytes of cipher text (the final register) only: a change to
// earlier cipher text of a long password changes the deciphered text without being noticed. That is how
// stored values have always been written, so it stays.

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kPasswordSeedSize = 16;
constexpr size_t kPasswordCodeSize = 16;
constexpr size_t kPasswordKeySize = 32;

// Seed, cipher text and code for the plain bytes, under the given pass phrase bytes and seed.
std::vector<uint8_t> EncipherPasswordBytes(const std::vector<uint8_t>& Plain, const std::vector<uint8_t>& PassPhrase,
                                           const uint8_t Seed[kPasswordSeedSize]);

// The plain bytes of seed | cipher text | code. codeMismatch is set, and nothing is returned, when the
// code does not match or Stored is shorter than seed and code together.
std::vector<uint8_t> DecipherPasswordBytes(const std::vector<uint8_t>& Stored, const std::vector<uint8_t>& PassPhrase,
                                           bool& codeMismatch);
