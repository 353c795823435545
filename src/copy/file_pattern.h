#pragma once
// The files that a source entry names: a path, or a path whose last component holds the wildcards
// "*" (any run of characters) and "?" (one character). Hidden files count; directories and anything
// that is not a regular file (devices, pipes, sockets) are skipped, since copying them would block or
// copy nothing useful. A symbolic link that leads nowhere counts as a file of size 0: the copy finds out
// whether it may follow it and says why not.

#include <cstdint>
#include <string>
#include <vector>

struct TFileMatch {
  std::string Name;  // the file's name inside the pattern's directory
  int64_t Size = 0;
};

struct TFileMatches {
  bool AnyEntry = false;            // the enumeration found something, even if only directories
  std::vector<TFileMatch> Files;    // in the order the file system returns them
};

// True when the last path component holds a wildcard.
bool HasWildcard(const std::string& Pattern);
// "*" and "?" matching of one name, case-sensitive as the file system is.
bool MatchesWildcard(const std::string& Pattern, const std::string& Name);
// The directory part of a path, with its trailing "/" ("" when there is none).
std::string ExtractFilePath(const std::string& Path);
// The last component of a path.
std::string ExtractFileName(const std::string& Path);
TFileMatches FindFileMatches(const std::string& Pattern);

// Number of files the pattern matches, or -1 when the enumeration finds no entry at all.
int64_t GetFileCount(const std::string& Pattern);
// Sum of the sizes of the files the pattern matches, or -1 when the enumeration finds no entry at all.
int64_t GetFilesSize(const std::string& Pattern);
