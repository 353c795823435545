// Names from a share shown on a terminal and in JSON.

#include "util/display_text.h"

#include <gtest/gtest.h>

#include "util/textcase.h"

// Each case gives a name, its terminal form and its JSON form. Controls, including the two-byte C1
// control, are escaped, and bytes that are not valid UTF-8 appear as \xNN text.
TEST(DisplayText, ControlCharactersAndBytesThatAreNotUtf8AreEscaped) {
  struct TCase {
    std::string Text, Shown, Json;
  };
  // In JSON, an invalid byte goes in as its shown \xff text with the backslash escaped, not as the
  // byte. That keeps the quoted result valid UTF-8, which the check at the end of the loop relies
  // on.
  const TCase cases[] = {
      {"disk.img", "disk.img", "\"disk.img\""},
      {"Müller ½.img", "Müller ½.img", "\"Müller ½.img\""},
      {"a\x1b[2Jb", "a\\x1b[2Jb", "\"a\\u001b[2Jb\""},
      {"line\nbreak\ttab\x7f", "line\\x0abreak\\x09tab\\x7f", "\"line\\nbreak\\ttab\\u007f\""},
      {"csi\xc2\x9b" "1m", "csi\\u009b1m", "\"csi\\u009b1m\""},
      {"bad\xff.img", "bad\\xff.img", "\"bad\\\\xff.img\""},
      {"cut\xc3", "cut\\xc3", "\"cut\\\\xc3\""},
      {"quote\"back\\slash", "quote\"back\\slash", "\"quote\\\"back\\\\slash\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(ShownText(c.Text), c.Shown);
    EXPECT_EQ(JsonQuoted(c.Text), c.Json);
    EXPECT_TRUE(IsValidUtf8(JsonQuoted(c.Text)));
  }
}
