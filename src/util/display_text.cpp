/*
 * Escapes text for display or for JSON by walking it one UTF-8 sequence at a time, passing through
 * each sequence that is neither a control character nor malformed.
 */
#include "util/display_text.h"

#include <cstdio>

#include "util/textcase.h"

namespace {
std::string Hex(const char* Picture, unsigned Value) {
  char text[16];
  std::snprintf(text, sizeof text, Picture, Value);
  return text;
}
}  // namespace

std::string ShownText(std::string_view Text) {
  std::string out;
  for (size_t i = 0; i < Text.size();) {
    char32_t point = 0;
    const size_t length = DecodeUtf8(Text, i, point);
    // A length of 0 marks a byte that starts no valid sequence; only that byte is escaped, and the
    // walk resumes at the next one.
    if (length == 0) {
      out += Hex("\\x%02x", static_cast<unsigned char>(Text[i]));
      ++i;
      continue;
    }
    if (point < 0x20 || point == 0x7f) out += Hex("\\x%02x", static_cast<unsigned>(point));
    else if (point >= 0x80 && point <= 0x9f) out += Hex("\\u%04x", static_cast<unsigned>(point));
    else out.append(Text.substr(i, length));
    i += length;
  }
  return out;
}

std::string JsonQuoted(std::string_view Text) {
  std::string out = "\"";
  for (size_t i = 0; i < Text.size();) {
    char32_t point = 0;
    const size_t length = DecodeUtf8(Text, i, point);
    if (length == 0) {
      // The doubled backslash makes the JSON text hold an escaped backslash, so a parser yields
      // the four characters \xNN and not an invalid escape.
      out += Hex("\\\\x%02x", static_cast<unsigned char>(Text[i]));
      ++i;
      continue;
    }
    if (point == '"' || point == '\\') out += std::string("\\") + static_cast<char>(point);
    else if (point == '\n') out += "\\n";
    else if (point == '\r') out += "\\r";
    else if (point == '\t') out += "\\t";
    else if (point < 0x20 || point == 0x7f || (point >= 0x80 && point <= 0x9f))
      out += Hex("\\u%04x", static_cast<unsigned>(point));
    else out.append(Text.substr(i, length));
    i += length;
  }
  return out + "\"";
}
