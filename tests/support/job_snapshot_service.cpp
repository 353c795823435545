#include "support/job_snapshot_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include "shadowcopy/service/linux_snapshot_service.h"
#include "shadowcopy/service/snapshot_service.h"
#include "util/guid.h"

TJobSnapshotService::TJobSnapshotService(const std::string& Provider)
    : FStateDir(FFolder.Path() + "/state"), FWritersDir(FFolder.Path() + "/writers.d") {
  mkdir(FStateDir.c_str(), 0700);
  mkdir(FWritersDir.c_str(), 0755);
  TSnapshotServiceOptions options;
  options.Provider = Provider;
  options.StateDir = FStateDir;
  options.WritersDir = FWritersDir;
  options.OnLogMessage = [](const std::string&) {};
  options.SearchesMountPoint = IsOwnTestVolume;
  FService = RegisterLinuxSnapshotService(options);
}

TJobSnapshotService::~TJobSnapshotService() = default;

std::vector<std::string> TJobSnapshotService::Snapshots() const {
  std::vector<std::string> ids;
  // The service also sees the live snapshots of other programs on this machine's volumes (another test
  // program running beside this one): only those of this process are the job's.
  for (const TSnapshotRecord& record : FService->Snapshots())
    if (record.OwnerPid == getpid()) ids.push_back(GUIDToString(record.SnapshotId));
  return ids;
}
