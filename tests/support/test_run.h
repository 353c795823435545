#pragma once
// The mark of one run of the test command (PALLASTON_TEST_RUN, set by scripts/test.sh). What the tests make
// on the machine (temporary folders and the volumes mounted in them, users, network namespaces, the
// daemons they start) carries it, so the check for leftovers at the end of the run tells them apart from
// what other programs beside the run make. Empty when the tests run on their own.

#include <cstdlib>
#include <string>

inline std::string TestRunMark() {
  const char* mark = std::getenv("PALLASTON_TEST_RUN");
  std::string text = mark ? mark : "";
  // It becomes part of names and paths: only letters and digits, kept short.
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
  return text.size() <= 16 ? text : "";
}

// "pallaston-test-" followed by the mark and a hyphen, or "pallaston-test-" alone: the start of the
// names of the test's temporary folders.
inline std::string TestRunPrefix() {
  const std::string mark = TestRunMark();
  return mark.empty() ? "pallaston-test-" : "pallaston-test-" + mark + "-";
}
