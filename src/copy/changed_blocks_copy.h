#pragma once
// The copy of a file whose last copy at the destination is known block by block: the new copy starts as a
// clone of the last one inside the target (FICLONE, else the kernel's copy offload to the server), and only
// the blocks whose SHA-256 differs from the last copy's index are written into it. Each block is hashed once,
// two at a time, and its digest serves the comparison, the new index and the whole file's checksum. What crosses the network
// and what the new generation costs on the target then follows what changed, not the file's size.
//
// The caller has made sure that the index describes the last copy (TBlockIndexReader::Describes), and names
// and renames the files itself, as for a full copy.
//
// Where nothing clones, the base may instead be an old copy that is given up for this one (a generation
// the retention policy lets go): the blocks that differ are written into it in place.

#include <cstdint>
#include <functional>
#include <string>

#include "copy/block_index.h"

class TBlockHasher;

enum class TCopyWay { Full, CloneChanges, OffloadChanges, PatchChanges };
// "full", "clone+changes", "offload+changes", "patch+changes"
const char* CopyWayText(TCopyWay Way);

struct TChangedBlocksRequest {
  int SourceFd = -1;       // the file in the snapshot
  int BaseFd = -1;         // the last copy at the destination, read-only
  int DestinationFd = -1;  // the new copy's temporary, empty, open for reading and writing
  // The temporary holds the base already (an old copy given up for this one, described by Base): nothing
  // is cloned, the changed blocks are written into it; BaseFd is not used.
  bool InPlace = false;
  // The last copy's index, opened and trusted; its block size is the one the new copy is compared in.
  TBlockIndexReader* Base = nullptr;
  // Gets every block's digest in order (of the base's block size), for the whole file's checksum and the new
  // copy's index when it has one.
  TBlockHasher* Hasher = nullptr;
  // Whether the clone may fall back to the kernel's copy offload where the target cannot clone.
  bool AllowOffload = false;
  bool DropCache = true;
  std::string SourceName;
  std::string DestinationName;
  std::function<void(int64_t Bytes)> OnProgress;  // bytes of the source passed
  std::function<bool()> Terminated;
};

struct TChangedBlocksResult {
  TCopyWay Way = TCopyWay::Full;
  int64_t Bytes = 0;         // bytes of the source passed
  int64_t BytesRead = 0;     // bytes read from the source (holes are not read)
  int64_t BytesWritten = 0;  // bytes written into the clone
  // The target could not clone nor offload, at once or part of the way: a full copy is the way (Why says
  // so); the temporary may hold part of the last copy and has to be emptied first.
  bool NotPossible = false;
  std::string Why;
  bool CutShort = false;
  std::string Error;  // a log line; the temporary is then not a copy
  int Errno = 0;      // of the call that failed, when a call did (ENOSPC: the change did not fit)
  bool Ok() const { return Error.empty() && !CutShort && !NotPossible; }
};

// Whether the filesystem of Fd hands copy_file_range to its server (NFS 4.2, SMB3): there an offloaded
// copy costs no network; on a local filesystem it is a full local copy and gains nothing.
bool OffloadsToServer(int Fd);

// Whether the filesystem of the two files (Source readable, Destination writable, on one filesystem)
// clones files: asked with a clone of nothing, which changes neither file.
bool ClonesFiles(int Destination, int Source);

TChangedBlocksResult CopyChangedBlocks(const TChangedBlocksRequest& Request);
