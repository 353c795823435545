/*
 * Reads count keys with a cap and reads or writes GUID keys as text, on top of TIniFile.
 */
#include "config/ini_values.h"

int32_t ReadCount(const TIniFile& Ini, const std::string& Section, const std::string& Ident, int32_t Limit,
                  const TShowMessage& OnMessage) {
  // A missing or unparsable key reads as 0 through ReadInteger's default.
  const int32_t n = Ini.ReadInteger(Section, Ident, 0);
  if (n < 0) return 0;
  if (n > Limit) {
    if (OnMessage)
      OnMessage("Der Wert " + Ident + "=" + std::to_string(n) + " im Abschnitt [" + Section +
                "] ist zu groß; es werden nur die ersten " + std::to_string(Limit) + " Einträge gelesen.");
    return Limit;
  }
  return n;
}

TGUID ReadGUID(const TIniFile& Ini, const std::string& Section, const std::string& Ident) {
  // A missing key falls back to the text of GUID_NULL, so it goes through the same conversion as a
  // stored value.
  return StringToGUID(Ini.ReadString(Section, Ident, GUIDToString(GUID_NULL)));
}

void WriteGUID(TIniFile& Ini, const std::string& Section, const std::string& Ident, const TGUID& Value) {
  Ini.WriteString(Section, Ident, GUIDToString(Value));
}
