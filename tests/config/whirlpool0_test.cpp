/*
 * Checks TWhirlpool0 against fixed hex digests, then checks that other ways of feeding it yield
 * those same digests: input split into pieces, a second message after Init, and a 32-bit number
 * fed big-endian.
 */
#include "config/whirlpool0.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes two upper-case digits per byte, high nibble first, so 0x3A gives "3A", matching the
// expected strings.
std::string Hex(const uint8_t* Data, size_t Size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < Size; ++i) {
    out += digits[Data[i] >> 4];
    out += digits[Data[i] & 15];
  }
  return out;
}

// One-shot digest from a fresh hasher; the later tests use it as the reference.
std::string Digest(const std::string& Message) {
  TWhirlpool0 hash;
  hash.Update(Message.data(), Message.size());
  uint8_t digest[TWhirlpool0::DigestSize];
  hash.Final(digest);
  return Hex(digest, sizeof(digest));
}

TEST(Whirlpool0, MatchesThePublishedDigests) {
  const struct {
    std::string Message;
    const char* Digest;
  } cases[] = {
      {"",
       "B3E1AB6EAF640A34F784593F2074416ACCD3B8E62C620175FCA0997B1BA2347339AA0D79E754C308209EA36811DFA40C"
       "1C32F1A2B9004725D987D3635165D3C8"},
      {"The quick brown fox jumps over the lazy dog",
       "4F8F5CB531E3D49A61CF417CD133792CCFA501FD8DA53EE368FED20E5FE0248C3A0B64F98A6533CEE1DA614C3A8DDEC7"
       "91FF05FEE6D971D57C1348320F4EB42D"},
  };
  for (const auto& c : cases) EXPECT_EQ(Digest(c.Message), c.Digest) << '"' << c.Message << '"';
}

// Pieces of any size give the digest of the whole, across the block and padding boundaries.
TEST(Whirlpool0, PiecewiseFeedingGivesTheSameDigest) {
  std::string message;
  // The cast to char wraps each value, so the 200 bytes vary and include high bytes.
  for (int i = 0; i < 200; ++i) message += static_cast<char>(i * 37 + 11);
  for (size_t length : {31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 200u}) {
    const std::string whole = Digest(message.substr(0, length));
    for (size_t piece : {1u, 3u, 4u, 17u, 64u}) {
      TWhirlpool0 hash;
      // The last piece is cut to what remains: for length 31 and pieces of 17, that is 17 then 14.
      for (size_t o = 0; o < length; o += piece) hash.Update(message.data() + o, std::min(piece, length - o));
      uint8_t digest[TWhirlpool0::DigestSize];
      hash.Final(digest);
      EXPECT_EQ(Hex(digest, sizeof(digest)), whole) << "length " << length << ", pieces of " << piece;
    }
  }
}

TEST(Whirlpool0, IsReusableAfterInit) {
  TWhirlpool0 hash;
  hash.Update("abc", 3);
  uint8_t first[TWhirlpool0::DigestSize], second[TWhirlpool0::DigestSize];
  hash.Final(first);
  // Init must reset the state Final left, or the second digest would differ.
  hash.Init();
  hash.Update("abc", 3);
  hash.Final(second);
  EXPECT_EQ(Hex(first, sizeof(first)), Hex(second, sizeof(second)));
  EXPECT_EQ(Hex(first, sizeof(first)), Digest("abc"));
}

TEST(Whirlpool0, BigEndianNumbersAreFedMostSignificantByteFirst) {
  TWhirlpool0 hash;
  // The bytes 0x61 0x62 0x63 0x64 are "abcd" in ASCII, so the digest must equal Digest("abcd").
  hash.UpdateBigEndian32(0x61626364);
  uint8_t digest[TWhirlpool0::DigestSize];
  hash.Final(digest);
  EXPECT_EQ(Hex(digest, sizeof(digest)), Digest("abcd"));
}

}  // namespace
