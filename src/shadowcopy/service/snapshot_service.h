#pragma once
// The engine of the Linux snapshot service, shared by every backup components object of the process:
// it chooses the provider of a volume, takes and removes snapshots, keeps their records in the state
// folder, and removes the snapshots of processes that died while holding them.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "shadowcopy/service/snapshot_options.h"
#include "shadowcopy/service/snapshot_providers.h"
#include "shadowcopy/service/snapshot_record.h"
#include "util/guid.h"

// The provider ids the service reports (and accepts in AddToSnapshotSet).
extern const TGUID BtrfsProviderId;
extern const TGUID ReflinkProviderId;
extern const TGUID LiveFilesProviderId;
extern const TGUID LibvirtProviderId;
TGUID ProviderIdOf(TSnapshotProviderKind Kind);

class TLinuxSnapshotService {
 public:
  explicit TLinuxSnapshotService(TSnapshotServiceOptions Options);

  const TSnapshotServiceOptions& Options() const { return FOptions; }
  TSnapshotProviderKind ProviderKind() const { return FProviderKind; }

  // Opens the state folder and, unless the options ask for a read-only service, removes every snapshot
  // whose owner is gone: those of the state folder and those found in the private folders of the mounted
  // local filesystems (a crash before a reboot). Answers how many were removed.
  int Start();

  // The state folder, created and checked; empty with a reason when it cannot be used.
  std::string StateFolder(std::string& Error);

  // Sends one line to the configured receiver (standard error without one).
  void Log(const std::string& Text) const;

  // The providers to try for a volume, in order, given the configured (or requested) kind; empty with a
  // reason when none can serve it.
  std::vector<TSnapshotProviderKind> ProvidersFor(const TSnapshotRequest& Request, TSnapshotProviderKind Kind,
                                                  std::string& Reason) const;

  // Takes a snapshot with the first provider of Providers that succeeds and records it. Record carries
  // the set id, count and attributes on entry; on success it holds everything else.
  bool TakeSnapshot(const TSnapshotRequest& Request, const std::vector<TSnapshotProviderKind>& Providers,
                    TSnapshotRecord& Record, std::string& Reason);

  // Removes a snapshot's data and its record. False with a reason when something stays (the record then
  // stays as well, so a later start tries again), and when its folder is missing or was replaced while
  // its record says it lives.
  bool RemoveSnapshot(const TSnapshotRecord& Record, std::string& Error);

  // Every snapshot whose owner lives (or that has no owner), from the state folder and the private
  // folders of the mounted local filesystems, oldest first. Changes nothing.
  std::vector<TSnapshotRecord> Snapshots();
  bool FindSnapshot(const TGUID& SnapshotId, TSnapshotRecord& Record);
  // Every recorded snapshot, those whose owner is gone as well, oldest first. Changes nothing.
  std::vector<TSnapshotRecord> AllSnapshots();

  // Whether a deletion through the requester must leave this snapshot alone: its owner is another process
  // that still runs, and the options do not allow it. Such a snapshot is logged and counted.
  bool KeepForLivingOwner(const TSnapshotRecord& Record);
  int KeptSnapshots() const { return FKept; }

  // Removes the snapshot with this id; false with a reason (unknown id or a removal that failed).
  bool DeleteSnapshot(const TGUID& SnapshotId, std::string& Error, bool& NotFound);

 private:
  int RemoveOrphans();
  std::vector<TSnapshotRecord> AllRecords();

  TSnapshotServiceOptions FOptions;
  TSnapshotProviderKind FProviderKind = TSnapshotProviderKind::Auto;
  TSnapshotStore FStore;
  mutable std::mutex FMutex;
  std::atomic<int> FKept{0};
};
