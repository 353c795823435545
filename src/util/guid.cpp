/*
 * Converts 128-bit identifiers to and from their braced upper-case text, and makes random ones.
 * Parsing checks the length, braces and dash positions first, then reads each field's hex digits
 * at fixed offsets into a local value, so the caller's GUID changes only when the whole text is
 * valid.
 */
#include "util/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

bool IsNullGUID(const TGUID& Guid) { return Guid == GUID_NULL; }

std::string GUIDToString(const TGUID& Guid) {
  // Holds 38 characters plus the terminating NUL that snprintf writes.
  char buf[39];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(Guid.Data1), static_cast<unsigned>(Guid.Data2),
                static_cast<unsigned>(Guid.Data3), Guid.Data4[0], Guid.Data4[1], Guid.Data4[2],
                Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return std::string(buf, 38);
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads Digits hexadecimal digits at Pos; false when any of them is not one.
bool ReadHex(const std::string& Text, size_t Pos, int Digits, uint32_t& Value) {
  uint32_t v = 0;
  for (int i = 0; i < Digits; ++i) {
    const int d = HexValue(Text[Pos + i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  Value = v;
  return true;
}

}  // namespace

bool TryStringToGUID(const std::string& Text, TGUID& Guid) {
  if (Text.size() != 38 || Text[0] != '{' || Text[37] != '}' || Text[9] != '-' || Text[14] != '-' ||
      Text[19] != '-' || Text[24] != '-')
    return false;
  TGUID g;
  uint32_t v;
  if (!ReadHex(Text, 1, 8, v)) return false;
  g.Data1 = v;
  if (!ReadHex(Text, 10, 4, v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(Text, 15, 4, v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  // The last dash sits at 24, between the first two bytes and the other six: in
  // {00112233-4455-6677-8899-AABBCCDDEEFF}, byte 0 of Data4 is 0x88 at 20 and byte 2 is 0xAA at
  // 25.
  static constexpr size_t kData4Pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(Text, kData4Pos[i], 2, v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  Guid = g;
  return true;
}

TGUID StringToGUID(const std::string& Text) {
  TGUID g;
  if (!TryStringToGUID(Text, g)) throw EConvertError("'" + Text + "' kein gültiger Wert für GUID");
  return g;
}

TGUID NewGUID() {
  uint8_t b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so it is called
  // until all 16 bytes are filled.
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  TGUID g;
  // Bytes are taken big-endian, so the version nibble set in b[6] shows as the first digit of the
  // third group in the text form.
  g.Data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  g.Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g.Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  std::memcpy(g.Data4, b + 8, 8);
  return g;
}
