#pragma once
// The service's options as the settings file gives them (section "Program": SnapshotProvider,
// WritersDir, SnapshotStateDir). Front ends register the service with these at start:
//   RegisterLinuxSnapshotService(SnapshotServiceOptionsFrom(Settings.Programm(), LogLine));

#include <functional>
#include <string>

#include "shadowcopy/service/snapshot_options.h"

class TProgramm;

TSnapshotServiceOptions SnapshotServiceOptionsFrom(const TProgramm& Programm,
                                                   std::function<void(const std::string&)> OnLogMessage = nullptr);
