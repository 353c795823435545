#pragma once
// Where a source entry of a copy job lies: the job takes one snapshot, of the volume of its first entry,
// so every entry must lie below the same mount point, and only local filesystems can be snapshotted.

#include <string>

struct TMountOfPath {
  std::string MountPoint;  // with a trailing "/"; empty when the path cannot be placed
  std::string FsType;      // as in /proc/self/mountinfo, e.g. "btrfs", "nfs4", "fuse.sshfs"
};

// The mount that holds Path. A pattern or a path that does not exist is placed by its nearest existing
// parent directory; symbolic links are followed. Relative paths cannot be placed.
TMountOfPath MountOfPath(const std::string& Path);
// True for nfs, cifs/smb, sshfs and the other filesystems that reach over the network.
bool IsNetworkFsType(const std::string& FsType);

enum class TSourceEntryCheck { Accepted, NotLocal, OtherVolume };
// The rule of the job editor for a new, non-empty entry against the first entry of the list (empty
// when the list is empty): a relative path or one on a network filesystem is NotLocal; with a first
// entry the two must lie below the same mount point.
TSourceEntryCheck CheckSourceEntry(const std::string& Entry, const std::string& FirstEntry, bool ListEmpty);
