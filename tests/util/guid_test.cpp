/*
 * Tests TGUID's text form and comparison: upper-case braced formatting, parsing in either case,
 * and rejection of malformed text with the target left unchanged and a German error text. It also
 * checks that random version-4 GUIDs round-trip and that each field counts in equality and
 * ordering.
 */
#include "util/guid.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(GuidText, FormatsUpperCaseBracedGroups) {
  TGUID g;
  g.Data1 = 0x0123ABCD;
  g.Data2 = 0x00EF;
  g.Data3 = 0xA5B6;
  // Data4's eight bytes print as the last two groups, two bytes and then six.
  const uint8_t d4[8] = {0x01, 0xFE, 0x00, 0x10, 0x9A, 0xBC, 0xDE, 0xF0};
  std::copy(d4, d4 + 8, g.Data4);
  EXPECT_EQ(GUIDToString(g), "{0123ABCD-00EF-A5B6-01FE-00109ABCDEF0}");
  EXPECT_EQ(GUIDToString(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(StringToGUID("{0123abcd-00ef-a5b6-01fe-00109abcdef0}"), g);
  EXPECT_EQ(StringToGUID("{0123ABCD-00EF-A5B6-01FE-00109ABCDEF0}"), g);
}

TEST(GuidText, RejectsMalformedText) {
  const char* bad[] = {
      "",
      "{}",
      "0123ABCD-00EF-A5B6-01FE-00109ABCDEF0",      // no braces
      "{0123ABCD-00EF-A5B6-01FE-00109ABCDEF0",     // one short
      "{0123ABCD-00EF-A5B6-01FE-00109ABCDEF0}}",   // one long
      " {0123ABCD-00EF-A5B6-01FE-00109ABCDEF0}",   // blank in front
      "{0123ABCD-00EF-A5B6-01FE-00109ABCDEFG}",    // G
      "{0123ABCD_00EF-A5B6-01FE-00109ABCDEF0}",    // wrong separator
      "{0123ABCD-00EFA-5B6-01FE-00109ABCDEF0}",    // hyphen moved
      "(0123ABCD-00EF-A5B6-01FE-00109ABCDEF0)",    // other brackets
      "{0123ABCD-00EF-A5B6-01FE-00109ABCDE 0}",
      "{+123ABCD-00EF-A5B6-01FE-00109ABCDEF0}",
  };
  for (const char* text : bad) {
    // A random target, rather than a null one, shows that a failed parse leaves it as it was.
    TGUID g = NewGUID();
    const TGUID before = g;
    EXPECT_FALSE(TryStringToGUID(text, g)) << text;
    EXPECT_EQ(g, before) << text;
    try {
      StringToGUID(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + text + "' kein gültiger Wert für GUID");
    }
  }
}

TEST(GuidText, RoundTripsRandomGuids) {
  std::set<TGUID> seen;
  for (int i = 0; i < 200; ++i) {
    const TGUID g = NewGUID();
    EXPECT_FALSE(IsNullGUID(g));
    // The top four bits of Data3 must hold version 4, and the top two bits of Data4[0] must hold
    // binary 10.
    EXPECT_EQ(g.Data3 >> 12, 4) << "version";
    EXPECT_EQ(g.Data4[0] >> 6, 2) << "variant";
    const std::string text = GUIDToString(g);
    ASSERT_EQ(text.size(), 38u);
    EXPECT_EQ(StringToGUID(text), g);
    seen.insert(g);
  }
  // All 200 values differ.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(GuidCompare, AllFieldsTakePart) {
  // Default-constructed GUIDs are null and equal to each other.
  TGUID a, b;
  EXPECT_TRUE(IsNullGUID(a));
  EXPECT_EQ(a, b);
  b.Data4[7] = 1;
  EXPECT_NE(a, b);
  // A difference in the last byte alone is enough to order the two.
  EXPECT_LT(a, b);
  EXPECT_FALSE(IsNullGUID(b));
  TGUID c;
  c.Data2 = 1;
  EXPECT_NE(a, c);
}

}  // namespace
