/*
 * Checks conversion between UTF-8 strings and UTF-16 held as little-endian byte vectors.
 * Well-formed text, including surrogate pairs and an embedded NUL, must give the same result both
 * ways. Malformed input in either direction must turn into replacement characters rather than fail
 * or be dropped.
 */
#include "util/utf16.h"

#include <gtest/gtest.h>

namespace {

// Each 16-bit unit is stored low byte first, so 0x20AC becomes the bytes 0xAC, 0x20.
std::vector<uint8_t> Units(std::initializer_list<uint16_t> List) {
  std::vector<uint8_t> out;
  for (uint16_t u : List) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

struct WellFormedCase {
  const char* Name;
  std::string Utf8;
  std::vector<uint8_t> Utf16;
};

TEST(Utf16, WellFormedTextConvertsBothWays) {
  // The rows bracket the surrogate range and reach the highest code point. The "nul inside" row
  // builds its string with an explicit length so the NUL is not taken as its end.
  const WellFormedCase cases[] = {
      {"empty", "", {}},
      {"ascii", "Ab1", Units({'A', 'b', '1'})},
      {"umlauts", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", Units({0xE4, 0xF6, 0xFC, 0xDF})},
      {"three bytes", "\xE2\x82\xAC", Units({0x20AC})},
      {"last before surrogates", "\xED\x9F\xBF", Units({0xD7FF})},
      {"first after surrogates", "\xEE\x80\x80", Units({0xE000})},
      {"outside the BMP", "\xF0\x9F\x98\x80", Units({0xD83D, 0xDE00})},
      {"highest code point", "\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF})},
      {"nul inside", std::string("a\0b", 3), Units({'a', 0, 'b'})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16LE(c.Utf8), c.Utf16) << c.Name;
    EXPECT_EQ(Utf16LEToUtf8(c.Utf16), c.Utf8) << c.Name;
  }
}

TEST(Utf16, MalformedUtf8BecomesReplacementCharacters) {
  const struct {
    const char* Name;
    std::string Utf8;
    std::vector<uint8_t> Utf16;
  } cases[] = {
      {"stray continuation", "a\x80z", Units({'a', 0xFFFD, 'z'})},
      {"truncated at end", "a\xE2\x82", Units({'a', 0xFFFD})},
      {"truncated before ascii", "\xE2\x82z", Units({0xFFFD, 'z'})},
      {"overlong two bytes", "\xC0\xAF", Units({0xFFFD, 0xFFFD})},
      {"overlong three bytes", "\xE0\x80\xAF", Units({0xFFFD, 0xFFFD, 0xFFFD})},
      {"encoded surrogate", "\xED\xA0\x80", Units({0xFFFD, 0xFFFD, 0xFFFD})},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", Units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})},
      {"invalid lead", "\xFF\xFE", Units({0xFFFD, 0xFFFD})},
  };
  // One replacement stands for each byte of an overlong, surrogate-encoding or out-of-range
  // sequence, or of an invalid lead byte. A sequence cut short, by the end or by an ASCII byte,
  // gives a single replacement, and the following byte is still read normally.
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16LE(c.Utf8), c.Utf16) << c.Name;
}

TEST(Utf16, MalformedUtf16BecomesReplacementCharacters) {
  // r stands for one replacement character in the expected UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    const char* Name;
    std::vector<uint8_t> Utf16;
    std::string Utf8;
  } cases[] = {
      {"lone high surrogate at end", Units({'a', 0xD83D}), "a" + r},
      {"high surrogate before ascii", Units({0xD83D, 'b'}), r + "b"},
      {"lone low surrogate", Units({0xDE00, 'c'}), r + "c"},
      {"two high surrogates then low", Units({0xD83D, 0xD83D, 0xDE00}), r + "\xF0\x9F\x98\x80"},
      {"odd trailing byte", {'x', 0, 'y'}, "x" + r},
  };
  // A high surrogate without a low one after it costs one replacement, and the next unit is read
  // afresh. In the "two high surrogates" row the second high surrogate therefore still pairs with
  // the low one. An odd last byte also gives one replacement.
  for (const auto& c : cases) EXPECT_EQ(Utf16LEToUtf8(c.Utf16), c.Utf8) << c.Name;
}

}  // namespace
