#pragma once
// The rule for a source entry of a copy job: the job takes one snapshot, of the volume of its first
// entry, so every entry must lie below the same mount point, and only local filesystems can be
// snapshotted.

#include <string>

enum class TSourceEntryCheck { Accepted, NotLocal, OtherVolume };

// For a new, non-empty entry against the first entry of the list (ignored when the list is empty): a
// relative path or one on a network filesystem is NotLocal; with a first entry the two must lie below
// the same mount point (patterns and paths that do not exist are placed by their nearest existing parent).
TSourceEntryCheck CheckSourceEntry(const std::string& Entry, const std::string& FirstEntry, bool ListEmpty);
