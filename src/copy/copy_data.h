#pragma once
// Moves the bytes of one open source file into one open destination file: the data loop of a file copy,
// with its progress, its termination check and the dropping of the pages it has passed from the cache.
// Opening, naming and renaming the files is the caller's business.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct TCopyDataRequest {
  int SourceFd = -1;
  int DestinationFd = -1;
  // Bytes per read and per write of the block loop.
  size_t BufferSize = 0;
  // Whether the pages passed through (source, and destination once written back) leave the page cache.
  bool DropCache = true;
  // Names used in the error texts.
  std::string SourceName;
  std::string DestinationName;
  // Told how many more bytes of the source have been passed, after each step.
  std::function<void(int64_t Bytes)> OnProgress;
  // Asked after each step whether the copy is to stop.
  std::function<bool()> Terminated;
};

struct TCopyDataResult {
  // Bytes of the source passed.
  int64_t Bytes = 0;
  // The copy stopped on a termination request before it was complete.
  bool CutShort = false;
  // Empty when the copy is complete and on disk; otherwise the log line that says why not.
  std::string Error;
  bool Ok() const { return Error.empty() && !CutShort; }
};

// Copies the source from its current position to the destination and writes the destination through to
// the disk.
TCopyDataResult CopyData(const TCopyDataRequest& Request);
