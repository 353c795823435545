#pragma once
// The rolling read-back of the last copy at the destination. A night by changed blocks writes only what
// changed and keeps every other block of the last copy, which the generations share: a block that rotted on
// the share, or that someone wrote there, would be carried into every later copy and never be read again.
// So each such night reads a slice of the last copy back from the destination, around this host's page
// cache, and compares it with the index this host keeps; the slice moves on every night, so that every
// block is read back within ReadBackDays nights.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "copy/block_index.h"

struct TReadBackSlice {
  uint64_t First = 0;       // block the slice starts at
  uint64_t Count = 0;       // blocks, wrapping round at the end of the file
  uint32_t NextCursor = 0;  // where the next night's slice starts
};
// The slice of a copy of Blocks blocks that starts at Cursor: every block within Days nights. Days 0: none.
TReadBackSlice ReadBackSliceOf(uint64_t Blocks, uint32_t Cursor, int32_t Days);

struct TReadBackResult {
  std::vector<uint64_t> Damaged;           // blocks that read back differently, rising
  std::vector<TBlockDigest> DamagedDigest; // what they read back as
  int64_t BytesRead = 0;
  std::string Error;  // the copy could not be read (not a finding about its bytes)
  bool CutShort = false;
  bool Ok() const { return Error.empty() && !CutShort; }
};

// Reads the blocks of Slice from the copy open as Copy (a regular file) and compares each with Index.
TReadBackResult ReadBackBlocks(int Copy, TBlockIndexReader& Index, const TReadBackSlice& Slice,
                               const std::function<bool()>& Stop);

// Of the copies named Names in the open folder Folder, those whose blocks Found.Damaged read back exactly as
// the damaged ones did: they hold the same bytes (with clones, the same blocks on the disk).
std::vector<std::string> CopiesHoldingTheDamage(int Folder, const std::vector<std::string>& Names,
                                                const TReadBackResult& Found, uint32_t BlockSize, int64_t Size);
