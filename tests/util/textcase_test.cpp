/*
 * Checks Utf8ToLower, Utf8ToUpper and Utf8SameText on Latin, Greek, Cyrillic and Polish letters,
 * and checks IsValidUtf8. It also checks that input which is not valid UTF-8 comes back the same
 * length, with only ASCII letters lowered.
 */
#include "util/textcase.h"

#include <gtest/gtest.h>

namespace {

TEST(TextCase, LowerCasesBeyondAscii) {
  struct Case {
    const char* in;
    const char* lower;
  } cases[] = {
      {"MÜLLER", "müller"},
      {"ÄÖÜ straße", "äöü straße"},
      {"ΑΘΗΝΑ", "αθηνα"},
      {"МОСКВА", "москва"},
      {"ŁÓDŹ", "łódź"},
      {"Server-01", "server-01"},
      {"", ""},
      {"emoji 😀 STAYS", "emoji 😀 stays"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToLower(c.in), c.lower) << c.in;
    // Utf8SameText compares without regard to case, so every input must match its own lowered
    // form.
    EXPECT_TRUE(Utf8SameText(c.in, c.lower)) << c.in;
  }
  EXPECT_EQ(Utf8ToUpper("müller"), "MÜLLER");
  // Case folding does not strip accents, so a letter and its unaccented base letter count as
  // different text.
  EXPECT_FALSE(Utf8SameText("müller", "muller"));
}

TEST(TextCase, InvalidUtf8PassesThroughUnchanged) {
  const std::string cases[] = {
      std::string("M\xFCLLER"),           // Windows-1252 umlaut
      std::string("\xC3"),                // cut sequence
      std::string("A\xC0\xAF" "B"),       // overlong slash
      std::string("\xED\xA0\x80X"),       // surrogate
      std::string("\xF4\x90\x80\x80Y"),   // above U+10FFFF
  };
  for (const auto& s : cases) {
    EXPECT_FALSE(IsValidUtf8(s)) << s;
    const std::string lower = Utf8ToLower(s);
    // Invalid input is mapped byte by byte, never re-encoded, so the length must not change.
    ASSERT_EQ(lower.size(), s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      // Only 'A' to 'Z' move up by 32, for example 'M' (77) becomes 'm' (109). A byte above 0x7F
      // is negative where char is signed, fails the range test and is expected unchanged.
      EXPECT_EQ(lower[i], (c >= 'A' && c <= 'Z') ? char(c + 32) : c);
    }
  }
}

TEST(TextCase, ValidatesUtf8) {
  EXPECT_TRUE(IsValidUtf8("plain"));
  EXPECT_TRUE(IsValidUtf8("Grüße 😀"));
  EXPECT_FALSE(IsValidUtf8("Gr\xFC\xDF" "e"));
  EXPECT_FALSE(IsValidUtf8("\xE2\x82"));
}

}  // namespace
