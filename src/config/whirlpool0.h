#pragma once
// Whirlpool in its first published form of 2000 ("Whirlpool-0"): 512-bit digest, 10 rounds, the original
// pseudo-random substitution box and the diffusion matrix circ(1, 1, 3, 1, 5, 8, 9, 5). Not the later
// ISO/IEC 10118-3 Whirlpool: the stored password's key derivation was defined over this version, so
// OpenSSL's WHIRLPOOL cannot stand in for it.

#include <cstddef>
#include <cstdint>

class TWhirlpool0 {
 public:
  static constexpr size_t DigestSize = 64;

  TWhirlpool0() { Init(); }
  ~TWhirlpool0();
  TWhirlpool0(const TWhirlpool0&) = delete;
  TWhirlpool0& operator=(const TWhirlpool0&) = delete;

  // Starts a fresh computation.
  void Init();
  void Update(const void* Data, size_t Size);
  // Feeds Value as four bytes, most significant first.
  void UpdateBigEndian32(uint32_t Value);
  // Writes the digest and wipes the state; Init() is needed before the next Update().
  void Final(uint8_t Digest[DigestSize]);

 private:
  void ProcessBlock(const uint8_t Block[64]);

  uint64_t FHash[8];
  uint8_t FBuffer[64];
  size_t FBufferUsed;
  uint64_t FByteCount;  // the message length is kept in bytes; 2^64 bytes is far beyond any use here
};
