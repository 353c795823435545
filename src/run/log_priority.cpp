#include "run/log_priority.h"

#include "util/textcase.h"

namespace {
bool ContainsAny(const std::string& Folded, std::initializer_list<const char*> Words) {
  for (const char* Word : Words)
    if (Folded.find(Word) != std::string::npos) return true;
  return false;
}

// The text without its paths: a file named "errors.log" says nothing about how a copy went.
std::string WithoutPaths(const std::string& Text) {
  std::string out;
  bool inPath = false;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '/' && (i == 0 || Text[i - 1] == ' ' || Text[i - 1] == '"' || Text[i - 1] == '(')) inPath = true;
    if (Text[i] == ' ') inPath = false;
    if (!inPath) out += Text[i];
  }
  return out;
}
}  // namespace

TLogPriority LogTextPriority(const std::string& Text) {
  const std::string folded = Utf8ToLower(WithoutPaths(Text));
  // "Theadende: <outcome>" closes every job; only the success outcome is no failure.
  const size_t end = folded.find("theadende: ");
  if (end != std::string::npos)
    return folded.compare(end + 11, std::string::npos, "erfolgreich") == 0 ? TLogPriority::Info : TLogPriority::Error;
  if (ContainsAny(folded, {"warning", "warnung", "skipped", "aborted", "abgebrochen", "wird nicht gestartet",
                           "out of range", "is used instead"}))
    return TLogPriority::Warning;
  if (ContainsAny(folded, {"error", "fehler", "failed", "fehlgeschlagen", "nicht gefunden", "not found",
                           "kann nicht", "cannot", "can't", "timeout", "given up"}))
    return TLogPriority::Error;
  return TLogPriority::Info;
}

// Appended rather than "<" + a temporary: GCC 12 takes the insert at the front of such a sum for an
// overlapping copy (-Wrestrict); the same holds wherever a text below is built by appending.
std::string JournalPrefix(TLogPriority Priority) {
  std::string prefix = "<";
  prefix += std::to_string(static_cast<int>(Priority));
  return prefix += '>';
}
