#pragma once
// The run's own mount namespace: the mounts the snapshot service places (nested btrfs subvolumes) stay
// out of the host's mount table, so no other process sees them, none can be placed over a host folder,
// and all of them vanish with the process, even when it is killed.

#include <string>

// Moves this process into a mount namespace of its own whose mounts do not propagate back to the host
// (mounts and unmounts of the host still reach it: a share mounted or lost during the run is seen).
// Must be called while the process has one thread only (the front ends call it first thing in main).
// True when the process runs in such a namespace afterwards (also when it already did).
bool EnterPrivateMountNamespace(std::string& Error);

// Whether this process runs in a mount namespace other than the host's (that of process 1).
bool InPrivateMountNamespace();
