#pragma once
// 128-bit identifiers (computers, jobs, snapshots, writers) and their 38-character text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hexadecimal.

#include <cstdint>
#include <stdexcept>
#include <string>

struct TGUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {0, 0, 0, 0, 0, 0, 0, 0};

  friend bool operator==(const TGUID&, const TGUID&) = default;
  friend auto operator<=>(const TGUID&, const TGUID&) = default;
};

// A text that should hold a value of some type but does not (malformed GUID text and the like).
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The all-zero GUID: it stands for "no GUID at all".
inline constexpr TGUID GUID_NULL{};

bool IsNullGUID(const TGUID& Guid);

// "{8-4-4-4-12}" in upper-case hexadecimal, 38 characters.
std::string GUIDToString(const TGUID& Guid);

// Parses the 38-character form; hexadecimal digits of either case are accepted, nothing else (no
// surrounding blanks, no missing braces). Raises EConvertError "'<text>' kein gültiger Wert für GUID".
TGUID StringToGUID(const std::string& Text);
// The same without raising: false (and Guid untouched) when the text is malformed.
bool TryStringToGUID(const std::string& Text, TGUID& Guid);

// A random (version 4, RFC 4122 variant) GUID from the kernel's random source. Raises
// std::system_error when the kernel gives no random bytes.
TGUID NewGUID();
