#pragma once
// Files that are replaced whole: written under a temporary name beside them, then renamed over them. The
// temporary's name tells who writes it ("<name>.<pid>.<start time>.<n>.tmp"), so that one left behind by
// a writer that was killed is known as such and removed, while a living writer's is left alone.

#include <sys/types.h>

#include <functional>
#include <string>

// A temporary name for Name, of this process, not given out before.
std::string WriterTemporaryName(const std::string& Name);

// Removes, in the folder open as Folder, the temporaries whose writers are gone, of the names that Matches
// accepts (Name of WriterTemporaryName); answers how many were removed. Only regular files are removed.
int RemoveDeadWriterTemporaries(int Folder, const std::function<bool(const std::string& Name)>& Matches);

// Replaces Name in the folder open as Folder with Text, mode Mode: written under a temporary made from
// TemporaryBase (the temporaries of gone writers of that base removed first), flushed to disk, renamed
// over Name, and the folder flushed. Empty on success, else why it failed (nothing then replaced).
std::string ReplaceFileAt(int Folder, const std::string& Name, const std::string& TemporaryBase,
                          const std::string& Text, mode_t Mode);
