#pragma once
// Opens a folder that root is to write a file into, named by a path (run --json PATH, MetricsFile, the
// saved run logs, config init PATH). A user who can write a folder on that path could put a link there and
// so choose where root writes. A link on the way is followed only when it belongs to root or to the
// account this process runs as; every other one refuses the folder. Each name is looked up once, from the
// folder opened before it, and a link is judged on the descriptor its text is read from.

#include <string>

#include "util/file_descriptor.h"

// The folder open for reading (a base for openat, fsync), or not valid with Reason set (why, without the
// path).
TFileDescriptor OpenFolderByPath(const std::string& Path, std::string& Reason);

// The folder part of a file path ("." when there is none) and its last name.
std::string FolderOfPath(const std::string& Path);
std::string NameOfPath(const std::string& Path);
