#pragma once
// Each snapshot's own folder on the snapshotted filesystem: "<mount point>.pallaston-snapshots/<id>",
// reachable by root only. Removal only ever touches folders of that shape, so a damaged or forged
// record cannot make the service delete anything else.

#include <string>

#include "shadowcopy/service/snapshot_record.h"
#include "util/guid.h"

// The name of the folder that holds the snapshots of a mount point.
extern const char* const SnapshotFolderName;  // ".pallaston-snapshots"

// "<mount point>.pallaston-snapshots"; MountPoint carries its trailing "/".
std::string SnapshotFolderRoot(const std::string& MountPoint);

// Creates (or checks) the root folder with mode 0700; false with a reason.
bool EnsureSnapshotFolderRoot(const std::string& MountPoint, std::string& Error);

// Creates "<root>/<id>" (0700); answers its path, or empty with a reason.
std::string CreatePrivateFolder(const std::string& MountPoint, const TGUID& SnapshotId, std::string& Error);

// Whether Path has the shape of a private folder ("/.../.pallaston-snapshots/{GUID}") and is a real folder.
bool IsPrivateFolderPath(const std::string& Path);

// Undoes a snapshot's mounts, destroys its btrfs snapshots and removes its private folder. Safe to call
// for a half-made snapshot and again after a partial failure; false with a reason when something stays.
bool RemoveSnapshotData(const TSnapshotRecord& Record, std::string& Error);

// Removes the root folder when it holds nothing any more (no error when it still does).
void RemoveSnapshotFolderRootIfEmpty(const std::string& MountPoint);
