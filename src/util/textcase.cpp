/*
 * Changes the letter case of UTF-8 text one code point at a time. ASCII bytes are mapped directly.
 * Other sequences are decoded, mapped through towlower_l or towupper_l under a UTF-8 locale
 * created once, or through small built-in tables when no such locale exists, and then encoded
 * again. Bytes that do not decode are copied one at a time.
 */
#include "util/textcase.h"

#include <locale.h>
#include <wctype.h>

namespace {

// glibc's C.UTF-8 carries the full Unicode case tables; it is built into glibc 2.35 and later, so it is
// there even on systems without generated locales.
locale_t Utf8Locale() {
  // Built once per process and kept until it ends; null when none of the three names exists.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Without a UTF-8 locale: the Latin, Greek and Cyrillic letters, which cover every name we expect.
char32_t FallbackLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // Latin-1 capitals sit 32 below their small forms; 0xD7 is the multiplication sign.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  // Latin Extended-A keeps each capital and its small form side by side, the capital even up to
  // 0x137 and odd from 0x139, so 0x100 lowers to 0x101 and 0x139 to 0x13A.
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  // Cyrillic 0x400 to 0x40F lowers by 80 to 0x450 to 0x45F; 0x410 to 0x42F lowers by 32.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c == 0x1E9E) return 0xDF;
  return c;
}

char32_t FallbackUpper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x101 && c <= 0x138 && c % 2 == 1 && c != 0x131 && c != 0x138) return c - 1;
  if (c >= 0x13A && c <= 0x149 && c % 2 == 0 && c != 0x149) return c - 1;
  if (c >= 0x14B && c <= 0x178 && c % 2 == 1) return c - 1;
  if (c >= 0x17A && c <= 0x17F && c % 2 == 0 && c != 0x17F) return c - 1;
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

template <bool Lower>
std::string MapCase(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  const locale_t loc = Utf8Locale();
  size_t i = 0;
  while (i < Text.size()) {
    const unsigned char b = static_cast<unsigned char>(Text[i]);
    if (b < 0x80) {
      char c = static_cast<char>(b);
      if (Lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (!Lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      out += c;
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = DecodeUtf8(Text, i, cp);
    // A byte that does not decode is copied alone, and decoding starts again at the next byte.
    if (n == 0) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t mapped;
    if (loc)
      mapped = static_cast<char32_t>(Lower ? towlower_l(static_cast<wint_t>(cp), loc)
                                           : towupper_l(static_cast<wint_t>(cp), loc));
    else
      mapped = Lower ? FallbackLower(cp) : FallbackUpper(cp);
    // The mapped form may have another length: in the fallback, 0x1E9E (three bytes) lowers to
    // 0xDF (two bytes).
    AppendUtf8(out, mapped);
    i += n;
  }
  return out;
}

}  // namespace

// The lead byte fixes the length and its payload bits. Leads from 0x80 to 0xC1 and from 0xF5 up
// are refused, which also rules out two-byte overlong forms. Example: C3 9C gives 3, then (3 << 6)
// | 0x1C = 0xDC.
size_t DecodeUtf8(std::string_view Text, size_t Pos, char32_t& CodePoint) {
  const size_t left = Text.size() - Pos;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(Text[Pos + k]); };
  const unsigned char b0 = at(0);
  size_t len;
  char32_t cp;
  if (b0 < 0x80) {
    CodePoint = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (left < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = at(k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Three- and four-byte values below their range are overlong, and an F4 lead can still carry a
  // value above 0x10FFFF.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  CodePoint = cp;
  return len;
}

void AppendUtf8(std::string& Out, char32_t c) {
  // Replacing such values keeps the output valid UTF-8.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    Out += static_cast<char>(c);
  } else if (c < 0x800) {
    Out += static_cast<char>(0xC0 | (c >> 6));
    Out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    Out += static_cast<char>(0xE0 | (c >> 12));
    Out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (c >> 18));
    Out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsValidUtf8(std::string_view Text) {
  size_t i = 0;
  char32_t cp;
  while (i < Text.size()) {
    const size_t n = DecodeUtf8(Text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Utf8ToLower(std::string_view Text) { return MapCase<true>(Text); }
std::string Utf8ToUpper(std::string_view Text) { return MapCase<false>(Text); }

bool Utf8SameText(std::string_view A, std::string_view B) { return Utf8ToLower(A) == Utf8ToLower(B); }
