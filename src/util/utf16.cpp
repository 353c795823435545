/*
 * Converts UTF-8 text to UTF-16 little-endian bytes and back. Instead of failing, it writes U+FFFD
 * for anything malformed: bad UTF-8 sequences, unpaired surrogates and a trailing odd byte. Code
 * points above 0xFFFF travel as surrogate pairs in both directions.
 */
#include "util/utf16.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Low byte first: 0x00E9 becomes E9 00.
void PutUnit(std::vector<uint8_t>& Out, uint16_t Unit) {
  Out.push_back(static_cast<uint8_t>(Unit & 0xFF));
  Out.push_back(static_cast<uint8_t>(Unit >> 8));
}

void PutUtf8(std::string& Out, char32_t C) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    Out += static_cast<char>(0xC0 | (C >> 6));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    Out += static_cast<char>(0xE0 | (C >> 12));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (C >> 18));
    Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  }
}

// Decodes one code point at Text[Pos] and advances Pos. A malformed sequence gives U+FFFD and skips its
// longest well-formed beginning (at least one byte), so the next character is not swallowed.
char32_t NextCodePoint(const std::string& Text, size_t& Pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(Text[i]); };
  uint8_t lead = byte(Pos++);
  if (lead < 0x80) return lead;
  int more;
  char32_t c;
  // Only the first continuation byte has a narrowed range; the loop widens it to 80 to BF after
  // that byte.
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    c = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return kReplacement;
  }
  for (int k = 0; k < more; ++k) {
    if (Pos >= Text.size()) return kReplacement;
    uint8_t b = byte(Pos);
    // The offending byte is not consumed: after E2 41, E2 gives U+FFFD and 'A' is read next.
    if (b < lo || b > hi) return kReplacement;
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
    ++Pos;
  }
  return c;
}

}  // namespace

std::vector<uint8_t> Utf8ToUtf16LE(const std::string& Text) {
  std::vector<uint8_t> out;
  // Each input byte yields at most two output bytes, so this reserve is enough.
  out.reserve(Text.size() * 2);
  size_t pos = 0;
  while (pos < Text.size()) {
    char32_t c = NextCodePoint(Text, pos);
    // U+1F600: 0xF600 splits into 0xD800 | 0x3D = 0xD83D and 0xDC00 | 0x200 = 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      PutUnit(out, static_cast<uint16_t>(0xD800 | (c >> 10)));
      PutUnit(out, static_cast<uint16_t>(0xDC00 | (c & 0x3FF)));
    } else {
      PutUnit(out, static_cast<uint16_t>(c));
    }
  }
  return out;
}

std::string Utf16LEToUtf8(const uint8_t* Data, size_t Size) {
  std::string out;
  out.reserve(Size);
  const size_t units = Size / 2;
  const auto unit = [&](size_t i) { return static_cast<uint16_t>(Data[2 * i] | (Data[2 * i + 1] << 8)); };
  for (size_t i = 0; i < units; ++i) {
    uint16_t u = unit(i);
    // A high surrogate pairs only with a low one that follows it; the bound keeps the read inside
    // Data.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        PutUtf8(out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (low - 0xDC00)));
        ++i;
        continue;
      }
    }
    // A lone surrogate becomes U+FFFD, and a low unit that follows an unpaired high one is judged
    // on its own in the next pass.
    PutUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  if (Size % 2 != 0) PutUtf8(out, kReplacement);
  return out;
}
