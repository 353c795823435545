#pragma once
// The Linux snapshot service as copy jobs use it in tests: registered for the test's lifetime with a state
// folder and a writers folder of its own, so tests never meet snapshots of other processes.

#include <memory>
#include <string>
#include <vector>

#include "support/loop_volume.h"

class TLinuxSnapshotService;

class TJobSnapshotService {
public:
  explicit TJobSnapshotService(const std::string& Provider = "auto");
  ~TJobSnapshotService();
  TJobSnapshotService(const TJobSnapshotService&) = delete;
  TJobSnapshotService& operator=(const TJobSnapshotService&) = delete;

  const std::string& StateDir() const { return FStateDir; }
  const std::string& WritersDir() const { return FWritersDir; }
  // Ids of the snapshots of this process that the service still records.
  std::vector<std::string> Snapshots() const;

private:
  TTempFolder FFolder;
  std::string FStateDir;
  std::string FWritersDir;
  std::shared_ptr<TLinuxSnapshotService> FService;
};
