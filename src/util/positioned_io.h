#pragma once
// Reads and writes at an offset that carry on until the whole range is done: a single pread or pwrite may
// move fewer bytes than asked (a signal, a share, a pipe-backed file) without anything being wrong.

#include <sys/types.h>

#include <cstddef>

// Reads Size bytes at Offset; answers the bytes read (fewer only at the end of the file), or -1 with errno.
ssize_t PreadFull(int Fd, void* Data, size_t Size, off_t Offset);

// Writes Size bytes at Offset; answers Size, or -1 with errno (ENOSPC when the file takes no more bytes).
ssize_t PwriteFull(int Fd, const void* Data, size_t Size, off_t Offset);
