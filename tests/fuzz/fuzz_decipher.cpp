// Arbitrary bytes as a stored password value (Base64 decoding, key derivation, deciphering, the code
// comparison) and through the UTF-8/UTF-16 conversions, with their invariants checked.

#include "config/base64.h"
#include "config/password_cipher.h"
#include "config/u_cipher.h"
#include "util/utf16.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {
void Check(bool Condition) {
  if (!Condition) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);

  const std::vector<uint8_t> decoded = Base64Decode(text);
  Check(decoded.size() <= Size * 3 / 4 + 1);
  Check(Base64Decode(Base64Encode(decoded)) == decoded);

  bool mismatch = false;
  const std::string plain = DecipherPassword(text, kDefaultPassPhrase, mismatch);
  Check(!mismatch || plain.empty());
  Check(decoded.size() >= 32 || mismatch);

  // Straight to the cipher, without the Base64 filter in between.
  const std::vector<uint8_t> raw(Data, Data + Size);
  const std::vector<uint8_t> rawPlain = DecipherPasswordBytes(raw, Utf8ToUtf16LE(kDefaultPassPhrase), mismatch);
  Check(mismatch ? rawPlain.empty() : rawPlain.size() == Size - 32);

  // Conversions: after one pass every text is well-formed and converts back unchanged.
  const std::vector<uint8_t> utf16 = Utf8ToUtf16LE(text);
  Check(Utf8ToUtf16LE(Utf16LEToUtf8(utf16)) == utf16);
  const std::string utf8 = Utf16LEToUtf8(Data, Size);
  Check(Utf16LEToUtf8(Utf8ToUtf16LE(utf8)) == utf8);
  return 0;
}
