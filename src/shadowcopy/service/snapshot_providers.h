#pragma once
// The ways a snapshot of one volume is made:
// - btrfs: read-only snapshots of the mounted subvolume and of every nested subvolume that holds a file
//   of the scope (nested ones mounted into the first at their places);
// - reflink: per-file clones (FICLONE) of every file the scope matches, mirrored below the private folder;
// - none: the live files (only when configured).

#include <string>
#include <vector>

#include "shadowcopy/service/private_folder.h"
#include "shadowcopy/service/snapshot_record.h"

struct TSnapshotRequest {
  TGUID SnapshotId;
  std::string VolumeName;
  std::string MountPoint;                 // the mount point mirrored, with trailing "/"
  bool HasScope = false;                  // the requester told which files the snapshot must hold
  std::vector<std::string> ScopeEntries;  // the entries that lie on this volume
};

// Quick tests made when the volume is added: can this provider serve the volume at all?
bool CanUseBtrfs(const TSnapshotRequest& Request, std::string& Reason);
bool CanUseReflink(const TSnapshotRequest& Request, std::string& Reason);

// Take the snapshot into its private folder (made, opened and checked by the caller). On success Record
// holds the provider, device object, subvolumes and mounts; on failure Reason says why, and the caller
// removes what was made with the folder.
bool CreateBtrfsSnapshot(const TSnapshotRequest& Request, const TPrivateFolder& Folder, TSnapshotRecord& Record,
                         std::string& Reason);
bool CreateReflinkSnapshot(const TSnapshotRequest& Request, const TPrivateFolder& Folder, TSnapshotRecord& Record,
                           std::string& Reason);
void CreateLiveSnapshot(const TSnapshotRequest& Request, TSnapshotRecord& Record);
