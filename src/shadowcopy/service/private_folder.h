#pragma once
// Each snapshot's own folder on the snapshotted filesystem: "<mount point>.pallaston-snapshots/{id}".
// It holds the snapshot's data and its durable record ("record": owner process, boot and start time), so
// that a snapshot left behind by a crash is found again even after a reboot has emptied the state folder.
//
// Top folders of filesystems are often writable by others (a VM owner's share, a 1777 scratch disk), so
// these folders are made, read and removed only through descriptors opened without following links and
// checked: owned by this user, writable by nobody else, on the mounted filesystem itself. Removal only
// ever touches "<checked top>/.pallaston-snapshots/<the record's own id>", so a damaged or forged record
// cannot make the service delete anything else.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "shadowcopy/service/snapshot_record.h"
#include "util/file_descriptor.h"
#include "util/guid.h"

// The name of the folder that holds the snapshots of a mount point.
extern const char* const SnapshotFolderName;  // ".pallaston-snapshots"
// The durable record inside each private folder.
extern const char* const DurableRecordName;   // "record"

// "<mount point>.pallaston-snapshots"; MountPoint carries its trailing "/".
std::string SnapshotFolderRoot(const std::string& MountPoint);
// "<mount point>.pallaston-snapshots/{id}".
std::string PrivateFolderPath(const std::string& MountPoint, const TGUID& SnapshotId);

// Opens the top folder of the filesystem mounted at MountPoint without following links and checks that
// it is that mount's root. RequireSafe also refuses a top folder that another user owns or can write
// (a snapshot folder made there could be swapped under us). False with a reason.
bool OpenTopFolder(const std::string& MountPoint, bool RequireSafe, TFileDescriptor& Top, std::string& Error);

// Opens (Create: makes when missing, mode 0700) ".pallaston-snapshots" below a checked top folder and
// checks it: a folder of this user, closed to others, on the top folder's filesystem.
bool OpenSnapshotRoot(int Top, bool Create, TFileDescriptor& Root, std::string& Error);

// Removes ".pallaston-snapshots" below Top when it holds nothing any more (no error when it still does).
void RemoveSnapshotRootIfEmpty(int Top);

// One snapshot's open private folder.
struct TPrivateFolder {
  TFileDescriptor Top;
  TFileDescriptor Root;
  TFileDescriptor Folder;
  std::string Path;  // for log lines and the device object; never used to reach the folder
  dev_t Device = 0;
  ino_t Inode = 0;
};

// Makes and opens the private folder of a new snapshot (the top folder must be safe); false with a reason.
bool CreatePrivateFolder(const std::string& MountPoint, const TGUID& SnapshotId, TPrivateFolder& Folder,
                         std::string& Error);

// Writes (replaces) the durable record in the folder and makes it survive a power loss.
bool WriteDurableRecord(const TPrivateFolder& Folder, const TSnapshotRecord& Record, std::string& Error);

// Every snapshot found in the private folders of the mounted local filesystems (network and FUSE mounts,
// and everything below them, are never touched, so a dead share cannot hang this). The records carry the
// mount point, volume, folder and its device and inode where they were found. A folder without a record
// that is older than an hour (its maker died between making it and writing the record) comes with
// OwnerPid -1: nobody owns it. Searched, when set, picks the mount points (with a trailing "/") to look at.
std::vector<TSnapshotRecord> FindDurableRecords(
    const std::function<bool(const std::string& MountPoint)>& Searched = nullptr);

// Undoes a snapshot's mounts, destroys its btrfs snapshots and removes its private folder, reached only
// as "<top of Record.MountPoint>/.pallaston-snapshots/<Record.SnapshotId>" and only when it is the folder
// the record describes (same device and inode when recorded, and a durable record of the same id when it
// has one). Safe to call for a half-made snapshot and again after a partial failure. A folder that is
// missing counts as removed unless MustExist. False with a reason when something stays.
bool RemoveSnapshotData(const TSnapshotRecord& Record, bool MustExist, std::string& Error);

// Opens (making them, 0700 like the private folder) the folders of Relative's parent below Base (a
// snapshot's mirror of its volume, shown as Where), one at a time without following links; Leaf gets the
// last name. Not valid with Error set on failure.
TFileDescriptor MakeMirrorParentsAt(int Base, const std::string& Where, const std::string& Relative, std::string& Leaf,
                                    std::string& Error);
