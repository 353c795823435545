#pragma once
// The ways a snapshot of one volume is made:
// - btrfs: read-only snapshots of the mounted subvolume and of every nested subvolume that holds a file
//   of the scope (nested ones mounted into the first at their places);
// - reflink: per-file clones (FICLONE) of every file the scope matches, mirrored below the private folder;
// - libvirt: the job's disk images of running libvirt domains, switched to overlays for the time of the
//   copy so that the images themselves stop changing, and committed back afterwards;
// - none: the live files (only when configured).

#include <functional>
#include <string>
#include <vector>

#include "shadowcopy/service/private_folder.h"
#include "shadowcopy/service/snapshot_record.h"

class TFreezeWatchdog;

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
bool CanUseLibvirt(const TSnapshotRequest& Request, const std::string& Uri, std::string& Reason);

// Take the snapshot into its private folder (made, opened and checked by the caller). On success Record
// holds the provider, device object, subvolumes and mounts; on failure Reason says why, and the caller
// removes what was made with the folder.
bool CreateBtrfsSnapshot(const TSnapshotRequest& Request, const TPrivateFolder& Folder, TSnapshotRecord& Record,
                         std::string& Reason);
bool CreateReflinkSnapshot(const TSnapshotRequest& Request, const TPrivateFolder& Folder, TSnapshotRecord& Record,
                           std::string& Reason);
void CreateLiveSnapshot(const TSnapshotRequest& Request, TSnapshotRecord& Record);

// The libvirt provider saves the record (through SaveRecord) once it names every overlay and before any
// disk is switched; its lines (quiesced or not, images copied as they are) go to Log. On failure Record
// names the overlays still to commit, which the caller's removal of the folder does first.
// StateFolder is the service's state folder, where the guests' freeze watchdogs are recorded.
using TLibvirtLog = std::function<void(const std::string&)>;
bool CreateLibvirtSnapshot(const TSnapshotRequest& Request, const TPrivateFolder& Folder, const std::string& Uri,
                           const std::string& StateFolder, TSnapshotRecord& Record,
                           const std::function<bool(const TSnapshotRecord&, std::string&)>& SaveRecord,
                           const TLibvirtLog& Log, std::string& Reason);

// Arms the watchdog that freezes domain DomainName's guest through FreezeCommand and thaws it through
// ThawCommand whatever happens to this process. It is recorded in StateFolder (as writer "libvirt domain
// DomainName") while it lives, and the watchdog of a dead run still busy with the same domain is finished
// first: its thaw would land in the middle of our freeze. False with a reason when it cannot be started.
bool ArmGuestFreezeWatchdog(TFreezeWatchdog& Watchdog, const std::string& DomainName,
                            const std::vector<std::string>& FreezeCommand, const std::vector<std::string>& ThawCommand,
                            const std::string& StateFolder, const TLibvirtLog& Log, std::string& Error);

// Commits every overlay of a libvirt record back into its image and removes it; a disk that is not on its
// overlay (any more) is left alone. False with the exact reason when an overlay has to stay.
bool CommitLibvirtOverlays(const TSnapshotRecord& Record, std::string& Error);
