#pragma once
// The SMTP password as the settings file keeps it: enciphered with a key derived from a pass phrase and a
// fresh random seed, and written as printable Base64 text. The texts are UTF-8 here; inside, the password
// and the pass phrase are taken as UTF-16 little-endian bytes, so that stored values written by the
// Windows program of the same name load unchanged.

#include <string>

// The pass phrase every stored password is enciphered with. It has to stay the same as the Windows
// program's, or the passwords it wrote could no longer be read; it hides the password from a casual
// reader only, the settings file's access rights are what protect it.
extern const char* const kDefaultPassPhrase;

// Enciphers PlainText (UTF-8) and returns the stored value (ASCII, 4*ceil((32 + 2L)/3) characters for a
// password of L UTF-16 code units). Every call draws a new seed, so two calls give different values.
// Throws std::runtime_error when no random seed can be had.
std::string EncipherPassword(const std::string& PlainText, const std::string& PassPhrase);

// Deciphers a stored value and returns the password (UTF-8). codeMismatch is set when the stored value was
// written with another pass phrase, was changed after writing, or is too short to hold a value; the
// password returned is then empty. Never throws for a bad stored value.
std::string DecipherPassword(const std::string& StoredValue, const std::string& PassPhrase, bool& codeMismatch);
