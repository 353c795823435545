#pragma once
// Text helpers of the shadow copy units: printf-style formatting and the case-insensitive comparisons
// that names of writers, components and volumes are matched with.

#include <string>
#include <vector>

// printf-style formatting into a string.
std::string VssFormat(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));
// Case-insensitive equality (Unicode letter case).
bool VssSameText(const std::string& A, const std::string& B);
// The length of a text in UTF-16 code units, the unit names are measured in when one is compared as
// shorter than another (a byte that is not UTF-8 counts as one).
size_t VssTextLength(const std::string& Text);
// Whether Text begins with Prefix, ignoring letter case.
bool VssStartsText(const std::string& Prefix, const std::string& Text);
// Whether List holds Value, ignoring letter case.
bool VssListHolds(const std::vector<std::string>& List, const std::string& Value);
// Adds Value to a list kept sorted without regard to letter case, unless it holds it already.
void VssAddSortedUnique(std::vector<std::string>& List, const std::string& Value);
