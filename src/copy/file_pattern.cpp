/*
 * Matches file names against '*' and '?' patterns and counts or sizes the matching regular files.
 * Only the name part may hold wildcards; the directory part is opened as written. FindFileMatches
 * feeds both GetFileCount and GetFilesSize, which give -1 when nothing at all matched.
 */
#include "copy/file_pattern.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

bool HasWildcard(const std::string& Pattern) {
  return ExtractFileName(Pattern).find_first_of("*?") != std::string::npos;
}

// Case-sensitive; '*' matches any run, including an empty one.
bool MatchesWildcard(const std::string& Pattern, const std::string& Name) {
  // Iterative matching with one backtrack point: linear in practice, no recursion on long names.
  size_t p = 0, n = 0, starP = std::string::npos, starN = 0;
  while (n < Name.size()) {
    if (p < Pattern.size() && (Pattern[p] == '?' || Pattern[p] == Name[n])) {
      ++p;
      ++n;
    } else if (p < Pattern.size() && Pattern[p] == '*') {
      // Remember the star and where its run began, first trying an empty run.
      starP = p++;
      starN = n;
    } else if (starP != std::string::npos) {
      // On a mismatch the last star takes one more character: "a*c" against "abc" tries 'c' at
      // 'b', then has '*' take "b" and matches.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < Pattern.size() && Pattern[p] == '*') ++p;
  // Trailing stars were skipped above, so "ab*" matches "ab".
  return p == Pattern.size();
}

std::string ExtractFilePath(const std::string& Path) {
  size_t slash = Path.rfind('/');
  return slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
}

std::string ExtractFileName(const std::string& Path) {
  size_t slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

namespace {
bool IsLink(const char* Path) {
  struct stat st {};
  return lstat(Path, &st) == 0 && S_ISLNK(st.st_mode);
}
}  // namespace

TFileMatches FindFileMatches(const std::string& Pattern) {
  TFileMatches result;
  if (Pattern.empty()) return result;
  if (!HasWildcard(Pattern)) {
    struct stat st {};
    if (stat(Pattern.c_str(), &st) != 0) {
      // A dangling link still counts as a match, with size 0.
      if (IsLink(Pattern.c_str())) {
        result.AnyEntry = true;
        result.Files.push_back({ExtractFileName(Pattern), 0});
      }
      return result;
    }
    result.AnyEntry = true;
    // An existing directory or other non-regular entry sets AnyEntry but adds no file, so the
    // count is 0 rather than -1.
    if (S_ISREG(st.st_mode)) result.Files.push_back({ExtractFileName(Pattern), static_cast<int64_t>(st.st_size)});
    return result;
  }
  std::string dir = ExtractFilePath(Pattern);
  std::string mask = ExtractFileName(Pattern);
  // A bare mask looks in the current directory.
  std::unique_ptr<DIR, int (*)(DIR*)> handle(opendir(dir.empty() ? "." : dir.c_str()), closedir);
  if (!handle) return result;
  while (dirent* entry = readdir(handle.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!MatchesWildcard(mask, name)) continue;
    result.AnyEntry = true;
    struct stat st {};
    // Links are followed; one that cannot be followed is listed with size 0.
    if (fstatat(dirfd(handle.get()), entry->d_name, &st, 0) != 0) {
      if (fstatat(dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        result.Files.push_back({name, 0});
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    result.Files.push_back({name, static_cast<int64_t>(st.st_size)});
  }
  return result;
}

int64_t GetFileCount(const std::string& Pattern) {
  TFileMatches matches = FindFileMatches(Pattern);
  // -1 means no entry matched; 0 means only non-regular entries did.
  if (!matches.AnyEntry) return -1;
  return static_cast<int64_t>(matches.Files.size());
}

int64_t GetFilesSize(const std::string& Pattern) {
  TFileMatches matches = FindFileMatches(Pattern);
  if (!matches.AnyEntry) return -1;
  int64_t total = 0;
  for (const TFileMatch& m : matches.Files) total += m.Size;
  return total;
}
