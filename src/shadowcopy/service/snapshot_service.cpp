/*
 * Runs the snapshot service. It picks the providers that can serve a volume, takes a snapshot with
 * the first one that succeeds, lists and deletes snapshots, and removes those whose owner is gone.
 * Each snapshot is known twice: by a record file in the state folder (TSnapshotStore), and by a
 * durable record inside its private folder. The durable record is written as soon as the folder
 * exists, so the snapshot is found again when a reboot empties the state folder. FMutex guards the
 * store within this process, and RemoveOrphans also takes the folder's file lock against other
 * processes. RemoveSnapshotData is the teardown that each path here uses to end a snapshot.
 */
#include "shadowcopy/service/snapshot_service.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "shadowcopy/VssTypes.h"
#include "shadowcopy/service/private_folder.h"
#include "shadowcopy/service/service_log_capture.h"
#include "shadowcopy/service/snapshot_mounts.h"
#include "shadowcopy/service/volumes.h"

// Fixed ids, one for each concrete provider; they share their first fields and differ only in the
// last bytes.
const TGUID BtrfsProviderId{0x6C8A3B52, 0x0F0E, 0x4B43, {0x9E, 0x7A, 0x62, 0x74, 0x72, 0x66, 0x73, 0x01}};
const TGUID ReflinkProviderId{0x6C8A3B52, 0x0F0E, 0x4B43, {0x9E, 0x7A, 0x72, 0x65, 0x66, 0x6C, 0x6B, 0x02}};
const TGUID LiveFilesProviderId{0x6C8A3B52, 0x0F0E, 0x4B43, {0x9E, 0x7A, 0x6C, 0x69, 0x76, 0x65, 0x00, 0x03}};

const TGUID LibvirtProviderId{0x6C8A3B52, 0x0F0E, 0x4B43, {0x9E, 0x7A, 0x6C, 0x76, 0x69, 0x72, 0x74, 0x04}};

// A snapshot that TakeSnapshot completes never records Auto (an Auto attempt fails), so Auto maps
// to GUID_NULL.
TGUID ProviderIdOf(TSnapshotProviderKind Kind) {
  switch (Kind) {
    case TSnapshotProviderKind::Btrfs: return BtrfsProviderId;
    case TSnapshotProviderKind::Reflink: return ReflinkProviderId;
    case TSnapshotProviderKind::None: return LiveFilesProviderId;
    case TSnapshotProviderKind::Libvirt: return LibvirtProviderId;
    case TSnapshotProviderKind::Auto: break;
  }
  return GUID_NULL;
}

TLinuxSnapshotService::TLinuxSnapshotService(TSnapshotServiceOptions Options)
    : FOptions(std::move(Options)), FStore(FOptions.StateDir) {
  // An unknown provider name does not stop the service: it is logged and Auto is used instead.
  if (!ParseSnapshotProviderKind(FOptions.Provider, FProviderKind)) {
    Log("Unknown snapshot provider \"" + FOptions.Provider + "\"; \"auto\" is used");
    FProviderKind = TSnapshotProviderKind::Auto;
  }
}

void TLinuxSnapshotService::Log(const std::string& Text) const {
  // When TServiceLogCapture::Capture takes the line, it goes nowhere else; otherwise the
  // configured callback gets it, or standard error when no callback is set.
  if (TServiceLogCapture::Capture(Text)) return;
  if (FOptions.OnLogMessage) FOptions.OnLogMessage(Text);
  else std::cerr << "pallaston snapshot service: " << Text << std::endl;
}

int TLinuxSnapshotService::Start() {
  std::lock_guard<std::mutex> guard(FMutex);
  // Read-only uses skip the store entirely: no folder is created, nothing is removed, and the
  // result is 0.
  if (!FOptions.RemoveLeftovers) return 0;
  std::string error;
  if (!FStore.Open(error)) {
    // A state folder that cannot be opened is only logged; the service still starts and reports 0
    // removals.
    Log("Snapshot records unavailable: " + error);
    return 0;
  }
  return RemoveOrphans();
}

std::string TLinuxSnapshotService::StateFolder(std::string& Error) {
  std::lock_guard<std::mutex> guard(FMutex);
  return FStore.Open(Error) ? FStore.Folder() : std::string();
}

namespace {
std::string LeftBehindBy(const TSnapshotRecord& R) {
  // An OwnerPid of -1 marks an owner that is unknown and gone. A boot id that differs from the
  // current one means the owner ran before the last reboot. Example: pid 4242 with an old boot id
  // reads "left behind by process 4242 of an earlier boot".
  if (R.OwnerPid < 0) return "left behind by an unknown process";
  std::string text = "left behind by process " + std::to_string(R.OwnerPid);
  if (!R.OwnerBootId.empty() && R.OwnerBootId != CurrentBootId()) text += " of an earlier boot";
  return text;
}
}  // namespace

int TLinuxSnapshotService::RemoveOrphans() {
  // The file lock makes two processes' cleanups of the same folder run one after the other; FMutex
  // is already held by Start.
  TSnapshotStoreLock lock(FStore.Folder());
  if (int halfWritten = FStore.RemoveDeadTemporaries())
    Log("Removed " + std::to_string(halfWritten) + " half-written snapshot record(s) of killed processes");
  int removed = 0;
  std::vector<TSnapshotRecord> dead;
  std::vector<TSnapshotRecord> stateRecords = FStore.LoadAll();
  for (const TSnapshotRecord& r : stateRecords)
    if (!IsRecordOwnerAlive(r)) dead.push_back(r);
  // After a crash and a reboot the state folder is empty: the private folders still know their owners.
  for (const TSnapshotRecord& r : FindDurableRecords(FOptions.SearchesMountPoint)) {
    if (IsRecordOwnerAlive(r)) continue;
    // Each durable record falls into one of three cases by id. A dead state record is replaced by
    // the durable one. An id missing from the state folder is added. An id whose state record has
    // a living owner is left alone.
    auto same = [&](const TSnapshotRecord& O) { return O.SnapshotId == r.SnapshotId; };
    auto known = std::find_if(dead.begin(), dead.end(), same);
    if (known != dead.end()) *known = r;  // where it was found is where it is
    else if (std::none_of(stateRecords.begin(), stateRecords.end(), same)) dead.push_back(r);
  }
  for (const TSnapshotRecord& r : dead) {
    std::string error;
    // The state record is removed only when the data went; a failed removal keeps it, so the next
    // start tries again. Only successes are counted.
    if (RemoveSnapshotData(r, false, error)) {
      FStore.Remove(r.SnapshotId);
      ++removed;
      Log("Removed snapshot " + GUIDToString(r.SnapshotId) + " of " + r.MountPoint + " " + LeftBehindBy(r));
    } else {
      Log("Cannot remove snapshot " + GUIDToString(r.SnapshotId) + " of " + r.MountPoint + " " + LeftBehindBy(r) +
          ": " + error);
    }
  }
  return removed;
}

std::vector<TSnapshotProviderKind> TLinuxSnapshotService::ProvidersFor(const TSnapshotRequest& Request,
                                                                       TSnapshotProviderKind Kind,
                                                                       std::string& Reason) const {
  // Returns the providers to try, in order. Reason is set only when the list comes back empty, and
  // None is always accepted.
  std::vector<TSnapshotProviderKind> providers;
  std::string why;
  switch (Kind) {
    case TSnapshotProviderKind::None:
      providers.push_back(Kind);
      break;
    case TSnapshotProviderKind::Btrfs:
      if (CanUseBtrfs(Request, why)) providers.push_back(Kind);
      else Reason = why;
      break;
    case TSnapshotProviderKind::Reflink:
      if (CanUseReflink(Request, why)) providers.push_back(Kind);
      else Reason = why;
      break;
    case TSnapshotProviderKind::Libvirt:
      if (CanUseLibvirt(Request, FOptions.LibvirtURI, why)) providers.push_back(Kind);
      else Reason = why;
      break;
    case TSnapshotProviderKind::Auto: {
      std::string btrfsWhy, reflinkWhy, libvirtWhy;
      // Btrfs and reflink can both be listed, btrfs first, so a failed btrfs snapshot falls back
      // to reflink. Example: btrfs refused and reflink usable gives {Reflink} and leaves Reason as
      // it was.
      if (CanUseBtrfs(Request, btrfsWhy)) providers.push_back(TSnapshotProviderKind::Btrfs);
      if (CanUseReflink(Request, reflinkWhy)) providers.push_back(TSnapshotProviderKind::Reflink);
      // Asked only when the filesystem cannot help: the daemon is not bothered for every job.
      if (providers.empty() && CanUseLibvirt(Request, FOptions.LibvirtURI, libvirtWhy))
        providers.push_back(TSnapshotProviderKind::Libvirt);
      // The refusals of all three providers are kept, joined by "; ".
      if (providers.empty()) Reason = btrfsWhy + "; " + reflinkWhy + "; " + libvirtWhy;
      break;
    }
  }
  return providers;
}

bool TLinuxSnapshotService::TakeSnapshot(const TSnapshotRequest& Request,
                                         const std::vector<TSnapshotProviderKind>& Providers, TSnapshotRecord& Record,
                                         std::string& Reason) {
  std::string error;
  {
    std::lock_guard<std::mutex> guard(FMutex);
    // A state folder that cannot hold records stops the request before any provider makes
    // anything.
    if (!FStore.Open(error)) {
      Reason = "the snapshot cannot be recorded: " + error;
      return false;
    }
  }
  std::vector<std::string> reasons;
  for (TSnapshotProviderKind kind : Providers) {
    // Each attempt starts from the caller's Record, so fields it carries, such as Attributes,
    // reach every attempt. The id, volume, mount point and owner are set here.
    TSnapshotRecord r = Record;
    r.SnapshotId = Request.SnapshotId;
    r.VolumeName = Request.VolumeName;
    r.MountPoint = Request.MountPoint;
    r.Provider = kind;
    // PID, start time, PID namespace and boot id together let another process tell later whether
    // this owner still lives, even after PID reuse or a reboot.
    r.OwnerPid = getpid();
    r.OwnerStartTime = ProcessStartTime(r.OwnerPid);
    r.OwnerPidNamespace = OwnPidNamespace();
    r.OwnerBootId = CurrentBootId();
    const std::string name = SnapshotProviderKindName(kind);
    // Recorded before anything is made, so that a crash in between still leaves a record to clean up by.
    if (kind != TSnapshotProviderKind::None) r.PrivateFolder = PrivateFolderPath(Request.MountPoint, r.SnapshotId);
    {
      std::lock_guard<std::mutex> guard(FMutex);
      if (!FStore.Save(r, error)) {
        Reason = "the snapshot cannot be recorded: " + error;
        return false;
      }
    }
    // Removes what this attempt made. The record is dropped only when the data went, so a
    // half-removed snapshot keeps its record for a later cleanup.
    auto undo = [&]() {
      std::lock_guard<std::mutex> guard(FMutex);
      std::string ignored;
      if (RemoveSnapshotData(r, false, ignored)) FStore.Remove(r.SnapshotId);
    };
    TPrivateFolder folder;
    if (kind != TSnapshotProviderKind::None) {
      // The folder carries its own record from its first moment on: found again even after a reboot.
      if (!CreatePrivateFolder(Request.MountPoint, r.SnapshotId, folder, error)) {
        undo();
        reasons.push_back(name + ": " + error);
        continue;
      }
      // Until here both fields are 0, the record's mark for a folder that is not known yet.
      r.FolderDevice = static_cast<uint64_t>(folder.Device);
      r.FolderInode = static_cast<uint64_t>(folder.Inode);
      std::lock_guard<std::mutex> guard(FMutex);
      // Both the folder's own record and the state record must be written before the provider
      // runs. If either fails, this provider is abandoned and the next one is tried.
      if (!WriteDurableRecord(folder, r, error) || !FStore.Save(r, error)) {
        std::string ignored;
        if (RemoveSnapshotData(r, false, ignored)) FStore.Remove(r.SnapshotId);
        reasons.push_back(name + ": " + error);
        continue;
      }
    }
    bool ok = false;
    std::string why;
    // Whatever ends the attempt, what it made goes with its folder: an error thrown half-way would
    // otherwise leave the folder and its record to the next start.
    try {
      // FMutex is not held while a provider works; the libvirt SaveRecord callback locks it
      // itself.
      switch (kind) {
        case TSnapshotProviderKind::Btrfs: ok = CreateBtrfsSnapshot(Request, folder, r, why); break;
        case TSnapshotProviderKind::Reflink: ok = CreateReflinkSnapshot(Request, folder, r, why); break;
        case TSnapshotProviderKind::Libvirt:
          ok = CreateLibvirtSnapshot(
              Request, folder, FOptions.LibvirtURI, FStore.Folder(), r,
              [this, &folder](const TSnapshotRecord& Planned, std::string& Error) {
                std::lock_guard<std::mutex> guard(FMutex);
                return WriteDurableRecord(folder, Planned, Error) && FStore.Save(Planned, Error);
              },
              [this](const std::string& Line) { Log(Line); }, why);
          break;
        case TSnapshotProviderKind::None:
          CreateLiveSnapshot(Request, r);
          ok = true;
          break;
        // Auto reaches this switch only when the caller put it into Providers, and that attempt
        // fails.
        case TSnapshotProviderKind::Auto: why = "no provider chosen"; break;
      }
    } catch (const std::exception& e) {
      // Only std::exception is caught; its message is prefixed with the provider's name.
      ok = false;
      why = name + ": " + e.what();
    }
    if (!ok) {
      // A failed provider's data and record are removed before the next provider is tried, and
      // every failure's reason is kept.
      undo();
      reasons.push_back(why);
      continue;
    }
    r.CreationTimestamp = FileTimeNow();
    // With OwnerPid 0, RecordOwnerPresence always reports Alive, so no orphan cleanup removes the
    // snapshot.
    if (r.Attributes & static_cast<int32_t>(VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE)) {
      // Made to outlive its maker: only a deletion ends it.
      r.OwnerPid = 0;
      r.OwnerStartTime = 0;
      r.OwnerPidNamespace = TPidNamespace();
    }
    std::lock_guard<std::mutex> guard(FMutex);
    // The final writes store the durable record (for snapshots with a folder), then the state
    // record. If either fails, the finished snapshot is removed and the call returns at once,
    // without trying the remaining providers.
    if ((kind != TSnapshotProviderKind::None && !WriteDurableRecord(folder, r, error)) || !FStore.Save(r, error)) {
      std::string ignored;
      if (RemoveSnapshotData(r, false, ignored)) FStore.Remove(r.SnapshotId);
      Reason = "the snapshot cannot be recorded: " + error;
      return false;
    }
    Record = r;
    return true;
  }
  // Either every provider failed or none was given. The reasons are joined in order by "; ", or a
  // generic reason is used when Providers was empty.
  Reason.clear();
  for (const std::string& r : reasons) Reason += (Reason.empty() ? "" : "; ") + r;
  if (Reason.empty()) Reason = "no snapshot provider can serve the volume";
  return false;
}

bool TLinuxSnapshotService::RemoveSnapshot(const TSnapshotRecord& Record, std::string& Error) {
  std::lock_guard<std::mutex> guard(FMutex);
  TSnapshotRecord stored;
  // Deleted through another session meanwhile: nothing left to do.
  if (!Record.PrivateFolder.empty() && !FStore.Load(Record.SnapshotId, stored)) {
    std::string ignored;
    RemoveSnapshotData(Record, false, ignored);
    return true;
  }
  if (!RemoveSnapshotData(Record, true, Error)) return false;
  // The state record is removed only after the data, so a failed removal keeps it for another
  // attempt.
  FStore.Remove(Record.SnapshotId);
  return true;
}

std::vector<TSnapshotRecord> TLinuxSnapshotService::AllRecords() {
  // Merges state records with durable ones by id, the state record winning, then sorts oldest
  // first. Takes no lock itself: both callers hold FMutex.
  std::vector<TSnapshotRecord> all = FStore.LoadAll();
  for (TSnapshotRecord& r : FindDurableRecords(FOptions.SearchesMountPoint))
    if (std::none_of(all.begin(), all.end(), [&](const TSnapshotRecord& O) { return O.SnapshotId == r.SnapshotId; }))
      all.push_back(std::move(r));
  std::stable_sort(all.begin(), all.end(), [](const TSnapshotRecord& A, const TSnapshotRecord& B) {
    return A.CreationTimestamp < B.CreationTimestamp;
  });
  return all;
}

std::vector<TSnapshotRecord> TLinuxSnapshotService::Snapshots() {
  std::lock_guard<std::mutex> guard(FMutex);
  std::vector<TSnapshotRecord> live;
  // Snapshots with dead owners are left out; Unseen owners count as alive, so their snapshots are
  // listed.
  for (TSnapshotRecord& r : AllRecords())
    if (IsRecordOwnerAlive(r)) live.push_back(std::move(r));
  return live;
}

std::vector<TSnapshotRecord> TLinuxSnapshotService::AllSnapshots() {
  std::lock_guard<std::mutex> guard(FMutex);
  // Every record is returned, whatever its owner's state.
  return AllRecords();
}

bool TLinuxSnapshotService::KeepForLivingOwner(const TSnapshotRecord& Record) {
  // Not kept when deleting live owners is allowed, when the snapshot has no owner (0), when its
  // owner is unknown and gone (-1), or when this process owns it.
  if (FOptions.DeleteLiveOwners || Record.OwnerPid <= 0 || IsOwnedByThisProcess(Record)) return false;
  const TProcessPresence owner = RecordOwnerPresence(Record);
  if (owner == TProcessPresence::Gone) return false;
  // FKept counts each snapshot kept this way, and the log line names the option that deletes it
  // anyway.
  ++FKept;
  Log("Snapshot " + GUIDToString(Record.SnapshotId) + " of " + Record.MountPoint + " is kept: it belongs to process " +
      std::to_string(Record.OwnerPid) +
      (owner == TProcessPresence::Unseen ? " of another PID namespace, which cannot be seen from here and may still run"
                                         : ", which is still running") +
      " (--force deletes it)");
  return true;
}

bool TLinuxSnapshotService::FindSnapshot(const TGUID& SnapshotId, TSnapshotRecord& Record) {
  std::lock_guard<std::mutex> guard(FMutex);
  // The state folder is tried first; the durable records on the searched mounts are used when it
  // lacks the record, for example after a reboot.
  if (FStore.Load(SnapshotId, Record)) return true;
  for (TSnapshotRecord& r : FindDurableRecords(FOptions.SearchesMountPoint))
    if (r.SnapshotId == SnapshotId) {
      Record = std::move(r);
      return true;
    }
  return false;
}

bool TLinuxSnapshotService::DeleteSnapshot(const TGUID& SnapshotId, std::string& Error, bool& NotFound) {
  TSnapshotRecord r;
  NotFound = !FindSnapshot(SnapshotId, r);
  if (NotFound) {
    Error = "no snapshot " + GUIDToString(SnapshotId);
    return false;
  }
  // FindSnapshot takes and releases FMutex, so the mutex is taken again here for the removal.
  std::lock_guard<std::mutex> guard(FMutex);
  if (!RemoveSnapshotData(r, false, Error)) return false;
  // The mounts remembered for the snapshot's DeviceObject are forgotten only after its data is
  // removed; a failed removal keeps both the mounts and the record.
  ForgetSnapshotMounts(r.DeviceObject);
  FStore.Remove(SnapshotId);
  return true;
}
