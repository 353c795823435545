/*
 * Encodes and decodes standard Base64. Encoding turns each whole three-byte group into four
 * characters and pads a last group of one or two bytes with "=", so its output length is always a
 * multiple of four. Decoding collects six bits per alphabet character and emits a byte whenever
 * eight are waiting.
 */
#include "config/base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Position of C in kAlphabet, or -1 for any other character, which the decoder then skips.
int SextetOf(unsigned char C) {
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a' + 26;
  if (C >= '0' && C <= '9') return C - '0' + 52;
  if (C == '+') return 62;
  if (C == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(const uint8_t* Data, size_t Size) {
  std::string out;
  // Example: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, one full group and one padded group.
  out.reserve((Size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= Size; i += 3) {
    uint32_t v = (uint32_t{Data[i]} << 16) | (uint32_t{Data[i + 1]} << 8) | Data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (Size - i == 1) {
    uint32_t v = uint32_t{Data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (Size - i == 2) {
    uint32_t v = (uint32_t{Data[i]} << 16) | (uint32_t{Data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::vector<uint8_t> Base64Decode(const std::string& Text) {
  std::vector<uint8_t> out;
  out.reserve(Text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;  // bits waiting in `bits`
  for (unsigned char c : Text) {
    if (c == '=') break;
    int s = SextetOf(c);
    if (s < 0) continue;
    // At most 13 bits are pending at once, so the 24-bit mask only stops the value growing and
    // never loses a needed bit.
    bits = ((bits << 6) | static_cast<uint32_t>(s)) & 0xFFFFFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      // The cast keeps the low eight bits. Example: "TWE" is 19, 22, 4: after "TW" the 12 bits
      // give 77 ("M") with 4 left, after "E" the 10 bits give 97 ("a") with 2 left, which are
      // dropped.
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}
