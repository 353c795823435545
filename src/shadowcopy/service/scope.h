#pragma once
// The files a snapshot must hold: what the job's source entries (file paths or wildcard patterns in the
// last path component) match at the moment of the snapshot.

#include <string>
#include <vector>

// Whether the last path component holds a wildcard ("*" or "?").
bool IsWildcardEntry(const std::string& Entry);

// The regular files an entry matches (symbolic links followed), as absolute paths in the entry's own
// folder spelling. A pattern matches in the manner of the copy (letter case ignored, "*.*" and "name.*"
// also matching names without a dot), so the snapshot holds at least every file the copy will look for.
// An entry that is not absolute matches nothing.
std::vector<std::string> MatchScopeEntry(const std::string& Entry);
