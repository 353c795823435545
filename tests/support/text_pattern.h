#pragma once
// Regular expressions (ECMAScript, as std::regex has them) for the tests' checks of texts. <regex> makes
// a file slow to compile; it is compiled here once instead of in every test file that matches a text.

#include <string>

// Whether Pattern matches the whole of Text.
bool TextMatches(const std::string& Text, const std::string& Pattern);
// Whether Pattern matches a part of Text.
bool TextContains(const std::string& Text, const std::string& Pattern);
// Text with every match of Pattern replaced by With.
std::string TextReplaced(const std::string& Text, const std::string& Pattern, const std::string& With);
