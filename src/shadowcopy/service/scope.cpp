/*
 * Turns a job's source entries into the regular files they match right now. A plain path counts
 * only when stat shows a regular file. A pattern in the last component is matched against each
 * name read from its folder. IsRegularFile filters both cases with stat, so links are followed.
 */
#include "shadowcopy/service/scope.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

bool IsWildcardEntry(const std::string& Entry) {
  size_t slash = Entry.rfind('/');
  std::string last = slash == std::string::npos ? Entry : Entry.substr(slash + 1);
  return last.find_first_of("*?") != std::string::npos;
}

namespace {
bool IsRegularFile(const std::string& Path) {
  struct stat st {};
  return stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Brackets and backslashes are plain characters in an entry; only "*" and "?" are wildcards.
std::string EscapeForFnmatch(const std::string& Pattern) {
  std::string out;
  for (char c : Pattern) {
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

std::vector<std::string> MatchScopeEntry(const std::string& Entry) {
  std::vector<std::string> files;
  if (Entry.empty() || Entry[0] != '/') return files;
  if (!IsWildcardEntry(Entry)) {
    if (IsRegularFile(Entry)) files.push_back(Entry);
    return files;
  }
  size_t slash = Entry.rfind('/');
  std::string folder = Entry.substr(0, slash);
  std::string pattern = EscapeForFnmatch(Entry.substr(slash + 1));
  std::string withoutDotStar;
  // A pattern ending in ".*" is tried again without it, so "name.*" also matches "name", and "*.*"
  // becomes "*" and matches every name.
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0)
    withoutDotStar = pattern.substr(0, pattern.size() - 2);
  // An entry such as "/x*" leaves folder empty, so the root is listed, and each path comes out as
  // "/" plus the name.
  DIR* dir = opendir(folder.empty() ? "/" : folder.c_str());
  if (!dir) return files;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool match = fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0 ||
                 (!withoutDotStar.empty() && fnmatch(withoutDotStar.c_str(), name.c_str(), FNM_CASEFOLD) == 0);
    std::string path = folder + "/" + name;
    if (match && IsRegularFile(path)) files.push_back(path);
  }
  closedir(dir);
  // readdir gives no set order, so sorting makes the result the same from run to run.
  std::sort(files.begin(), files.end());
  return files;
}
