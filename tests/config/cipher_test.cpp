/*
 * Tests the stored password cipher, whose value is Base64 over a 16-byte seed, the cipher text of
 * the UTF-16LE password and a 16-byte code. The tests check sizes, round trips and a fresh seed
 * for each save, and check the chaining against OpenSSL's AES-256 modes. They also compare with
 * fixed reference values and require that changed values, other pass phrases and malformed input
 * give a mismatch with empty text. Decipher bundles DecipherPassword's text and mismatch flag into
 * one result.
 */
#include "config/base64.h"
#include "config/keyderivation.h"
#include "config/password_cipher.h"
#include "config/u_cipher.h"
#include "util/utf16.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The alphabet in sextet order, so find() gives a character's value and indexing maps a value
// back.
const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Plain hex, no prefix; comparing hex strings makes byte differences readable in failures.
std::string Hex(const std::vector<uint8_t>& Data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : Data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// UTF-16LE bytes of the phrase, the form EncipherPasswordBytes and DerivePasswordKey take.
std::vector<uint8_t> Phrase16(const std::string& Phrase = kDefaultPassPhrase) { return Utf8ToUtf16LE(Phrase); }

struct TDeciphered {
  std::string Text;
  bool Mismatch;
};

TDeciphered Decipher(const std::string& Stored, const std::string& Phrase = kDefaultPassPhrase) {
  // Text starts as "unset", so each test proves DecipherPassword overwrote it, with "" too;
  // Mismatch starts false, so only a flag that was set counts.
  TDeciphered d{"unset", false};
  d.Text = DecipherPassword(Stored, Phrase, d.Mismatch);
  return d;
}

// Length of the stored value and round trip, around the block size of 16 bytes (8 UTF-16 code units).
TEST(PasswordCipher, RoundTripsEveryLength) {
  for (size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 40u, 300u}) {
    std::string plain;
    // Printable ASCII from '!' on, one UTF-16 unit per character, so length counts code units.
    for (size_t i = 0; i < length; ++i) plain += static_cast<char>('!' + (i * 7) % 90);
    const std::string stored = EncipherPassword(plain, kDefaultPassPhrase);
    // For length 17: 32 + 34 = 66 bytes, 22 groups, 88 characters.
    EXPECT_EQ(stored.size(), 4 * ((32 + 2 * length + 2) / 3)) << length;
    EXPECT_EQ(stored.find_first_not_of(kAlphabet + "="), std::string::npos) << stored;
    TDeciphered d = Decipher(stored);
    EXPECT_FALSE(d.Mismatch) << length;
    EXPECT_EQ(d.Text, plain) << length;
  }
  // An empty password still stores seed and code, 32 bytes, which Base64 pads to 44 characters.
  EXPECT_EQ(EncipherPassword("", kDefaultPassPhrase).size(), 44u);
}

TEST(PasswordCipher, NonAsciiPasswordsRoundTrip) {
  const struct {
    const char* Name;
    std::string Plain;
    // Expected UTF-16 code units; a character outside the BMP counts two.
    size_t Units;
  } cases[] = {
      {"umlauts", "\xC3\x84pfel \xC3\xB6\xC3\xBC\xC3\x9F", 9},
      {"euro sign", "\xE2\x82\xAC" "100", 4},
      {"outside the BMP", "\xF0\x9F\x98\x80", 2},
      {"mixed, two blocks", "P\xC3\xA4sswort\xF0\x9F\x94\x91 \xE6\x97\xA5\xE6\x9C\xAC", 14},
  };
  for (const auto& c : cases) {
    const std::string stored = EncipherPassword(c.Plain, kDefaultPassPhrase);
    EXPECT_EQ(stored.size(), 4 * ((32 + 2 * c.Units + 2) / 3)) << c.Name;
    TDeciphered d = Decipher(stored);
    EXPECT_FALSE(d.Mismatch) << c.Name;
    EXPECT_EQ(d.Text, c.Plain) << c.Name;
  }
}

TEST(PasswordCipher, EverySaveDrawsANewSeed) {
  std::set<std::string> values, seeds;
  for (int i = 0; i < 20; ++i) {
    const std::string stored = EncipherPassword("Geheim123", kDefaultPassPhrase);
    values.insert(stored);
    // Four characters carry three bytes, so 20 characters hold seed bytes alone; the 16th seed
    // byte shares character 21 with cipher text.
    seeds.insert(stored.substr(0, 20));  // 15 bytes of the seed
    TDeciphered d = Decipher(stored);
    EXPECT_FALSE(d.Mismatch);
    EXPECT_EQ(d.Text, "Geheim123");
  }
  // Twenty distinct seeds in twenty saves; a repeated seed would show here.
  EXPECT_EQ(values.size(), 20u);
  EXPECT_EQ(seeds.size(), 20u);
}

// The chaining checked against OpenSSL's own modes: full blocks in CBC from the encipherment of sixteen
// 0xFF bytes, the rest in CFB-8 continuing from the last cipher block, the code the encipherment of the
// last 16 bytes of the initial vector and the cipher text.
TEST(PasswordCipher, ChainsFullBlocksAndFeedsBackTheRestByteWise) {
  const uint8_t seed[kPasswordSeedSize] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const std::vector<uint8_t> phrase = Phrase16();
  uint8_t key[kPasswordKeySize];
  DerivePasswordKey(phrase.data(), phrase.size(), seed, sizeof(seed), key, sizeof(key));

  // One OpenSSL encryption with padding off, so output length equals input length and ECB and CBC
  // need whole blocks; ECB ignores Iv, which may then be null.
  const auto run = [&](const EVP_CIPHER* Mode, const uint8_t* Iv, const std::vector<uint8_t>& In) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(In.size() + 16);
    int len = 0, tail = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, Mode, nullptr, key, Iv), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, In.data(), static_cast<int>(In.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(len + tail);
    return out;
  };
  // Initial vector: sixteen 0xFF bytes enciphered once with the derived key.
  const std::vector<uint8_t> iv = run(EVP_aes_256_ecb(), nullptr, std::vector<uint8_t>(16, 0xFF));

  const struct {
    size_t Bytes;
    size_t FeedbackBytes;
  } cases[] = {{0, 0}, {2, 2}, {14, 14}, {16, 0}, {18, 2}, {32, 0}, {46, 14}};
  for (const auto& c : cases) {
    std::vector<uint8_t> plain(c.Bytes);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 29 + 3);
    const size_t full = c.Bytes - c.FeedbackBytes;
    std::vector<uint8_t> expected =
        run(EVP_aes_256_cbc(), iv.data(), std::vector<uint8_t>(plain.begin(), plain.begin() + full));
    // chain holds the IV followed by every cipher byte so far, so its last 16 bytes are the
    // register the next step starts from.
    std::vector<uint8_t> chain = iv;
    chain.insert(chain.end(), expected.begin(), expected.end());
    // CFB-8 starts from the last cipher block, or from the IV itself when there is no full block
    // (cases 2 and 14).
    std::vector<uint8_t> tail = run(EVP_aes_256_cfb8(), chain.data() + chain.size() - 16,
                                    std::vector<uint8_t>(plain.begin() + full, plain.end()));
    expected.insert(expected.end(), tail.begin(), tail.end());
    chain.insert(chain.end(), tail.begin(), tail.end());
    // With no plain text at all, the code is the encipherment of the IV alone.
    std::vector<uint8_t> code = run(EVP_aes_256_ecb(), nullptr, std::vector<uint8_t>(chain.end() - 16, chain.end()));

    const std::vector<uint8_t> stored = EncipherPasswordBytes(plain, phrase, seed);
    // 16 seed bytes, cipher text as long as the plain text, 16 code bytes.
    ASSERT_EQ(stored.size(), 32 + c.Bytes);
    EXPECT_EQ(Hex({stored.begin(), stored.begin() + 16}), Hex({seed, seed + 16}));
    EXPECT_EQ(Hex({stored.begin() + 16, stored.end() - 16}), Hex(expected)) << c.Bytes << " bytes";
    EXPECT_EQ(Hex({stored.end() - 16, stored.end()}), Hex(code)) << c.Bytes << " bytes";
    bool mismatch = true;
    EXPECT_EQ(Hex(DecipherPasswordBytes(stored, phrase, mismatch)), Hex(plain));
    EXPECT_FALSE(mismatch);
  }
}

// Values computed by tests/config/cipher_reference.py, which implements the scheme on its own.
TEST(PasswordCipher, MatchesTheReferenceValues) {
  const struct {
    uint8_t SeedByte;  // seed: 16 bytes from SeedByte on (counting up), or all equal when Same
    bool Same;
    std::string Plain;
    // Any change to the key derivation, the chaining or the encoding alters these strings.
    const char* Stored;
  } cases[] = {
      {0x00, false, "Geheim", "AAECAwQFBgcICQoLDA0OD4DaXD9UtiOKZOJA3PkMakvlSH9mK5eaaK7lvQA="},
      {0xFF, true, "", "/////////////////////8M++MWlBMOrWA8b4ask4wo="},
      {0xA5, true, "P\xC3\xA4sswörter f\xC3\xBCr \xC3\x84pfel \xF0\x9F\x98\x80!",
       "paWlpaWlpaWlpaWlpaWlpevCOCJCIlOeTbJVeMeb6Jz/cHmPavar/llUvza+cPuS6VpDdmApMJsgNtTVL6BR4+utlAO/OlsJfT53QWXT"
       "oNc="},
  };
  for (const auto& c : cases) {
    uint8_t seed[kPasswordSeedSize];
    for (size_t i = 0; i < sizeof(seed); ++i) seed[i] = static_cast<uint8_t>(c.Same ? c.SeedByte : c.SeedByte + i);
    EXPECT_EQ(Base64Encode(EncipherPasswordBytes(Utf8ToUtf16LE(c.Plain), Phrase16(), seed)), c.Stored);
    TDeciphered d = Decipher(c.Stored);
    EXPECT_FALSE(d.Mismatch) << c.Stored;
    EXPECT_EQ(d.Text, c.Plain);
  }

  const std::vector<uint8_t> phrase = Phrase16();
  const std::vector<uint8_t> seed(16, 0xA5);
  std::vector<uint8_t> key(kPasswordKeySize);
  DerivePasswordKey(phrase.data(), phrase.size(), seed.data(), seed.size(), key.data(), key.size());
  // Key from the default phrase and sixteen 0xA5 bytes, as the reference computed it.
  EXPECT_EQ(Hex(key), "66cd8f4fbbead6e35e694bd4f36361c09cde5e56c14e3cca9f04a8ac5f08ceab");
}

// The code covers the seed (it makes the key and the initial vector) and the final feedback register,
// which holds the last 16 bytes of cipher text. Every change there must be told.
TEST(PasswordCipher, ChangedValueIsToldWhereverTheCodeReaches) {
  // Cipher text from none through exactly one block to beyond two blocks.
  for (const char* plain : {"", "abc", "Passwort", "Passwort9", "ein langes Passwort"}) {
    const std::string stored = EncipherPassword(plain, kDefaultPassPhrase);
    const std::vector<uint8_t> original = Base64Decode(stored);
    const size_t n = original.size();
    int told = 0;
    for (size_t pos = 0; pos < stored.size(); ++pos) {
      if (stored[pos] == '=') continue;
      // Step 1 changes a character's low bit, step 32 its top bit.
      for (size_t step : {1u, 32u}) {
        std::string changed = stored;
        changed[pos] = kAlphabet[(kAlphabet.find(stored[pos]) + step) % 64];
        const std::vector<uint8_t> bytes = Base64Decode(changed);
        // One changed character never changes the decoded length; the '=' fill stays in place.
        ASSERT_EQ(bytes.size(), n);
        bool reached = false, differs = false;
        for (size_t i = 0; i < n; ++i) {
          if (bytes[i] == original[i]) continue;
          differs = true;
          // seed, the last 16 bytes of cipher text, the code
          if (i < 16 || i + 32 >= n) reached = true;
        }
        if (!differs) continue;  // only spare bits of the last character changed
        TDeciphered d = Decipher(changed);
        if (reached) {
          EXPECT_TRUE(d.Mismatch) << '"' << plain << "\": character " << pos;
          EXPECT_EQ(d.Text, "") << '"' << plain << "\": character " << pos;
          ++told;
        } else {
          // Earlier cipher text lies outside the code, but a change there still must not give back
          // the original password.
          EXPECT_TRUE(d.Mismatch || d.Text != plain) << '"' << plain << "\": character " << pos;
        }
      }
    }
    // Every value has at least 43 characters over seed and code, each tried twice, so the bound
    // leaves room for changes that hit only spare bits.
    EXPECT_GT(told, 40) << plain;
  }
}

TEST(PasswordCipher, WhitespaceInsideTheValueIsIgnored) {
  const std::string stored = EncipherPassword("Geheim!", kDefaultPassPhrase);
  for (const char* gap : {" ", "\r\n", "\n", "\t", "  \r\n  "}) {
    // Start, inside the first group, inside the seed, before the last character and after the end.
    for (size_t pos : {size_t{0}, size_t{1}, size_t{17}, stored.size() - 1, stored.size()}) {
      std::string spaced = stored;
      spaced.insert(pos, gap);
      TDeciphered d = Decipher(spaced);
      EXPECT_FALSE(d.Mismatch) << pos;
      EXPECT_EQ(d.Text, "Geheim!") << pos;
    }
  }
  std::string broken;
  // Breaks the value into lines of ten characters, each ended by CRLF.
  for (size_t i = 0; i < stored.size(); i += 10) broken += stored.substr(i, 10) + "\r\n";
  EXPECT_EQ(Decipher(broken).Text, "Geheim!");
}

// Fewer than 32 bytes, bytes whose code does not fit, fill or foreign characters that shorten or
// empty the data, and a password in plain text must all give a mismatch and empty text, never a
// partial result.
TEST(PasswordCipher, UnusableValuesGiveAMismatchAndNoText) {
  const std::string valid = EncipherPassword("Geheim!", kDefaultPassPhrase);
  const struct {
    const char* Name;
    std::string Stored;
  } cases[] = {
      {"empty", ""},
      {"one group", "AAAA"},
      {"31 bytes", Base64Encode(std::vector<uint8_t>(31, 0x41))},
      {"32 zero bytes", Base64Encode(std::vector<uint8_t>(32, 0))},
      {"only fill", "===="},
      {"only foreign characters", "!!! ??? ***"},
      {"cut short by a fill", valid.substr(0, 20) + "=" + valid.substr(20)},
      {"truncated", valid.substr(0, valid.size() - 4)},
      {"plain text password", "Geheim!"},
  };
  for (const auto& c : cases) {
    TDeciphered d = Decipher(c.Stored);
    EXPECT_TRUE(d.Mismatch) << c.Name;
    EXPECT_EQ(d.Text, "") << c.Name;
  }
}

TEST(PasswordCipher, AnotherPassPhraseGivesAMismatch) {
  for (const char* plain : {"", "Geheim!", "ein ziemlich langes Passwort"}) {
    const std::string stored = EncipherPassword(plain, kDefaultPassPhrase);
    // Near variants of one phrase and unrelated ones, the empty phrase included.
    for (const char* phrase : {"qZVKmir", "QZVKmi", "QZVKmir ", "", "\xC3\x84pfel"}) {
      TDeciphered d = Decipher(stored, phrase);
      EXPECT_TRUE(d.Mismatch) << phrase;
      EXPECT_EQ(d.Text, "") << phrase;
    }
    const std::string other = EncipherPassword(plain, "\xC3\x84pfel");
    EXPECT_EQ(Decipher(other, "\xC3\x84pfel").Text, plain);
    EXPECT_TRUE(Decipher(other).Mismatch);
  }
}

// Only an even number of cipher bytes comes from a password; half a code unit at the end is dropped.
TEST(PasswordCipher, OddCipherTextDropsTheHalfCodeUnit) {
  // Only the first seed byte is 1, the rest zero.
  const uint8_t seed[kPasswordSeedSize] = {1};
  // Two full UTF-16LE units, 'O' and 'K', plus a stray 'x' byte, enciphered through
  // EncipherPasswordBytes directly.
  const std::vector<uint8_t> plain = {'O', 0, 'K', 0, 'x'};
  TDeciphered d = Decipher(Base64Encode(EncipherPasswordBytes(plain, Phrase16(), seed)));
  EXPECT_FALSE(d.Mismatch);
  EXPECT_EQ(d.Text, "OK");
}

}  // namespace
