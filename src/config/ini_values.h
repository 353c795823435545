#pragma once
// Values that the settings sections share: list counts and GUIDs.

#include <cstdint>
#include <functional>
#include <string>

#include "config/inifile.h"
#include "util/guid.h"

// Shows a message to the user (the core has no windows; the front end decides how).
using TShowMessage = std::function<void(const std::string&)>;

// Most entries a numbered list loads. A count key beyond it (a damaged or hand-edited file) is cut down
// to it, with a message, instead of filling the memory with empty entries.
inline constexpr int32_t kMaxListCount = 10000;

// Reads a count key (default 0): negative counts read as 0; counts above Limit read as Limit and
// OnMessage (when set) is told.
int32_t ReadCount(const TIniFile& Ini, const std::string& Section, const std::string& Ident, int32_t Limit,
                  const TShowMessage& OnMessage);

// A GUID key, the all-zero GUID when missing. Raises EConvertError for a malformed value.
TGUID ReadGUID(const TIniFile& Ini, const std::string& Section, const std::string& Ident);
void WriteGUID(TIniFile& Ini, const std::string& Section, const std::string& Ident, const TGUID& Value);
