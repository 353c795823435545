#pragma once
// Letter case of UTF-8 text by Unicode's simple case mappings, so that "MÜLLER" and "müller" (or Greek
// and Cyrillic names) compare equal, not only ASCII. Bytes that are not valid UTF-8 pass through
// unchanged.

#include <string>
#include <string_view>

std::string Utf8ToLower(std::string_view Text);
std::string Utf8ToUpper(std::string_view Text);

// Equal after lower-casing both.
bool Utf8SameText(std::string_view A, std::string_view B);

// True when Text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view Text);

// Decodes one code point at Pos; returns its length in bytes (1 to 4), or 0 when the bytes there are
// not a valid UTF-8 sequence (Pos must be inside Text).
size_t DecodeUtf8(std::string_view Text, size_t Pos, char32_t& CodePoint);
// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values above U+10FFFF).
void AppendUtf8(std::string& Out, char32_t CodePoint);
