#pragma once
// Base64 with the standard alphabet, "=" fill at the end and no line breaks. Decoding is lenient the way
// the stored password needs it: characters outside the alphabet (spaces, line breaks, anything else) are
// skipped, and the first "=" ends the data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::string Base64Encode(const uint8_t* Data, size_t Size);
inline std::string Base64Encode(const std::vector<uint8_t>& Data) { return Base64Encode(Data.data(), Data.size()); }

// Bits of a last, incomplete group that do not fill a byte are dropped.
std::vector<uint8_t> Base64Decode(const std::string& Text);
