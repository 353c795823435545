#pragma once
// Whether the kernel stops users from hard-linking files they do not own (fs.protected_hardlinks=1).
// Without it, a user who can write a source folder can give a file that only root may read a second name
// there, and root would copy it as a file of that folder. Where the protection is off, a file with more
// than one name in a folder that others than its owner can write is skipped.

#include <sys/stat.h>

#include <string>

bool HardlinksProtected();
// The warning for the log and config check; empty while the kernel protects hard links.
std::string HardlinkProtectionWarning();
// Why the file File (found in the folder Folder) is skipped; empty when it is copied.
std::string HardlinkRefusal(const struct stat& File, const struct stat& Folder);
