#pragma once
// How the Linux snapshot service is set up: which provider makes the snapshots, where writer
// definitions and the records of live snapshots are kept, and where its own messages go.

#include <functional>
#include <string>

enum class TSnapshotProviderKind { Auto, Btrfs, Reflink, None, Libvirt };

struct TSnapshotServiceOptions {
  // "auto" (the first of btrfs, reflink and libvirt that works), "btrfs", "reflink", "libvirt" or "none"
  // (read the live files).
  std::string Provider = "auto";
  // Folder of writer definition files (*.ini); a missing folder means no writers.
  std::string WritersDir = "/etc/pallaston/writers.d";
  // Folder of the records of live snapshots; created with mode 0700 when missing.
  std::string StateDir = "/run/pallaston";
  // The libvirt daemon the libvirt provider asks for the domains whose disks are in a job.
  std::string LibvirtURI = "qemu:///system";
  // Receives the service's own lines (why a snapshot failed, that the live files are read, ...).
  // Unset: the lines go to standard error.
  std::function<void(const std::string&)> OnLogMessage;
  // False for read-only uses (listing snapshots or writers): the start then neither creates the state
  // folder nor removes the snapshots that dead processes left behind.
  bool RemoveLeftovers = true;
  // Which mounted filesystems (mount point with a trailing "/") are searched for the snapshots that
  // crashed processes left in their private folders. Unset: every local one. A program that brings its
  // own volumes (a test) names them, so it never lists or removes another program's snapshots.
  std::function<bool(const std::string& MountPoint)> SearchesMountPoint;
  // Deletions through the requester also end snapshots whose owner (another process) still runs and
  // needs them; without it they are kept, said so, and counted (KeptSnapshots).
  bool DeleteLiveOwners = false;
};

// "auto", "btrfs", "reflink", "libvirt", "none" in any letter case; false for anything else.
bool ParseSnapshotProviderKind(const std::string& Text, TSnapshotProviderKind& Kind);
const char* SnapshotProviderKindName(TSnapshotProviderKind Kind);
