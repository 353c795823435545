#include "shadowcopy/service/snapshot_service.h"

#include <unistd.h>

#include <iostream>

#include "shadowcopy/VssTypes.h"
#include "shadowcopy/service/private_folder.h"
#include "shadowcopy/service/volumes.h"

const TGUID BtrfsProviderId{0x6C8A3B52, 0x0F0E, 0x4B43, {0x9E, 0x7A, 0x62, 0x74, 0x72, 0x66, 0x73, 0x01}};
const TGUID ReflinkProviderId{0x6C8A3B52, 0x0F0E, 0x4B43, {0x9E, 0x7A, 0x72, 0x65, 0x66, 0x6C, 0x6B, 0x02}};
const TGUID LiveFilesProviderId{0x6C8A3B52, 0x0F0E, 0x4B43, {0x9E, 0x7A, 0x6C, 0x69, 0x76, 0x65, 0x00, 0x03}};

const TGUID LibvirtProviderId{0x6C8A3B52, 0x0F0E, 0x4B43, {0x9E, 0x7A, 0x6C, 0x76, 0x69, 0x72, 0x74, 0x04}};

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
  if (!ParseSnapshotProviderKind(FOptions.Provider, FProviderKind)) {
    Log("Unknown snapshot provider \"" + FOptions.Provider + "\"; \"auto\" is used");
    FProviderKind = TSnapshotProviderKind::Auto;
  }
}

void TLinuxSnapshotService::Log(const std::string& Text) const {
  if (FOptions.OnLogMessage) FOptions.OnLogMessage(Text);
  else std::cerr << "pallaston snapshot service: " << Text << std::endl;
}

int TLinuxSnapshotService::Start() {
  std::lock_guard<std::mutex> guard(FMutex);
  std::string error;
  if (!FStore.Open(error)) {
    Log("Snapshot records unavailable: " + error);
    return 0;
  }
  return RemoveOrphans();
}

int TLinuxSnapshotService::RemoveOrphans() {
  TSnapshotStoreLock lock(FStore.Folder());
  int removed = 0;
  for (const TSnapshotRecord& r : FStore.LoadAll()) {
    if (IsRecordOwnerAlive(r)) continue;
    std::string error;
    if (RemoveSnapshotData(r, error)) {
      FStore.Remove(r.SnapshotId);
      ++removed;
      Log("Removed snapshot " + GUIDToString(r.SnapshotId) + " of " + r.MountPoint + " left behind by process " +
          std::to_string(r.OwnerPid));
    } else {
      Log("Cannot remove snapshot " + GUIDToString(r.SnapshotId) + " left behind by process " +
          std::to_string(r.OwnerPid) + ": " + error);
    }
  }
  return removed;
}

std::vector<TSnapshotProviderKind> TLinuxSnapshotService::ProvidersFor(const TSnapshotRequest& Request,
                                                                       TSnapshotProviderKind Kind,
                                                                       std::string& Reason) const {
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
      if (CanUseBtrfs(Request, btrfsWhy)) providers.push_back(TSnapshotProviderKind::Btrfs);
      if (CanUseReflink(Request, reflinkWhy)) providers.push_back(TSnapshotProviderKind::Reflink);
      // Asked only when the filesystem cannot help: the daemon is not bothered for every job.
      if (providers.empty() && CanUseLibvirt(Request, FOptions.LibvirtURI, libvirtWhy))
        providers.push_back(TSnapshotProviderKind::Libvirt);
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
    if (!FStore.Open(error)) {
      Reason = "the snapshot cannot be recorded: " + error;
      return false;
    }
  }
  std::vector<std::string> reasons;
  for (TSnapshotProviderKind kind : Providers) {
    TSnapshotRecord r = Record;
    r.SnapshotId = Request.SnapshotId;
    r.VolumeName = Request.VolumeName;
    r.MountPoint = Request.MountPoint;
    r.Provider = kind;
    r.OwnerPid = getpid();
    r.OwnerStartTime = ProcessStartTime(r.OwnerPid);
    // Recorded before anything is made, so that a crash in between still leaves a record to clean up by.
    if (kind != TSnapshotProviderKind::None) r.PrivateFolder = SnapshotFolderRoot(Request.MountPoint) + "/" + GUIDToString(r.SnapshotId);
    {
      std::lock_guard<std::mutex> guard(FMutex);
      if (!FStore.Save(r, error)) {
        Reason = "the snapshot cannot be recorded: " + error;
        return false;
      }
    }
    bool ok = false;
    std::string why;
    switch (kind) {
      case TSnapshotProviderKind::Btrfs: ok = CreateBtrfsSnapshot(Request, r, why); break;
      case TSnapshotProviderKind::Reflink: ok = CreateReflinkSnapshot(Request, r, why); break;
      case TSnapshotProviderKind::Libvirt:
        ok = CreateLibvirtSnapshot(
            Request, FOptions.LibvirtURI, r,
            [this](const TSnapshotRecord& Planned, std::string& Error) {
              std::lock_guard<std::mutex> guard(FMutex);
              return FStore.Save(Planned, Error);
            },
            [this](const std::string& Line) { Log(Line); }, why);
        break;
      case TSnapshotProviderKind::None:
        CreateLiveSnapshot(Request, r);
        ok = true;
        break;
      case TSnapshotProviderKind::Auto: why = "no provider chosen"; break;
    }
    std::lock_guard<std::mutex> guard(FMutex);
    if (!ok) {
      std::string ignored;
      if (RemoveSnapshotData(r, ignored)) FStore.Remove(r.SnapshotId);
      reasons.push_back(why);
      continue;
    }
    r.CreationTimestamp = FileTimeNow();
    if (r.Attributes & static_cast<int32_t>(VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE)) {
      // Made to outlive its maker: only a deletion ends it.
      r.OwnerPid = 0;
      r.OwnerStartTime = 0;
    }
    if (!FStore.Save(r, error)) {
      std::string ignored;
      if (RemoveSnapshotData(r, ignored)) FStore.Remove(r.SnapshotId);
      Reason = "the snapshot cannot be recorded: " + error;
      return false;
    }
    Record = r;
    return true;
  }
  Reason.clear();
  for (const std::string& r : reasons) Reason += (Reason.empty() ? "" : "; ") + r;
  if (Reason.empty()) Reason = "no snapshot provider can serve the volume";
  return false;
}

bool TLinuxSnapshotService::RemoveSnapshot(const TSnapshotRecord& Record, std::string& Error) {
  std::lock_guard<std::mutex> guard(FMutex);
  if (!RemoveSnapshotData(Record, Error)) return false;
  FStore.Remove(Record.SnapshotId);
  return true;
}

std::vector<TSnapshotRecord> TLinuxSnapshotService::Snapshots() {
  std::lock_guard<std::mutex> guard(FMutex);
  std::vector<TSnapshotRecord> live;
  for (TSnapshotRecord& r : FStore.LoadAll())
    if (IsRecordOwnerAlive(r)) live.push_back(std::move(r));
  return live;
}

bool TLinuxSnapshotService::FindSnapshot(const TGUID& SnapshotId, TSnapshotRecord& Record) {
  std::lock_guard<std::mutex> guard(FMutex);
  return FStore.Load(SnapshotId, Record);
}

bool TLinuxSnapshotService::DeleteSnapshot(const TGUID& SnapshotId, std::string& Error, bool& NotFound) {
  std::lock_guard<std::mutex> guard(FMutex);
  TSnapshotRecord r;
  NotFound = !FStore.Load(SnapshotId, r);
  if (NotFound) {
    Error = "no snapshot " + GUIDToString(SnapshotId);
    return false;
  }
  if (!RemoveSnapshotData(r, Error)) return false;
  FStore.Remove(SnapshotId);
  return true;
}
