#pragma once
// The temporary file that the running copy writes into. A program that is ended at once (a second
// Ctrl+C) removes it from its signal handler, so no half-written hidden copy stays at the destination.
// The file is named relative to the open target folder, so the removal never follows a path that
// someone may have changed since.

#include <string>

// The copy writes into Name inside the folder open as Folder from now on (one copy at a time in a
// process). Folder stays open until ForgetCopyTemporary.
void RegisterCopyTemporary(int Folder, const std::string& Name);
// The copy has renamed or removed its temporary file.
void ForgetCopyTemporary();
// Removes the registered temporary file. Async-signal-safe: only for a signal handler that ends the
// process right afterwards.
void UnlinkCopyTemporaryFromSignal();
