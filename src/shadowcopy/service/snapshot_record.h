#pragma once
// The record of one live snapshot, kept as a file in the service's state folder so that any process can
// list and delete it, and so that a snapshot whose owning process died is found and removed.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shadowcopy/service/snapshot_options.h"
#include "util/guid.h"
#include "util/pid_namespace.h"
#include "util/process_start.h"

// A disk of a libvirt domain that runs on an overlay for the time of a snapshot.
struct TLibvirtOverlay {
  std::string DomainUuid;
  std::string DomainName;
  std::string Disk;     // the disk's target name in the domain ("vda")
  std::string Overlay;  // the overlay file in the snapshot's private folder
  std::string Image;    // the image the overlay is committed back into
};

struct TSnapshotRecord {
  TGUID SnapshotId;
  TGUID SnapshotSetId;
  int32_t SnapshotsCount = 1;
  TSnapshotProviderKind Provider = TSnapshotProviderKind::None;
  std::string VolumeName;
  std::string MountPoint;        // the mount point the snapshot mirrors, with trailing "/"
  std::string DeviceObject;      // folder under which "path relative to MountPoint" reads the copy
  std::string PrivateFolder;     // the snapshot's own folder on the volume; empty for "none"
  uint64_t FolderDevice = 0;     // device and inode of the private folder (0: not known yet)
  uint64_t FolderInode = 0;
  std::vector<std::string> Subvolumes;  // btrfs snapshots to destroy, in order
  std::vector<std::string> BindMounts;  // mounts to undo, in order
  std::string LibvirtURI;               // libvirt: the daemon that runs the domains
  std::vector<TLibvirtOverlay> LibvirtOverlays;  // libvirt: overlays to commit back before removal
  int64_t CreationTimestamp = 0; // file time (100 ns since 1601, UTC)
  int32_t Attributes = 0;
  pid_t OwnerPid = 0;            // 0: the snapshot has no owner and lives until it is deleted; -1: its owner is unknown and gone
  uint64_t OwnerStartTime = 0;   // the owner's start time in clock ticks since boot (tells pid reuse apart)
  TPidNamespace OwnerPidNamespace;  // the namespace OwnerPid counts in (unknown in records of older versions)
  std::string OwnerBootId;       // the boot the owner ran in (after a reboot no owner lives any more)
};

// Serialised form: "Key=Value" lines; newlines and "%" in values are percent-escaped.
std::string SnapshotRecordToText(const TSnapshotRecord& Record);
bool SnapshotRecordFromText(const std::string& Text, TSnapshotRecord& Record);

// Whether the process that owns a record is still the same living process. A record without owner counts
// as alive. Unseen: the owner runs in a PID namespace that cannot be seen from here (a run on the host or
// in another container, seen from inside a container), so its snapshot must be kept.
TProcessPresence RecordOwnerPresence(const TSnapshotRecord& Record);
// Alive or unseen.
bool IsRecordOwnerAlive(const TSnapshotRecord& Record);
// Whether this very process made the record.
bool IsOwnedByThisProcess(const TSnapshotRecord& Record);

// The file time of now.
int64_t FileTimeNow();

// The state folder: one "<snapshot id>.snapshot" file per live snapshot, written atomically.
class TSnapshotStore {
 public:
  explicit TSnapshotStore(std::string Folder);

  // Creates the folder (0700) when missing and checks that only this user can write it; false with a
  // reason otherwise. Records from a folder that others can write are never trusted.
  bool Open(std::string& Error);

  bool Save(const TSnapshotRecord& Record, std::string& Error);
  bool Remove(const TGUID& SnapshotId);
  // Removes the half-written records of writers that died before they could finish one; the count.
  int RemoveDeadTemporaries();
  bool Load(const TGUID& SnapshotId, TSnapshotRecord& Record) const;
  // Every readable record, oldest first.
  std::vector<TSnapshotRecord> LoadAll() const;

  const std::string& Folder() const { return FFolder; }

 private:
  std::string RecordPath(const TGUID& SnapshotId) const;
  std::string FFolder;
  bool FOpen = false;
};

// Holds the state folder's lock file (flock) for the lifetime of the object.
class TSnapshotStoreLock {
 public:
  explicit TSnapshotStoreLock(const std::string& Folder);
  ~TSnapshotStoreLock();
  TSnapshotStoreLock(const TSnapshotStoreLock&) = delete;
  TSnapshotStoreLock& operator=(const TSnapshotStoreLock&) = delete;

 private:
  int FFd = -1;
};
