#pragma once
// How much room a copy takes at the destination, judged the same way before a run (the dry run) and
// during it (the copy process).

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

// What a full copy of Source takes. A sparse source needs only its allocated blocks, and an image that is
// one hole needs none. Too low a guess costs nothing: the old copy is then kept and a full target fails
// the copy as it would anyway.
inline int64_t FullCopyNeeds(const struct stat& Source) {
  return std::min(static_cast<int64_t>(Source.st_size), static_cast<int64_t>(Source.st_blocks) * 512);
}

// What removing the old copy Old gives back: nothing when another name of the same file keeps its blocks.
inline int64_t FreedByRemoving(const struct stat& Old) {
  return Old.st_nlink == 1 ? static_cast<int64_t>(Old.st_blocks) * 512 : 0;
}
