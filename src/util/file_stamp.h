#pragma once
// What tells whether a file was replaced or written since it was read: the file's identity (device and
// inode: a file replaced by a rename is another file) and its modification time and size.

#include <sys/types.h>

#include <cstdint>
#include <string>

struct TFileStamp {
  bool Exists = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  int64_t ModifiedNs = 0;
  off_t Size = 0;
  bool operator==(const TFileStamp&) const = default;
};

// The stamp of Path as it is now (following a symbolic link); Exists false when it cannot be seen.
TFileStamp TakeFileStamp(const std::string& Path);
