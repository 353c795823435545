// Cross-check with tests/config/cipher_reference.py, a separate implementation of the stored password
// cipher in Python (its own Whirlpool-0 and key derivation, AES modes from python3-cryptography).

#include "config/base64.h"
#include "config/keyderivation.h"
#include "config/password_cipher.h"
#include "config/u_cipher.h"
#include "config/whirlpool0.h"
#include "util/utf16.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lower-case hex behind a leading 'x', the form the script's commands and answers use; an empty
// value still makes the token "x".
std::string Hex(const uint8_t* Data, size_t Size) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "x";
  for (size_t i = 0; i < Size; ++i) {
    out += digits[Data[i] >> 4];
    out += digits[Data[i] & 15];
  }
  return out;
}
std::string Hex(const std::vector<uint8_t>& Data) { return Hex(Data.data(), Data.size()); }
std::string Hex(const std::string& Text) { return Hex(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()); }

// Runs the reference script over the given command lines and returns its answer lines.
class TReference {
 public:
  // Each instance works in a directory of its own; mkdtemp replaces the six X characters in place.
  TReference() {
    char dir[] = "/tmp/pallaston-cipher-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    FDir = dir;
  }
  // Removes the two files Run may have made, then the directory; rmdir does nothing if anything
  // else is left in it.
  ~TReference() {
    unlink((FDir + "/in").c_str());
    unlink((FDir + "/out").c_str());
    rmdir(FDir.c_str());
  }

  // Writes one command per line to in, runs the script with in as standard input and out as
  // standard output, and reads out back. The count is checked, then the result is padded with
  // empty strings or cut to Commands.size(), so callers may index it by command even after a
  // failure.
  std::vector<std::string> Run(const std::vector<std::string>& Commands) {
    const std::string in = FDir + "/in", out = FDir + "/out";
    {
      std::ofstream f(in);
      for (const auto& c : Commands) f << c << '\n';
    }
    const std::string script = std::string(PALLASTON_SOURCE_DIR) + "/tests/config/cipher_reference.py";
    // Debian's interpreter, which the python3-cryptography package serves.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    pid_t pid = fork();
    // Child: exit code 126 marks a failed open or redirection and 127 a failed exec; the status
    // check below reports both.
    if (pid == 0) {
      int fin = open(in.c_str(), O_RDONLY), fout = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fin < 0 || fout < 0 || dup2(fin, 0) < 0 || dup2(fout, 1) < 0) _exit(126);
      execlp(python, python, script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    EXPECT_GT(pid, 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    // Polls every 20 ms instead of blocking, so a hung script is killed after 300 s and the test
    // fails instead of hanging.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the reference script did not finish within 300 s";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reference script failed, status " << status;
    std::ifstream f(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), Commands.size());
    // A script that died early gives fewer lines; resizing keeps answers[i] valid for every
    // command.
    lines.resize(Commands.size());
    return lines;
  }

 private:
  std::string FDir;
};

// The plain text is enciphered as UTF-16LE, so eight code units fill one 16-byte block.
const std::vector<std::string> kPlainTexts = {
    "",
    "a",
    "Geheim!",
    "Passwort",                                            // one full block
    "Passwort9",                                           // one block and two feedback bytes
    "fifteen chars!!",
    "\xC3\x84pfel, \xC3\x96l und Stra\xC3\x9F" "e",       // umlauts, two blocks and a rest
    "\xF0\x9F\x98\x80 emoji \xF0\x9F\x94\x91",            // outside the BMP
    "ein ziemlich langes Passwort mit 48 Zeichen ....",
};
// The second phrase has a non-ASCII character, so both sides must turn the phrase into the same
// bytes.
const std::vector<std::string> kPassPhrases = {kDefaultPassPhrase, "\xC3\x84nderung 42"};

TEST(CipherReference, ReferenceDeciphersOurValues) {
  std::vector<std::string> commands, expected;
  for (const auto& phrase : kPassPhrases) {
    for (const auto& plain : kPlainTexts) {
      const std::string stored = EncipherPassword(plain, phrase);
      commands.push_back("decipher " + Hex(phrase) + " " + stored);
      expected.push_back("ok " + Hex(plain));
      // The reference, too, must reject a changed seed and another pass phrase.
      std::string changed = stored;
      // The first four Base64 characters carry only seed bytes; swapping 'A' and 'B' changes
      // character 3 whatever it was.
      changed[3] = changed[3] == 'A' ? 'B' : 'A';
      commands.push_back("decipher " + Hex(phrase) + " " + changed);
      expected.push_back("mismatch");
      // A phrase that differs only by one appended character.
      commands.push_back("decipher " + Hex(phrase + "x") + " " + stored);
      expected.push_back("mismatch");
    }
  }
  const std::vector<std::string> answers = TReference().Run(commands);
  for (size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(answers[i], expected[i]) << commands[i];
}

TEST(CipherReference, WeDecipherTheReferencesValues) {
  std::vector<std::string> commands;
  std::vector<std::pair<std::string, std::string>> cases;  // pass phrase, plain text
  int n = 0;
  for (const auto& phrase : kPassPhrases) {
    for (const auto& plain : kPlainTexts) {
      std::vector<uint8_t> seed(kPasswordSeedSize);
      // Fixed seeds that differ from case to case through n, so a failure repeats exactly.
      for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(n * 31 + i * 7);
      ++n;
      commands.push_back("encipher " + Hex(phrase) + " " + Hex(seed) + " " + Hex(plain));
      cases.emplace_back(phrase, plain);
    }
  }
  const std::vector<std::string> answers = TReference().Run(commands);
  for (size_t i = 0; i < cases.size(); ++i) {
    bool mismatch = true;
    // mismatch starts true, so the next check proves that DecipherPassword cleared it.
    EXPECT_EQ(DecipherPassword(answers[i], cases[i].first, mismatch), cases[i].second) << commands[i];
    EXPECT_FALSE(mismatch) << commands[i];
    // 16 seed and 16 code bytes plus two bytes per UTF-16 unit, Base64-padded: "Passwort9" gives
    // 50 bytes, 17 groups, 68 characters.
    EXPECT_EQ(answers[i].size(), 4 * ((32 + Utf8ToUtf16LE(cases[i].second).size() + 2) / 3)) << commands[i];
  }
}

// The hash over every length across the first block boundaries and the padding's turn to a second block,
// and the key derivation over several seeds and pass phrases.
TEST(CipherReference, HashAndKeyDerivationAgree) {
  std::vector<std::string> commands, ours;
  std::vector<uint8_t> message;
  // Each pass hashes the message at its current length and then appends one byte, so every length
  // from 0 to 140 is hashed.
  for (size_t length = 0; length <= 140; ++length) {
    TWhirlpool0 hash;
    hash.Update(message.data(), message.size());
    uint8_t digest[TWhirlpool0::DigestSize];
    hash.Final(digest);
    commands.push_back("whirlpool0 " + Hex(message));
    ours.push_back(Hex(digest, sizeof(digest)));
    message.push_back(static_cast<uint8_t>(length * 13 + 5));
  }
  // An empty phrase and one of 100 characters try both ends of phrase length, each with three
  // seeds of one repeated byte.
  for (const auto& phrase : {std::string(kDefaultPassPhrase), std::string(""), std::string(100, 'p')}) {
    for (uint8_t fill : {0x00, 0x5A, 0xFF}) {
      const std::vector<uint8_t> seed(kPasswordSeedSize, fill), phrase16 = Utf8ToUtf16LE(phrase);
      std::vector<uint8_t> key(kPasswordKeySize);
      DerivePasswordKey(phrase16.data(), phrase16.size(), seed.data(), seed.size(), key.data(), key.size());
      commands.push_back("key " + Hex(phrase) + " " + Hex(seed));
      ours.push_back(Hex(key));
    }
  }
  const std::vector<std::string> answers = TReference().Run(commands);
  // Only the first 60 characters of a command are printed, since the hash inputs make long lines.
  for (size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(answers[i], ours[i]) << commands[i].substr(0, 60);
}

}  // namespace
