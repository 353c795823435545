#pragma once
// The block indexes on this host. Whoever can write the destination share can write an index beside a copy
// as well, with a seal anyone can recompute; the index that decides which blocks a night writes therefore
// lives here, in a folder of root's (IndexDir, 0700), one per job, target folder and file. The copy on the
// share stays, for restoring on another machine, and is never believed for a copy.
//
// Beside each index the folder holds two small marks of the same key: "pending" while a finished copy
// takes its name (a run killed then leaves it, and the next run says why it copies in full), and "damaged"
// once a copy was read back differently from its index (the next copy does not build on it).

#include <string>

#include "util/file_descriptor.h"

// Opens the folder at Path for root alone, making it (0700) and the folders above it where missing. A link
// on the way is refused, and so is a folder that another user owns or that others may enter. Not valid with
// Error set when it cannot be had.
// Create false: a missing folder is not made (Error then says so).
TFileDescriptor OpenHostIndexFolder(const std::string& Path, std::string& Error, bool Create = true);

// The key of one file of one job in one target folder (64 hexadecimal digits): no two jobs and no two target
// folders share an index.
std::string HostIndexKey(const std::string& Job, const std::string& TargetFolder, const std::string& Name);
// The key of the generation Generation (NAME.STAMP) of the file of Key: where nothing clones, a generation
// that the policy lets go is patched into the next copy, so its index is kept too, under this key, from
// the night it became a generation until it is pruned or patched.
std::string HostGenerationKey(const std::string& Key, const std::string& Generation);
// "<key>.blocks"
std::string HostIndexFileName(const std::string& Key);
// "<key>.next": the index of a new copy, written before the copy takes its name, renamed to "<key>.blocks"
// after; a run cut short in between leaves it, and the next run can check the copy against it.
std::string HostNextIndexFileName(const std::string& Key);

enum class THostMark { hmPending, hmDamaged };
// Writes the mark whole (temporary, flush, rename); empty or why not.
std::string SetHostMark(int Folder, const std::string& Key, THostMark Mark, const std::string& Text);
// The mark's text; false when there is none (a mark that cannot be read counts as present).
bool HostMark(int Folder, const std::string& Key, THostMark Mark, std::string& Text);
void RemoveHostMark(int Folder, const std::string& Key, THostMark Mark);

// Copies this host's index file HostFile to ShareName in the target folder Share (temporary, flush, rename,
// flush of the folder), for restoring elsewhere; empty or why not (the share's old copy is then removed).
std::string PublishBlockIndex(int HostFolder, const std::string& HostFile, int Share, const std::string& ShareName);
