#pragma once
// Volumes as the snapshot service sees them: one volume per mounted filesystem, named like the platform
// names volumes (\\?\Volume{GUID}\), shown by its shortest mount point. Mount points carry a trailing "/"
// in every answer ("/" for the root, "/srv/vm/" for a mount at /srv/vm), as drives carry their backslash.

#include <sys/types.h>

#include <string>
#include <vector>

// One line of /proc/self/mountinfo, with the octal escapes (\040 for a blank, ...) undone.
struct TMountEntry {
  int MountId = 0;
  int ParentId = 0;
  unsigned Major = 0;
  unsigned Minor = 0;
  std::string Root;        // the folder of the filesystem that is mounted here ("/" for the whole one)
  std::string MountPoint;  // without trailing "/" (except the root "/")
  std::string MountOptions;
  std::string FsType;
  std::string Source;
  std::string SuperOptions;
};

// A mounted filesystem.
struct TLinuxVolume {
  std::string VolumeName;               // \\?\Volume{GUID}\ .
  std::string DisplayName;              // the shortest mount point, with trailing "/"
  std::vector<std::string> MountPoints; // every mount point, with trailing "/", in mount-table order
  std::string FsType;
  std::string Source;                   // the device or remote source as the mount table names it
  unsigned Major = 0;
  unsigned Minor = 0;
  bool IsNetwork = false;
  bool HasUuid = false;                 // the GUID comes from the filesystem's UUID, not its device number
};

// Undoes the octal escapes of a mountinfo field ("\040" -> " ", "\134" -> "\").
std::string UnescapeMountField(const std::string& Field);

// The UUID in the superblock of an ext2/3/4 or XFS device or image ("8-4-4-4-12" upper-case hex), for
// kernels that cannot be asked for it; empty for other filesystems or when it cannot be read.
std::string FilesystemUuidFromSuperblock(const std::string& Device, const std::string& FsType);

// Parses mountinfo text; malformed lines are skipped.
std::vector<TMountEntry> ParseMountInfo(const std::string& Text);

// The mount table of this process, from /proc/self/mountinfo; empty when it cannot be read.
std::vector<TMountEntry> ReadMountTable();

// Every mounted filesystem, in the order of its first mount.
std::vector<TLinuxVolume> ListLinuxVolumes();

// Looks a volume up by its name (case-insensitive; the trailing backslash may be missing).
bool FindLinuxVolumeByName(const std::string& VolumeName, TLinuxVolume& Volume);

// Whether the filesystem type names a filesystem reached over the network (nfs, cifs, sshfs, ...).
bool IsNetworkFilesystemType(const std::string& FsType);

// The given path if it exists, else its nearest existing parent; made absolute and free of symbolic
// links. Empty when the path is not absolute or nothing of it can be resolved.
std::string NearestExistingPath(const std::string& Path);

// The mount point that holds Path (the longest mount point that is a prefix of the path's nearest
// existing parent), with trailing "/". The path need not exist. Empty when Path is not absolute.
std::string MountPointOfPath(const std::string& Path);

// The mount table entry of the mount that holds Path; false when Path is not absolute.
bool MountEntryOfPath(const std::string& Path, TMountEntry& Entry);

// The volume name of the filesystem mounted exactly at MountPoint (trailing "/" optional); empty when
// MountPoint is no mount point.
std::string VolumeNameForMountPoint(const std::string& MountPoint);

// The volume name of the filesystem that holds Path; false (Volume unchanged) when there is none.
bool VolumeNameForPath(const std::string& Path, std::string& Volume);

// The shortest mount point of a volume, with trailing "/"; false (Display unchanged) for an unknown volume.
bool DisplayNameForVolume(const std::string& VolumeName, std::string& Display);

// The filesystem type of the filesystem that holds Path ("btrfs", "xfs", ...); empty when unknown.
std::string FilesystemTypeOfPath(const std::string& Path);

// Whether Path lies on a network filesystem. A path that is not absolute counts as one, like a UNC path.
bool IsOnNetworkFilesystem(const std::string& Path);

// Path relative to the mount point that holds it, keeping its leading "/" ("/srv/vm/a.img" on a mount
// at /srv/vm gives "/a.img"). Empty when Path is not absolute.
std::string PathRelativeToMountPoint(const std::string& Path);

// Where an entry's file lies inside a snapshot of the filesystem mounted at MountPoint (trailing "/"),
// with leading "/". The last component stays as written, so that a symbolic link named by the entry is a
// link in the snapshot too and is judged there, not resolved on the live system first; below the mount
// point the path is taken as written as well. Only a folder reached through a link above the mount point
// is resolved. Empty when the path is not on that filesystem.
std::string SnapshotRelativePath(const std::string& Path, const std::string& MountPoint);
