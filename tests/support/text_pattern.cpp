/*
 * Thin wrappers around std::regex with ECMAScript syntax. Each call compiles Pattern anew, and an
 * invalid pattern throws std::regex_error.
 */
#include "support/text_pattern.h"

#include <regex>

bool TextMatches(const std::string& Text, const std::string& Pattern) {
  return std::regex_match(Text, std::regex(Pattern));
}

bool TextContains(const std::string& Text, const std::string& Pattern) {
  return std::regex_search(Text, std::regex(Pattern));
}

std::string TextReplaced(const std::string& Text, const std::string& Pattern, const std::string& With) {
  return std::regex_replace(Text, std::regex(Pattern), With);
}
