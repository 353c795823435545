#include "report/mail_encoding.h"

#include <vector>

#include "config/base64.h"

namespace {

bool IsPlainAscii(const std::string& Text) {
  for (unsigned char C : Text)
    if (C < 0x20 || C > 0x7E) return false;
  return true;
}

std::string WithoutLineBreaks(const std::string& Text) {
  std::string Out = Text;
  for (char& C : Out)
    if (C == '\r' || C == '\n') C = ' ';
  return Out;
}

// Length of the UTF-8 sequence starting at Lead (1 for stray continuation or invalid bytes).
size_t SequenceLength(unsigned char Lead) {
  if (Lead >= 0xF0 && Lead <= 0xF4) return 4;
  if (Lead >= 0xE0) return Lead <= 0xEF ? 3 : 1;
  if (Lead >= 0xC2 && Lead <= 0xDF) return 2;
  return 1;
}

std::string EncodedWords(const std::string& Text) {
  // "=?UTF-8?B?" + "?=" take 12 of the 75 characters: 63 left, 45 bytes of UTF-8 in Base64 fit in 60.
  const size_t MaxBytes = 45;
  std::string Out;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Start;
    while (End < Text.size()) {
      size_t Len = SequenceLength(static_cast<unsigned char>(Text[End]));
      if (End + Len > Text.size()) Len = Text.size() - End;
      if (End + Len - Start > MaxBytes) break;
      End += Len;
    }
    if (End == Start) End = Start + 1;  // cannot happen with MaxBytes >= 4, but never loop forever
    if (!Out.empty()) Out += "\r\n ";
    Out += "=?UTF-8?B?" + TextToBase64(Text.substr(Start, End - Start)) + "?=";
    Start = End;
  }
  return Out;
}

}  // namespace

std::string TextToBase64(const std::string& Data) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(Data.data()), Data.size());
}

std::string Base64ToText(const std::string& Text) {
  const std::vector<uint8_t> Bytes = Base64Decode(Text);
  return std::string(Bytes.begin(), Bytes.end());
}

std::string Base64Body(const std::string& Data) {
  const std::string Encoded = TextToBase64(Data);
  std::string Out;
  Out.reserve(Encoded.size() + Encoded.size() / 38 + 2);
  for (size_t i = 0; i < Encoded.size(); i += 76) {
    Out += Encoded.substr(i, 76);
    Out += "\r\n";
  }
  return Out;
}

// Longer plain texts go as encoded words too, which fold, so no header line passes the limit of 998.
constexpr size_t MaxPlainHeaderText = 900;

std::string EncodeHeaderText(const std::string& Text) {
  const std::string Clean = WithoutLineBreaks(Text);
  if (IsPlainAscii(Clean) && Clean.size() <= MaxPlainHeaderText) return Clean;
  return EncodedWords(Clean);
}

std::string EncodeDisplayName(const std::string& Name) {
  const std::string Clean = WithoutLineBreaks(Name);
  if (!IsPlainAscii(Clean) || Clean.size() > MaxPlainHeaderText) return EncodedWords(Clean);
  std::string Out = "\"";
  for (char C : Clean) {
    if (C == '"' || C == '\\') Out += '\\';
    Out += C;
  }
  return Out + "\"";
}

std::string SingleLine(const std::string& Text) {
  std::string Out;
  for (char C : Text)
    if (C != '\r' && C != '\n') Out += C;
  return Out;
}
