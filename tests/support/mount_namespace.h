#pragma once
// A mount namespace of a test program's own: the loop volumes and mounts of its tests stay out of the
// host's mount table and vanish with the program, even when it is killed.

#include <string>

// Moves this process into a mount namespace of its own whose mounts do not propagate back to the host
// (mounts and unmounts of the host still reach it: a share mounted or lost during the run is seen).
// Best called while the process has one thread only.
// True when the process runs in such a namespace afterwards (also when it already did).
bool EnterPrivateMountNamespace(std::string& Error);

// Whether this process runs in a mount namespace other than the host's (that of process 1).
bool InPrivateMountNamespace();
