#pragma once
// The temporary file that the running copy writes into. A program that is ended at once (a second
// Ctrl+C) removes it from its signal handler, so no half-written hidden copy stays at the destination.

#include <string>

// The copy writes into Path from now on (one copy at a time in a process).
void RegisterCopyTemporary(const std::string& Path);
// The copy has renamed or removed its temporary file.
void ForgetCopyTemporary();
// Removes the registered temporary file. Async-signal-safe: only for a signal handler that ends the
// process right afterwards.
void UnlinkCopyTemporaryFromSignal();
