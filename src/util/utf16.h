#pragma once
// UTF-8 <-> UTF-16 little-endian. Malformed input never fails: each bad sequence (stray or truncated
// UTF-8 bytes, overlong forms, surrogates encoded in UTF-8, lone UTF-16 surrogates, an odd trailing byte)
// becomes U+FFFD.

#include <cstdint>
#include <string>
#include <vector>

// UTF-8 text as UTF-16LE bytes (two bytes per code unit, low byte first).
std::vector<uint8_t> Utf8ToUtf16LE(const std::string& Text);
// UTF-16LE bytes as UTF-8 text.
std::string Utf16LEToUtf8(const uint8_t* Data, size_t Size);
inline std::string Utf16LEToUtf8(const std::vector<uint8_t>& Data) { return Utf16LEToUtf8(Data.data(), Data.size()); }
