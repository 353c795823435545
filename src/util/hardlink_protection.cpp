/*
 * Reads the kernel's protected_hardlinks switch anew on each call, and from it decides the warning
 * text and whether a file with several names is refused.
 */
#include "util/hardlink_protection.h"

#include <fcntl.h>
#include <unistd.h>

#include "util/file_descriptor.h"

bool HardlinksProtected() {
  TFileDescriptor fd(open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC));
  char value = '1';
  // Unknown counts as protected: the kernels this runs on have had it on by default for years.
  if (!fd.Valid() || read(fd.Fd(), &value, 1) != 1) return true;
  // Only the first byte is looked at, and only '0' counts as off.
  return value != '0';
}

std::string HardlinkProtectionWarning() {
  if (HardlinksProtected()) return std::string();
  return "fs.protected_hardlinks is 0: users can give files they cannot read a second name in folders they "
         "can write; source files with more than one name in a folder that others than their owner can write "
         "are skipped";
}

std::string HardlinkRefusal(const struct stat& File, const struct stat& Folder) {
  if (File.st_nlink <= 1) return std::string();
  // Others can write the folder when someone else owns it or its group or other write bit is set;
  // the /proc read comes last, only for such a file.
  const bool othersWrite = Folder.st_uid != File.st_uid || (Folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!othersWrite || HardlinksProtected()) return std::string();
  return "it has " + std::to_string(File.st_nlink) +
         " names and lies in a folder that others than its owner can write (fs.protected_hardlinks is 0)";
}
