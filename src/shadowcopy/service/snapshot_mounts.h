#pragma once
// The mounts that make a snapshot whole. A btrfs snapshot shows a nested subvolume only as an empty
// placeholder folder; the snapshot of that subvolume is mounted there. Those mounts are never placed in
// the mount namespace of the program: they would pin the volume for as long as the program lives (a
// window may stay open for days) and could show up in the host's mount table. They live only in the
// mount namespace of the process that copies the job, made for it and gone with it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct TNestedMount {
  std::string Name;     // the snapshot of the nested subvolume inside the private folder ("sub-1")
  std::string Place;    // where it is shown, relative to the snapshot's root folder ("images/inner")
  uint64_t Device = 0;  // device of that snapshot's root folder, as taken
};

struct TSnapshotMounts {
  std::string PrivateFolder;  // absolute path of the snapshot's private folder
  uint64_t FolderDevice = 0;  // and the identity it must have when opened again
  uint64_t FolderInode = 0;
  std::vector<TNestedMount> Nested;  // parents before their children
  bool Empty() const { return Nested.empty(); }
};

// Kept by the snapshot service for the snapshot shown under DeviceObject, for the copy of that job.
void RememberSnapshotMounts(const std::string& DeviceObject, const TSnapshotMounts& Mounts);
void ForgetSnapshotMounts(const std::string& DeviceObject);
// The mounts of the snapshot shown under DeviceObject (none when it needs none or is unknown).
TSnapshotMounts SnapshotMountsOf(const std::string& DeviceObject);

// Serialised form for another process (one line per field; names never hold a newline).
std::string SnapshotMountsToText(const TSnapshotMounts& Mounts);
bool SnapshotMountsFromText(const std::string& Text, TSnapshotMounts& Mounts);

// Moves the calling process (single-threaded, or a thread that may leave the others' namespace) into a
// mount namespace of its own that takes the host's mounts and unmounts (slave propagation) but gives
// none back, and places the nested snapshots there. Every folder is opened again without following a
// link and checked against what was taken; a place that is not a placeholder of this snapshot gets no
// mount. False with the reason.
bool EnterSnapshotMountNamespace(const TSnapshotMounts& Mounts, std::string& Error);
