#include "config/u_cipher.h"

#include "config/base64.h"
#include "config/password_cipher.h"
#include "util/utf16.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

const char* const kDefaultPassPhrase = "QZVKmir";

namespace {

// Plain text bytes are wiped when they go out of scope.
struct TWipedBytes {
  std::vector<uint8_t> Bytes;
  ~TWipedBytes() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }
};

}  // namespace

std::string EncipherPassword(const std::string& PlainText, const std::string& PassPhrase) {
  uint8_t seed[kPasswordSeedSize];
  if (RAND_bytes(seed, sizeof(seed)) != 1) throw std::runtime_error("no random seed for the password cipher");
  TWipedBytes plain{Utf8ToUtf16LE(PlainText)};
  TWipedBytes phrase{Utf8ToUtf16LE(PassPhrase)};
  return Base64Encode(EncipherPasswordBytes(plain.Bytes, phrase.Bytes, seed));
}

std::string DecipherPassword(const std::string& StoredValue, const std::string& PassPhrase, bool& codeMismatch) {
  TWipedBytes phrase{Utf8ToUtf16LE(PassPhrase)};
  TWipedBytes plain{DecipherPasswordBytes(Base64Decode(StoredValue), phrase.Bytes, codeMismatch)};
  // An odd last byte is half a code unit and is dropped.
  return Utf16LEToUtf8(plain.Bytes.data(), plain.Bytes.size() & ~size_t{1});
}
