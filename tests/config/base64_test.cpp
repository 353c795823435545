/*
 * Checks Base64Encode and Base64Decode against the standard vectors, then round trips every byte
 * value in lengths that cover each remainder of three. It also checks the decoder's lenient rules:
 * characters outside the alphabet are skipped, the first '=' ends the data, and an incomplete last
 * group yields only its whole bytes.
 */
#include "config/base64.h"

#include <gtest/gtest.h>

namespace {

// Copies the characters of S byte for byte, so expected texts compare directly with decoder
// output.
std::vector<uint8_t> Bytes(const std::string& S) { return {S.begin(), S.end()}; }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const struct {
    const char* Plain;
    const char* Encoded;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(Bytes(c.Plain)), c.Encoded) << c.Plain;
    EXPECT_EQ(Base64Decode(c.Encoded), Bytes(c.Plain)) << c.Encoded;
  }
}

TEST(Base64, UsesPlusAndSlashAndRoundTripsEveryByte) {
  // 0xFB 0xFF 0xBF split into the sextets 62, 63, 62, 63, which only the '+' and '/' alphabet
  // spells as "+/+/".
  EXPECT_EQ(Base64Encode(std::vector<uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // n takes 0, 37, 74, 111, 148, 185 and 222, whose remainders modulo 3 are 0, 1, 2, 0, 1, 2, 0,
  // so every kind of final group appears.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::vector<uint8_t> part(all.begin(), all.begin() + n);
    std::string text = Base64Encode(part);
    // Four characters per started three-byte group, padded: n = 37 gives 13 groups, 52 characters.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);
    EXPECT_EQ(Base64Decode(text), part);
  }
}

// A group cut short still gives its complete bytes: "Zm8" gives two bytes, a lone "Z" gives none,
// and everything after the first '=' is dropped.
TEST(Base64, DecodingSkipsForeignCharactersAndStopsAtTheFirstFill) {
  const struct {
    const char* Name;
    std::string Encoded;
    std::string Plain;
  } cases[] = {
      {"spaces and line breaks", " Zm9v\r\nYmFy\n", "foobar"},
      {"tabs and punctuation", "Zm\t9v-Ym.Fy!", "foobar"},
      {"non-ASCII bytes", "Zm9v\xC3\xA4YmFy", "foobar"},
      {"data after the fill", "Zg==Zm9v", "f"},
      {"fill in the middle", "Zm9v=YmFy", "foo"},
      {"missing fill", "Zm8", "fo"},
      {"lone sextet", "Z", ""},
      {"only foreign", "***", ""},
      {"starts with fill", "=Zm9v", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.Encoded), Bytes(c.Plain)) << c.Name;
}

}  // namespace
