#pragma once
// Whether a file may give orders to a process that runs as root. A file that another user owns or can
// change (or whose folder another user can change, so the file can be swapped) would let that user choose
// the commands and paths that root runs and writes.

#include <sys/types.h>

#include <string>

// An owner that may be trusted: root, or the account this process runs as.
bool TrustedOwner(uid_t Uid);

// Why Path cannot be trusted, empty when it can: the file (when it exists) and its folder must belong to
// root or to the running account and must not be writable by group or others. When Path is a symbolic
// link, the link, the file it leads to and that file's folder are judged the same way. A missing file in
// a trusted folder is trusted. The text names the path and the fault, in German, for a message to the
// user ("/x/y.ini gehört dem Benutzer alice (1001)").
std::string UntrustedFileReason(const std::string& Path);
