/*
 * Reads, writes and checks the recorded checksum texts of both kinds and picks the hasher that
 * reproduces a recorded one. DigitsOf finds the block size and where the 64 digits begin; HexBytes
 * checks the digits and can decode them. For example, "blocks:4096:" followed by 64 digits yields
 * size 4096 with the digits at offset 12.
 */
#include "copy/file_checksum.h"

#include <cstdlib>

#include "copy/block_digester.h"

namespace {
constexpr const char* kTag = "blocks:";
// The length of kTag.
constexpr size_t kTagLength = 7;
constexpr uint32_t kMinBlockSize = 4096;
constexpr uint32_t kMaxBlockSize = 64u * 1024 * 1024;

// Only lower-case digits count, matching what BlockListChecksum writes; upper-case text is not a
// checksum.
int Nibble(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

bool HexBytes(const std::string& Hex, size_t From, unsigned char* Out) {
  // The digits must end the text exactly, so trailing characters make it invalid.
  if (Hex.size() != From + 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    const int high = Nibble(Hex[From + 2 * i]), low = Nibble(Hex[From + 2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // A null Out only validates, as IsChecksum and ChecksumBlockSize use it.
    if (Out) Out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

// Where the digits begin in a checksum of the block kind (0: none of that kind).
size_t DigitsOf(const std::string& Checksum, uint32_t& BlockSize) {
  BlockSize = 0;
  if (Checksum.compare(0, kTagLength, kTag) != 0) return 0;
  const size_t colon = Checksum.find(':', kTagLength);
  // At most 9 size digits, so the sum below cannot overflow and oversized sizes are still rejected
  // by the range test.
  if (colon == std::string::npos || colon == kTagLength || colon > kTagLength + 9) return 0;
  uint64_t size = 0;
  for (size_t i = kTagLength; i < colon; ++i) {
    if (Checksum[i] < '0' || Checksum[i] > '9') return 0;
    size = size * 10 + static_cast<uint64_t>(Checksum[i] - '0');
  }
  // A leading zero is refused, so each size has one text: "blocks:04096:…" is not a checksum.
  if (size < kMinBlockSize || size > kMaxBlockSize || Checksum[kTagLength] == '0') return 0;
  BlockSize = static_cast<uint32_t>(size);
  return colon + 1;
}
}  // namespace

std::string BlockListChecksum(uint32_t BlockSize, const unsigned char* Digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text = kTag + std::to_string(BlockSize) + ":";
  for (int i = 0; i < 32; ++i) {
    text += kHex[Digest[i] >> 4];
    text += kHex[Digest[i] & 15];
  }
  return text;
}

uint32_t ChecksumBlockSize(const std::string& Checksum) {
  uint32_t size = 0;
  const size_t digits = DigitsOf(Checksum, size);
  // A valid tag and size with bad digits still gives 0.
  return digits > 0 && HexBytes(Checksum, digits, nullptr) ? size : 0;
}

bool ChecksumDigest(const std::string& Checksum, unsigned char* Digest) {
  uint32_t size = 0;
  const size_t digits = DigitsOf(Checksum, size);
  if (digits > 0) return HexBytes(Checksum, digits, Digest);
  // Without the tag, the whole text must be exactly 64 digits, the plain SHA-256 kind.
  return HexBytes(Checksum, 0, Digest);
}

bool IsChecksum(const std::string& Text) { return ChecksumDigest(Text, nullptr); }

std::unique_ptr<TStreamHasher> HasherLike(const std::string& Like) {
  // A recorded plain checksum is reproduced by hashing the bytes as a whole.
  if (!Like.empty() && ChecksumBlockSize(Like) == 0) return std::make_unique<TParallelSha256>();
  // An empty Like gets the index block size, so a fresh copy's checksum and block index come from
  // one pass.
  return std::make_unique<TBlockHasher>(nullptr, Like.empty() ? kIndexBlockSize : ChecksumBlockSize(Like));
}

std::string ChecksumOfFileUncached(int Fd, const std::string& Like, std::string& Error,
                                   const std::function<bool()>& Stop,
                                   const std::function<void(int64_t)>& OnProgress) {
  std::unique_ptr<TStreamHasher> hasher = HasherLike(Like);
  return HashFileUncached(Fd, *hasher, Error, Stop, OnProgress);
}
