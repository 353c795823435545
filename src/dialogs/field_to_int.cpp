/*
 * Converts a number field's text by way of its UTF-8 bytes and std::from_chars.
 */
#include "dialogs/field_to_int.h"

#include <charconv>
#include <stdexcept>
#include <string>

int FieldToInt(const QString& Text) {
  const std::string Utf8 = Text.toStdString();
  const char* First = Utf8.data();
  const char* Last = First + Utf8.size();
  if (First != Last && *First == '+') ++First;
  int Value = 0;
  const auto [End, Error] = std::from_chars(First, Last, Value);
  // Empty text, a lone "+", a value outside int or any trailing character, a space included, all
  // throw.
  if (First == Last || Error != std::errc() || End != Last)
    throw std::runtime_error("'" + Utf8 + "' ist kein gültiger Integerwert");
  return Value;
}
