/*
 * Text helpers for the shadow copy units: printf-style formatting into a std::string, UTF-8
 * comparisons that ignore case, a length in UTF-16 code units, and a case-insensitive sorted list
 * without duplicates.
 */
#include "shadowcopy/VssText.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "util/textcase.h"

std::string VssFormat(const char* Fmt, ...) {
  va_list Args;
  va_start(Args, Fmt);
  va_list Copy;
  va_copy(Copy, Args);
  // Measures with a copy, because a va_list is consumed once used; a size of zero or below,
  // meaning empty output or a format error, yields an empty string.
  const int Size = std::vsnprintf(nullptr, 0, Fmt, Copy);
  va_end(Copy);
  std::string Result;
  if (Size > 0) {
    // One extra byte for the terminator that vsnprintf writes, trimmed off afterwards.
    Result.resize(static_cast<size_t>(Size) + 1);
    std::vsnprintf(Result.data(), Result.size(), Fmt, Args);
    Result.resize(static_cast<size_t>(Size));
  }
  va_end(Args);
  return Result;
}

bool VssSameText(const std::string& A, const std::string& B) { return Utf8SameText(A, B); }

// Counts UTF-16 code units: code points from 0x10000 count two, and each byte DecodeUtf8 cannot
// decode counts one, so "a" followed by one such code point gives 3.
size_t VssTextLength(const std::string& Text) {
  size_t Units = 0;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    char32_t CodePoint = 0;
    const size_t Bytes = DecodeUtf8(Text, Pos, CodePoint);
    if (Bytes == 0) {
      ++Units;
      ++Pos;
      continue;
    }
    Units += CodePoint >= 0x10000 ? 2 : 1;
    Pos += Bytes;
  }
  return Units;
}

bool VssStartsText(const std::string& Prefix, const std::string& Text) {
  const std::string P = Utf8ToLower(Prefix);
  const std::string T = Utf8ToLower(Text);
  return T.compare(0, P.size(), P) == 0;
}

bool VssListHolds(const std::vector<std::string>& List, const std::string& Value) {
  return std::any_of(List.begin(), List.end(), [&](const std::string& S) { return Utf8SameText(S, Value); });
}

void VssAddSortedUnique(std::vector<std::string>& List, const std::string& Value) {
  if (VssListHolds(List, Value)) return;
  const std::string Key = Utf8ToLower(Value);
  // Keeps the list ordered by lower-cased text, which holds only if every insertion goes through
  // here.
  auto Pos = std::upper_bound(List.begin(), List.end(), Key,
                              [](const std::string& K, const std::string& S) { return K < Utf8ToLower(S); });
  List.insert(Pos, Value);
}
