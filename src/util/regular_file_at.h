#pragma once
// Opens a file in a folder that other people write to (a target share) only when it is a regular file.
//
// Whoever writes the share can put anything under a name that this program reads: a device node (a
// share mounted without "nodev" lets a user make one), a pipe, a socket. An open for reading is not
// free of effects on those (a watchdog device reboots the host when it is opened and closed, a tape
// rewinds, a pipe blocks). So the name is first looked up without opening anything (O_PATH, never
// following a link), judged by fstat, and only a regular file is then opened, through the very
// descriptor that was judged: nothing can be swapped in between.

#include <sys/stat.h>

#include <string>

#include "util/file_descriptor.h"

struct TRegularFileAt {
  TFileDescriptor File;  // open as asked, or not valid
  // Of the file judged (also when it was refused for its kind); once it is open, as its server tells now
  // (see RefreshAttributes).
  struct stat Stat {};
  bool Exists = false;   // the name is there (as a regular file or as anything else)
  std::string Why;       // when File is not valid: "not a regular file", or the system's error text
  int Errno = 0;         // ENOENT when nothing has the name; EINVAL for another kind of file
};

// Name is a single name in the folder open as Folder; Flags are the access mode and flags of open(2)
// (O_CREAT and O_TRUNC are not for this).
TRegularFileAt OpenRegularFileAt(int Folder, const std::string& Name, int Flags);

// Has the kernel ask the filesystem for the attributes of the file open as Fd now, so that fstat and
// reads see its size and times as they are. A share that caches them (sshfs keeps them for 20 s, and the
// kernel its copy for 1 s) shows a file that another host replaced as it was before: its old size
// limits what a read gets, its old time and size make it look like the copy before. sshfs asks its
// server again when a file is opened; a forced statx then takes that answer into the kernel.
void RefreshAttributes(int Fd);
