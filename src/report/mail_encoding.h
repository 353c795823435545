#pragma once
// Encodings that a mail needs: Base64 for bodies and SASL exchanges, RFC 2047 encoded words for header
// texts that are not plain ASCII.

#include <string>

// Base64 of a text's bytes, and back (leniently, as config/base64.h decodes).
std::string TextToBase64(const std::string& Data);
std::string Base64ToText(const std::string& Text);
// Base64 in lines of at most 76 characters, each ended by CR LF, as a MIME body carries it.
std::string Base64Body(const std::string& Data);

// A header text as it may stand in a header: unchanged when it is printable ASCII, otherwise as UTF-8
// "B" encoded words of at most 75 characters, separated by CR LF and a blank (folding). Line breaks in
// the text become blanks, so a value can never add a header line of its own.
std::string EncodeHeaderText(const std::string& Text);
// The text without its CR and LF characters, for values that go into one header or command line.
std::string SingleLine(const std::string& Text);
// A display name for an address header: a quoted string when it is ASCII, encoded words otherwise.
std::string EncodeDisplayName(const std::string& Name);
