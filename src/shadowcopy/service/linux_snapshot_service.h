#pragma once
// The front ends' entry into the Linux snapshot service: registering it makes the shadow copy subsystem
// available (IsVssApiAvailable) and removes snapshots left behind by processes that died holding them.
//
//   TSnapshotServiceOptions options;
//   options.Provider = Settings.Programm.SnapshotProvider;    // "auto", "btrfs", "reflink", "none"
//   options.WritersDir = Settings.Programm.WritersDir;
//   options.StateDir = Settings.Programm.SnapshotStateDir;
//   options.OnLogMessage = [](const std::string& Line) { AddLog(Line); };
//   RegisterLinuxSnapshotService(options);

#include <memory>

#include "shadowcopy/service/snapshot_options.h"

class TLinuxSnapshotService;

// Registers the service for this process (replacing an earlier registration) and runs its start-up
// cleanup. Answers the engine, which tests and admin commands may use directly.
std::shared_ptr<TLinuxSnapshotService> RegisterLinuxSnapshotService(const TSnapshotServiceOptions& Options);
