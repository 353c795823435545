#pragma once
// Runs a piece of a test where a job's copy worker stands: in a child process that has entered the
// mount namespace of the snapshot shown under a device folder (with its nested snapshots mounted).

#include <functional>
#include <string>

// Body's answer, or "error: ..." when the namespace could not be entered or the child failed.
std::string InSnapshotNamespace(const std::string& DeviceObject, const std::function<std::string()>& Body);
