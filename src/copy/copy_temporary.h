#pragma once
// The temporary file that the running copy writes into. A program that is ended at once (a second
// Ctrl+C) removes it from its signal handler, so no half-written hidden copy stays at the destination.
// The file is named relative to the open target folder, so the removal never follows a path that
// someone may have changed since.
//
// A copy that is killed outright (SIGKILL, a power loss) cannot remove its file. The file's name tells
// who writes it (host, process id and start time), and its writer holds an exclusive flock on it for as
// long as it writes; the next copy of that name into that folder on the same host knows a file whose
// writer no longer runs and that nobody holds as a leftover and removes it. Another host's temporaries are
// never touched: whether their writer runs is known only there, and an flock does not reach between the
// hosts of every share (sshfs locks on the client only).

#include <sys/types.h>

#include <string>
#include <vector>

// The copy writes into Name inside the folder open as Folder from now on (one copy at a time in a
// process). Folder stays open until ForgetCopyTemporary.
void RegisterCopyTemporary(int Folder, const std::string& Name);
// The copy has renamed or removed its temporary file.
void ForgetCopyTemporary();
// Removes the registered temporary file. Async-signal-safe: only for a signal handler that ends the
// process right afterwards.
void UnlinkCopyTemporaryFromSignal();

// The start of every temporary name of Name: ".<Name>.pallaston-" (Name shortened for long names); the
// whole name is ".<Name>.pallaston-<host>.<pid>.<start>.<6 random letters>".
std::string CopyTemporaryPrefix(const std::string& Name);
// Creates a new temporary file for Name in Folder, for writing: registered for the signal handler before
// it exists (a signal between the creation and the registration would leave it behind) and locked as
// live. Answers the descriptor (owned by the caller; closing it ends the lock) or -1 with errno set.
int CreateCopyTemporary(int Folder, const std::string& Name, mode_t Mode, std::string& TemporaryName);
// Makes the file Existing of Folder, open as Fd for writing, the temporary of Name: locked as live,
// registered for the signal handler and renamed to a new temporary name, never over another file. 0, or
// -1 with errno set (Existing then keeps its name).
int AdoptAsCopyTemporary(int Folder, const std::string& Name, const std::string& Existing, int Fd,
                         std::string& TemporaryName);
// Removes the temporary files of Name in Folder that this host made, this account owns and no live writer
// holds; answers their names.
std::vector<std::string> SweepStaleCopyTemporaries(int Folder, const std::string& Name);
