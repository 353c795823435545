#include "report/mail_encoding.h"

#include <openssl/evp.h>

#include <vector>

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
    Out += "=?UTF-8?B?" + Base64Encode(Text.substr(Start, End - Start)) + "?=";
    Start = End;
  }
  return Out;
}

}  // namespace

std::string Base64Encode(const std::string& Data) {
  if (Data.empty()) return std::string();
  std::vector<unsigned char> Out(4 * ((Data.size() + 2) / 3) + 1);
  const int Len =
      EVP_EncodeBlock(Out.data(), reinterpret_cast<const unsigned char*>(Data.data()), static_cast<int>(Data.size()));
  return std::string(reinterpret_cast<const char*>(Out.data()), static_cast<size_t>(Len));
}

bool Base64Decode(const std::string& Text, std::string& Data) {
  std::string Clean;
  for (char C : Text)
    if (C != ' ' && C != '\t' && C != '\r' && C != '\n') Clean += C;
  Data.clear();
  if (Clean.empty()) return true;
  if (Clean.size() % 4 != 0) return false;
  std::vector<unsigned char> Out(Clean.size() / 4 * 3 + 1);
  const int Len = EVP_DecodeBlock(Out.data(), reinterpret_cast<const unsigned char*>(Clean.data()),
                                  static_cast<int>(Clean.size()));
  if (Len < 0) return false;
  size_t Size = static_cast<size_t>(Len);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (Clean[Clean.size() - 1] == '=') --Size;
  if (Clean[Clean.size() - 2] == '=') --Size;
  Data.assign(reinterpret_cast<const char*>(Out.data()), Size);
  return true;
}

std::string Base64Body(const std::string& Data) {
  const std::string Encoded = Base64Encode(Data);
  std::string Out;
  Out.reserve(Encoded.size() + Encoded.size() / 38 + 2);
  for (size_t i = 0; i < Encoded.size(); i += 76) {
    Out += Encoded.substr(i, 76);
    Out += "\r\n";
  }
  return Out;
}

std::string EncodeHeaderText(const std::string& Text) {
  const std::string Clean = WithoutLineBreaks(Text);
  if (IsPlainAscii(Clean)) return Clean;
  return EncodedWords(Clean);
}

std::string EncodeDisplayName(const std::string& Name) {
  const std::string Clean = WithoutLineBreaks(Name);
  if (!IsPlainAscii(Clean)) return EncodedWords(Clean);
  std::string Out = "\"";
  for (char C : Clean) {
    if (C == '"' || C == '\\') Out += '\\';
    Out += C;
  }
  return Out + "\"";
}
