/*
 * Computes the 2000 form of the Whirlpool digest using tables built at compile time. The tables
 * hold each byte's combined S-box and matrix contribution, so one row of a round is eight lookups
 * and XORs. Update gathers input into 64-byte blocks and passes each to ProcessBlock. ProcessBlock
 * runs ten rounds over a key schedule and the state side by side, then folds the result into
 * FHash. Final pads with a one bit and a 256-bit length, processes the last one or two blocks,
 * writes FHash out big-endian as the digest, and wipes the state.
 */
#include "config/whirlpool0.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Substitution box of the 2000 version.
constexpr uint8_t kSBox[256] = {
    0x68, 0xD0, 0xEB, 0x2B, 0x48, 0x9D, 0x6A, 0xE4, 0xE3, 0xA3, 0x56, 0x81, 0x7D, 0xF1, 0x85, 0x9E,
    0x2C, 0x8E, 0x78, 0xCA, 0x17, 0xA9, 0x61, 0xD5, 0x5D, 0x0B, 0x8C, 0x3C, 0x77, 0x51, 0x22, 0x42,
    0x3F, 0x54, 0x41, 0x80, 0xCC, 0x86, 0xB3, 0x18, 0x2E, 0x57, 0x06, 0x62, 0xF4, 0x36, 0xD1, 0x6B,
    0x1B, 0x65, 0x75, 0x10, 0xDA, 0x49, 0x26, 0xF9, 0xCB, 0x66, 0xE7, 0xBA, 0xAE, 0x50, 0x52, 0xAB,
    0x05, 0xF0, 0x0D, 0x73, 0x3B, 0x04, 0x20, 0xFE, 0xDD, 0xF5, 0xB4, 0x5F, 0x0A, 0xB5, 0xC0, 0xA0,
    0x71, 0xA5, 0x2D, 0x60, 0x72, 0x93, 0x39, 0x08, 0x83, 0x21, 0x5C, 0x87, 0xB1, 0xE0, 0x00, 0xC3,
    0x12, 0x91, 0x8A, 0x02, 0x1C, 0xE6, 0x45, 0xC2, 0xC4, 0xFD, 0xBF, 0x44, 0xA1, 0x4C, 0x33, 0xC5,
    0x84, 0x23, 0x7C, 0xB0, 0x25, 0x15, 0x35, 0x69, 0xFF, 0x94, 0x4D, 0x70, 0xA2, 0xAF, 0xCD, 0xD6,
    0x6C, 0xB7, 0xF8, 0x09, 0xF3, 0x67, 0xA4, 0xEA, 0xEC, 0xB6, 0xD4, 0xD2, 0x14, 0x1E, 0xE1, 0x24,
    0x38, 0xC6, 0xDB, 0x4B, 0x7A, 0x3A, 0xDE, 0x5E, 0xDF, 0x95, 0xFC, 0xAA, 0xD7, 0xCE, 0x07, 0x0F,
    0x3D, 0x58, 0x9A, 0x98, 0x9C, 0xF2, 0xA7, 0x11, 0x7E, 0x8B, 0x43, 0x03, 0xE2, 0xDC, 0xE5, 0xB2,
    0x4E, 0xC7, 0x6D, 0xE9, 0x27, 0x40, 0xD8, 0x37, 0x92, 0x8F, 0x01, 0x1D, 0x53, 0x3E, 0x59, 0xC1,
    0x4F, 0x32, 0x16, 0xFA, 0x74, 0xFB, 0x63, 0x9F, 0x34, 0x1A, 0x2A, 0x5A, 0x8D, 0xC9, 0xCF, 0xF6,
    0x90, 0x28, 0x88, 0x9B, 0x31, 0x0E, 0xBD, 0x4A, 0xE8, 0x96, 0xA6, 0x0C, 0xC8, 0x79, 0xBC, 0xBE,
    0xEF, 0x6E, 0x46, 0x97, 0x5B, 0xED, 0x19, 0xD9, 0xAC, 0x99, 0xA8, 0x29, 0x64, 0x1F, 0xAD, 0x55,
    0x13, 0xBB, 0xF7, 0x6F, 0xB9, 0x47, 0x2F, 0xEE, 0xB8, 0x7B, 0x89, 0x30, 0xD3, 0x7F, 0x76, 0x82,
};

// First row of the circulant diffusion matrix.
constexpr uint8_t kRow[8] = {1, 1, 3, 1, 5, 8, 9, 5};

// Shift-and-add multiplication: for each set bit of B the current multiple of A is XORed in. A is
// doubled at each step and reduced by 0x11D when it passes 8 bits. E.g. MulGF(0x80, 2): 0x80
// doubled is 0x100, which reduces to 0x1D.
constexpr uint8_t MulGF(uint8_t A, uint8_t B) {  // in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1
  unsigned a = A, r = 0;
  for (unsigned b = B; b != 0; b >>= 1) {
    if (b & 1) r ^= a;
    a <<= 1;
    if (a & 0x100) a ^= 0x11D;
  }
  return static_cast<uint8_t>(r);
}

// Bits == 0 is handled apart because shifting a 64-bit value by 64 is undefined.
constexpr uint64_t RotR(uint64_t V, unsigned Bits) { return Bits == 0 ? V : (V >> Bits) | (V << (64 - Bits)); }

// A state row is a uint64_t with its column 0 in the most significant byte. kTables[m][x] is the row that
// the byte x in column m contributes after the S-box and the matrix: the row for column 0 rotated right
// by 8m bits.
using TTables = std::array<std::array<uint64_t, 256>, 8>;
constexpr TTables MakeTables() {
  TTables t{};
  for (unsigned x = 0; x < 256; ++x) {
    uint64_t row = 0;
    // row packs S(x)·kRow[j] for j = 0..7 with j = 0 in the top byte. E.g. kRow[2] = 3 puts S(x)·3
    // in the third byte from the top.
    for (int j = 0; j < 8; ++j) row = (row << 8) | MulGF(kSBox[x], kRow[j]);
    for (unsigned m = 0; m < 8; ++m) t[m][x] = RotR(row, 8 * m);
  }
  return t;
}
constexpr TTables kTables = MakeTables();

// Round constant r is the eight S-box entries 8r to 8r+7 packed most significant first; e.g. round
// 1 uses entries 8 to 15.
constexpr std::array<uint64_t, 10> MakeRoundConstants() {
  std::array<uint64_t, 10> c{};
  for (int r = 0; r < 10; ++r)
    for (int j = 0; j < 8; ++j) c[r] = (c[r] << 8) | kSBox[8 * r + j];
  return c;
}
constexpr std::array<uint64_t, 10> kRoundConstants = MakeRoundConstants();

// The substitution, the shift of column m down by m rows and the diffusion, in one pass.
void Mix(const uint64_t In[8], uint64_t Out[8]) {
  for (int i = 0; i < 8; ++i) {
    uint64_t v = 0;
    for (int m = 0; m < 8; ++m) {
      // Output row i takes column m from input row (i - m) mod 8, which shifts column m down by m
      // rows. E.g. i = 0, m = 3 reads row 5, byte 3 from the top (shift 32).
      v ^= kTables[m][static_cast<uint8_t>(In[(i - m) & 7] >> (56 - 8 * m))];
    }
    Out[i] = v;
  }
}

// Bytes are read most significant first, so byte 0 of each 8-byte group lands in column 0.
uint64_t LoadBigEndian(const uint8_t* P) {
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v = (v << 8) | P[k];
  return v;
}

}  // namespace

// Wipes the whole object, including any partial block, so no message bytes or chaining value stay
// in freed memory.
TWhirlpool0::~TWhirlpool0() { OPENSSL_cleanse(this, sizeof(*this)); }

void TWhirlpool0::Init() {
  std::memset(FHash, 0, sizeof(FHash));
  std::memset(FBuffer, 0, sizeof(FBuffer));
  FBufferUsed = 0;
  FByteCount = 0;
}

void TWhirlpool0::ProcessBlock(const uint8_t Block[64]) {
  uint64_t key[8], state[8], m[8], tmp[8];
  for (int i = 0; i < 8; ++i) {
    m[i] = LoadBigEndian(Block + 8 * i);
    key[i] = FHash[i];
    state[i] = m[i] ^ key[i];
  }
  // Each round first advances the key by a Mix of its own previous value, adding the round
  // constant into row 0. It then mixes the state and XORs in that new round key.
  for (int r = 0; r < 10; ++r) {
    Mix(key, tmp);
    tmp[0] ^= kRoundConstants[r];
    std::memcpy(key, tmp, sizeof(key));
    Mix(state, tmp);
    for (int i = 0; i < 8; ++i) state[i] = tmp[i] ^ key[i];
  }
  // Miyaguchi-Preneel
  for (int i = 0; i < 8; ++i) FHash[i] ^= state[i] ^ m[i];
  // Round keys, state and the copy of the block are wiped so no data derived from the input stays
  // on the stack.
  OPENSSL_cleanse(key, sizeof(key));
  OPENSSL_cleanse(state, sizeof(state));
  OPENSSL_cleanse(m, sizeof(m));
  OPENSSL_cleanse(tmp, sizeof(tmp));
}

void TWhirlpool0::Update(const void* Data, size_t Size) {
  if (Size == 0) return;  // Data may then be null
  const auto* p = static_cast<const uint8_t*>(Data);
  // The whole Size is counted at once, even the part that only goes into the buffer.
  FByteCount += Size;
  // A partial block is topped up first; if the input cannot fill it, everything stays buffered.
  // E.g. 40 buffered + 10 new gives 50 and returns. 40 + 30 fills the block with 24 bytes, and 6
  // go on.
  if (FBufferUsed > 0) {
    size_t take = std::min(Size, sizeof(FBuffer) - FBufferUsed);
    std::memcpy(FBuffer + FBufferUsed, p, take);
    FBufferUsed += take;
    p += take;
    Size -= take;
    if (FBufferUsed < sizeof(FBuffer)) return;
    ProcessBlock(FBuffer);
    FBufferUsed = 0;
  }
  // Whole blocks are hashed straight from the caller's memory, without copying.
  for (; Size >= 64; p += 64, Size -= 64) ProcessBlock(p);
  if (Size > 0) {
    std::memcpy(FBuffer, p, Size);
    FBufferUsed = Size;
  }
}

void TWhirlpool0::UpdateBigEndian32(uint32_t Value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(Value >> 24), static_cast<uint8_t>(Value >> 16),
                            static_cast<uint8_t>(Value >> 8), static_cast<uint8_t>(Value)};
  Update(bytes, sizeof(bytes));
}

void TWhirlpool0::Final(uint8_t Digest[DigestSize]) {
  // The bit length as a 128-bit number: the low word is bytes × 8, the high word holds the three
  // bits shifted out. E.g. 100 bytes give 800 and 0.
  const uint64_t bits_low = FByteCount << 3, bits_high = FByteCount >> 61;
  // One bit, zeros up to 32 bytes before a block end, then the length in bits over 32 bytes.
  FBuffer[FBufferUsed++] = 0x80;
  // When more than 32 bytes are used after the 0x80, the length field no longer fits. The block is
  // then zero-filled and processed, and the length goes into a fresh block. E.g. 40 buffered
  // become 41 and take two blocks; 31 become 32 and take one.
  if (FBufferUsed > 32) {
    std::memset(FBuffer + FBufferUsed, 0, sizeof(FBuffer) - FBufferUsed);
    ProcessBlock(FBuffer);
    FBufferUsed = 0;
  }
  std::memset(FBuffer + FBufferUsed, 0, sizeof(FBuffer) - FBufferUsed);
  // Of the 32-byte length field (bytes 32..63), only the low word (56..63) and high word (48..55)
  // are set, most significant first; 32..47 stay zero.
  for (int k = 0; k < 8; ++k) {
    FBuffer[63 - k] = static_cast<uint8_t>(bits_low >> (8 * k));
    FBuffer[55 - k] = static_cast<uint8_t>(bits_high >> (8 * k));
  }
  ProcessBlock(FBuffer);
  // FHash rows are written most significant byte first, the same order in which blocks are loaded.
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 8; ++k) Digest[8 * i + k] = static_cast<uint8_t>(FHash[i] >> (56 - 8 * k));
  OPENSSL_cleanse(FHash, sizeof(FHash));
  OPENSSL_cleanse(FBuffer, sizeof(FBuffer));
  FBufferUsed = 0;
  FByteCount = 0;
}
