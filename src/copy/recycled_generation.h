#pragma once
// Where the target can neither clone nor hand a copy to its server (sshfs, an old Samba, a local disk
// without reflinks), each new copy of a file would cross the network whole. With history kept, the
// generation that the retention policy lets go once this night's copy is committed is recycled instead:
// taken out of the checksum file, renamed to the new copy's temporary, and only its blocks that differ from
// the snapshot are written in place. Everything after that is the way of every copy: flush, check, final
// name, the replaced copy kept as a generation.
//
// What says which blocks differ is this host's block index of that generation: the index of NAME is kept
// under the generation's own key (HostGenerationKey) from the night NAME becomes a generation until the
// generation is pruned or recycled. It is believed only for a generation that the checksum file still
// records with the index's checksum, and whose size and modification time are the index's; a slice of it
// is read back against the index first (ReadBackDays), and a mismatch makes the night a full copy.
//
// A run cut short at any point costs at most that generation (which the policy gives up with this night's
// copy anyway): what it leaves is a temporary, swept by the next run, and the next copy is full.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "copy/block_index.h"
#include "copy/checksum_lock.h"
#include "copy/retention_policy.h"

struct TRecycleCandidate {
  std::string FileName;  // NAME.STAMP
  std::string Hash;      // as the checksum file records it
};

// The generations of Name that this host's Policy prunes once a new copy of Name is committed now, oldest
// first. Reads the checksum file and the folder's names and inode data only.
std::vector<TRecycleCandidate> GenerationsLetGo(int Folder, const std::string& Name, const TRetentionPolicy& Policy);

// Whether this host's index of Generation (the file Stat) may decide which of its blocks a copy writes; the
// index is then open in Index, else Why says why not.
bool GenerationIndexTrusted(int HostFolder, const std::string& Key, const TRecycleCandidate& Generation,
                            const struct stat& Stat, TBlockIndexReader& Index, std::string& Why);

// Takes Generation, open as Fd for reading and writing, out of the checksum file (under the folder's lock,
// only while it records the same checksum) and renames it to a temporary of Name, locked as a live copy's.
// Empty with Temporary set, else why not (the generation is then where it was).
std::string RecycleGeneration(int Folder, const std::string& Name, const TRecycleCandidate& Generation, int Fd,
                              const TChecksumLockWait& Wait, std::string& Temporary);

// This host's indexes of Name (Key) that describe, by the checksum the checksum file records, one of Name's
// generations become that generation's: after each commit the index of the copy that was NAME, and where a
// run was cut short while its copy took its name, whatever it left. Promote: an index of a new copy that
// such a run left describes NAME by its checksum, and the last one does not: it becomes NAME's.
void AdoptGenerationIndexes(int Folder, const std::string& Name, int HostFolder, const std::string& Key, bool Promote);
// The generations are gone: so are this host's indexes and marks of them.
void ForgetGenerationIndexes(int HostFolder, const std::string& Key, const std::vector<std::string>& Generations);
