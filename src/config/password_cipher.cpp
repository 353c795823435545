/*
 * Enciphers and deciphers stored password bytes with AES-256. Each public function builds one
 * TPasswordCipher from the pass phrase and seed, runs the whole text through it in one call, then
 * takes the code from the feedback register the text leaves behind. TPasswordCipher derives the
 * key, holds the register and drives TAesBlock, whose OpenSSL ECB contexts turn exactly one block
 * per call. Because the register carries state across blocks, a cipher serves one text, and Code
 * must come after it.
 */
#include "config/password_cipher.h"

#include "config/keyderivation.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

constexpr size_t kBlock = 16;

struct TCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* Ctx) const { EVP_CIPHER_CTX_free(Ctx); }  // wipes the key schedule
};
using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TCipherCtxFree>;

// AES-256 on single blocks; the chaining is done here, above it.
class TAesBlock {
 public:
  // Decrypt may only be used when NeedDecrypt was true; otherwise FDecrypt stays empty.
  TAesBlock(const uint8_t Key[kPasswordKeySize], bool NeedDecrypt) {
    FEncrypt = MakeCtx(Key, true);
    if (NeedDecrypt) FDecrypt = MakeCtx(Key, false);
  }
  void Encrypt(const uint8_t In[kBlock], uint8_t Out[kBlock]) { Run(FEncrypt.get(), In, Out); }
  void Decrypt(const uint8_t In[kBlock], uint8_t Out[kBlock]) { Run(FDecrypt.get(), In, Out); }

 private:
  static TCipherCtx MakeCtx(const uint8_t* Key, bool Encrypt) {
    TCipherCtx ctx(EVP_CIPHER_CTX_new());
    // Padding is off so that each update turns exactly 16 bytes into 16; with padding, decryption
    // would hold back the block.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, Key, nullptr, Encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
      throw std::runtime_error("AES-256 is not available");
    return ctx;
  }
  static void Run(EVP_CIPHER_CTX* Ctx, const uint8_t* In, uint8_t* Out) {
    int len = 0;
    if (EVP_CipherUpdate(Ctx, Out, &len, In, static_cast<int>(kBlock)) != 1 || len != static_cast<int>(kBlock))
      throw std::runtime_error("AES-256 block operation failed");
  }

  TCipherCtx FEncrypt, FDecrypt;
};

// Key, cipher and feedback register of one encipherment or decipherment; wiped when it ends.
class TPasswordCipher {
 public:
  TPasswordCipher(const std::vector<uint8_t>& PassPhrase, const uint8_t* Seed, bool NeedDecrypt) {
    DerivePasswordKey(PassPhrase.data(), PassPhrase.size(), Seed, kPasswordSeedSize, FKey, sizeof(FKey));
    FAes = std::make_unique<TAesBlock>(FKey, NeedDecrypt);
    uint8_t ones[kBlock];
    std::memset(ones, 0xFF, sizeof(ones));
    // The starting register depends only on the key, so both directions begin from the same value.
    FAes->Encrypt(ones, FRegister);
  }
  ~TPasswordCipher() {
    OPENSSL_cleanse(FKey, sizeof(FKey));
    OPENSSL_cleanse(FRegister, sizeof(FRegister));
    OPENSSL_cleanse(FScratch, sizeof(FScratch));
  }
  TPasswordCipher(const TPasswordCipher&) = delete;
  TPasswordCipher& operator=(const TPasswordCipher&) = delete;

  void Encipher(const uint8_t* Plain, uint8_t* Out, size_t Size) {
    // Example: Size 37 gives full 32, so there are two chained blocks and then 5 feedback bytes,
    // which start from the last cipher block left in the register.
    size_t full = Size - Size % kBlock;
    for (size_t o = 0; o < full; o += kBlock) {
      for (size_t k = 0; k < kBlock; ++k) FScratch[k] = Plain[o + k] ^ FRegister[k];
      FAes->Encrypt(FScratch, FRegister);
      std::memcpy(Out + o, FRegister, kBlock);
    }
    for (size_t o = full; o < Size; ++o) Out[o] = FeedbackByte(Plain[o], true);
  }

  void Decipher(const uint8_t* Cipher, uint8_t* Out, size_t Size) {
    size_t full = Size - Size % kBlock;
    for (size_t o = 0; o < full; o += kBlock) {
      FAes->Decrypt(Cipher + o, FScratch);
      for (size_t k = 0; k < kBlock; ++k) Out[o + k] = FScratch[k] ^ FRegister[k];
      // The register takes the cipher block, matching Encipher, where it ends as the block just
      // written.
      std::memcpy(FRegister, Cipher + o, kBlock);
    }
    for (size_t o = full; o < Size; ++o) Out[o] = FeedbackByte(Cipher[o], false);
  }

  void Code(uint8_t Out[kPasswordCodeSize]) { FAes->Encrypt(FRegister, Out); }

 private:
  // One step of 8-bit cipher feedback; the cipher-text byte enters the register.
  uint8_t FeedbackByte(uint8_t In, bool Enciphering) {
    FAes->Encrypt(FRegister, FScratch);
    std::memmove(FRegister, FRegister + 1, kBlock - 1);
    uint8_t out = In ^ FScratch[0];
    // Both directions shift in the cipher-text byte (the output when enciphering, the input when
    // deciphering), which keeps the two registers equal.
    FRegister[kBlock - 1] = Enciphering ? out : In;
    return out;
  }

  uint8_t FKey[kPasswordKeySize];
  uint8_t FRegister[kBlock];
  uint8_t FScratch[kBlock] = {};
  std::unique_ptr<TAesBlock> FAes;
};

}  // namespace

std::vector<uint8_t> EncipherPasswordBytes(const std::vector<uint8_t>& Plain, const std::vector<uint8_t>& PassPhrase,
                                           const uint8_t Seed[kPasswordSeedSize]) {
  std::vector<uint8_t> out(kPasswordSeedSize + Plain.size() + kPasswordCodeSize);
  std::memcpy(out.data(), Seed, kPasswordSeedSize);
  TPasswordCipher cipher(PassPhrase, Seed, false);
  cipher.Encipher(Plain.data(), out.data() + kPasswordSeedSize, Plain.size());
  cipher.Code(out.data() + kPasswordSeedSize + Plain.size());
  return out;
}

std::vector<uint8_t> DecipherPasswordBytes(const std::vector<uint8_t>& Stored, const std::vector<uint8_t>& PassPhrase,
                                           bool& codeMismatch) {
  codeMismatch = true;
  // Input too short for seed and code returns empty, with codeMismatch still true.
  if (Stored.size() < kPasswordSeedSize + kPasswordCodeSize) return {};
  const size_t size = Stored.size() - kPasswordSeedSize - kPasswordCodeSize;
  const uint8_t* cipherText = Stored.data() + kPasswordSeedSize;
  const uint8_t* storedCode = cipherText + size;

  std::vector<uint8_t> plain(size);
  uint8_t code[kPasswordCodeSize];
  {
    // The scope ends the cipher, wiping key and register, before the comparison and return.
    TPasswordCipher cipher(PassPhrase, Stored.data(), true);
    cipher.Decipher(cipherText, plain.data(), size);
    cipher.Code(code);
  }
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  codeMismatch = CRYPTO_memcmp(code, storedCode, kPasswordCodeSize) != 0;
  OPENSSL_cleanse(code, sizeof(code));
  if (codeMismatch) {
    // Text deciphered under a wrong key or from a changed value is noise; it is not handed on.
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
  }
  return plain;
}
