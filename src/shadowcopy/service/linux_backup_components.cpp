/*
 * Implements a VSS-style backup-components object on Linux as a state machine over FInitialized,
 * FMetadataGathered, FSetId and FSetDone. These flags refuse calls made out of order: initialize,
 * gather writer metadata, add components and a scope, start a set, add volumes, then take the set.
 * Writers come from definition files and are frozen through armed watchdogs around the snapshots.
 * They are thawed in reverse order, and their states are reported back. The service object does
 * the actual snapshot, removal and logging work. Snapshots this object made stay in FSnapshots and
 * are removed when it ends, unless their owner pid is 0.
 */
#include "shadowcopy/service/linux_backup_components.h"

#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "shadowcopy/VssAPI.h"
#include "shadowcopy/service/private_folder.h"
#include "shadowcopy/service/volumes.h"
#include "shadowcopy/service/watchdog_record.h"
#include "shadowcopy/service/vss_objects.h"

namespace {

// Monotonic milliseconds, so freeze durations and thaw deadlines are not skewed by changes to the
// wall clock. For example, tv_sec 5 and tv_nsec 250000000 give 5250.
int64_t MonotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string HostName() {
  // The buffer is zero-filled and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even when truncated.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

// Case-insensitive comparison, used for volume names, logical paths and component names alike.
bool SameText(const std::string& A, const std::string& B) { return strcasecmp(A.c_str(), B.c_str()) == 0; }

// Both names are compared with a trailing backslash, so "X" and "X\" match. An empty name stays
// empty and matches only another empty name.
bool SameVolume(const std::string& A, const std::string& B) {
  auto norm = [](std::string s) {
    if (!s.empty() && s.back() != '\\') s += '\\';
    return s;
  };
  return SameText(norm(A), norm(B));
}

// Only the opening of the root element, without its closing '>'. SaveAsXML appends attributes
// after it, and the Initialize methods accept a document that contains it anywhere as a substring,
// without parsing.
const char* XmlRoot = "<BackupComponents xmlns=\"urn:pallaston:snapshot-service\"";

// Apostrophes are left as they are; SaveAsXML places the escaped text only inside double-quoted
// attributes.
std::string XmlEscape(const std::string& Text) {
  std::string out;
  for (char c : Text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

TLinuxBackupComponents::TLinuxBackupComponents(std::shared_ptr<TLinuxSnapshotService> Service)
    : FService(std::move(Service)) {}

// Writers are thawed before snapshots are removed. ThawWriters runs thaw commands only for writers
// whose freeze was started and not yet thawed.
TLinuxBackupComponents::~TLinuxBackupComponents() {
  ThawWriters();
  ReleaseSnapshots();
}

void TLinuxBackupComponents::ReleaseSnapshots() {
  for (const TSnapshotRecord& r : FSnapshots) {
    if (r.OwnerPid == 0) continue;  // made to outlive this object
    std::string error;
    // A failed removal is logged and noted, not retried here.
    if (!FService->RemoveSnapshot(r, error)) {
      FService->Log("Cannot remove snapshot " + GUIDToString(r.SnapshotId) + " of " + r.MountPoint + ": " + error +
                    " (the next start of the service tries again)");
      NoteSnapshotReleaseFailure("Cannot remove snapshot of " + r.MountPoint + ": " + error);
    }
  }
  // Cleared even after failures, so snapshots are never released twice by this object.
  FSnapshots.clear();
}

HRESULT TLinuxBackupComponents::InitializeForBackup(const std::optional<std::string>& XmlDoc) {
  // Only one of the two Initialize methods may succeed per object; a second call is refused.
  if (FInitialized) return VSS_E_BAD_STATE;
  // A null document is accepted; a given one only has to contain the root opening.
  if (XmlDoc && XmlDoc->find(XmlRoot) == std::string::npos) return VSS_E_INVALID_XML_DOCUMENT;
  FInitialized = true;
  FDuringRestore = false;
  return S_OK;
}

HRESULT TLinuxBackupComponents::InitializeForRestore(const std::string& XmlDoc) {
  if (FInitialized) return VSS_E_BAD_STATE;
  if (XmlDoc.find(XmlRoot) == std::string::npos) return VSS_E_INVALID_XML_DOCUMENT;
  FInitialized = true;
  FDuringRestore = true;
  return S_OK;
}

HRESULT TLinuxBackupComponents::SetContext(uint32_t Context) {
  // The context can change only after initialization and before StartSnapshotSet gives the set an
  // id.
  if (!FInitialized || !IsNullGUID(FSetId)) return VSS_E_BAD_STATE;
  FContext = Context;
  return S_OK;
}

// The backup state parameters are accepted and not stored.
HRESULT TLinuxBackupComponents::SetBackupState(bool, bool, VSS_BACKUP_TYPE, bool) {
  return FInitialized ? S_OK : VSS_E_BAD_STATE;
}

HRESULT TLinuxBackupComponents::GatherWriterMetadata(std::shared_ptr<IVssAsync>& Async) {
  Async.reset();
  if (!FInitialized) return VSS_E_BAD_STATE;
  // Metadata cannot be regathered once components were added, because AddedComponents holds
  // indexes into the definitions that reloading replaces.
  for (const auto& w : FWriters)
    if (!w->AddedComponents.empty()) return VSS_E_BAD_STATE;
  FWriters.clear();
  std::vector<std::string> errors;
  // Definitions that fail to load are logged and skipped; they do not fail the call.
  for (TWriterDefinition& d : LoadWriterDefinitions(FService->Options().WritersDir, errors)) {
    auto w = std::make_unique<TWriterState>();
    w->Definition = std::move(d);
    FWriters.push_back(std::move(w));
  }
  for (const std::string& e : errors) FService->Log("Writer definition ignored: " + e);
  FMetadataGathered = true;
  // The work is done synchronously; the async object only carries the finished result.
  Async = std::make_shared<TCompletedAsync>(S_OK);
  return S_OK;
}

HRESULT TLinuxBackupComponents::GetWriterMetadataCount(uint32_t& Count) {
  // Count is written before the state check, so it is set even when VSS_E_BAD_STATE is returned.
  Count = static_cast<uint32_t>(FWriters.size());
  return FMetadataGathered ? S_OK : VSS_E_BAD_STATE;
}

HRESULT TLinuxBackupComponents::GetWriterMetadata(uint32_t Index, VSS_ID& InstanceId,
                                                  std::shared_ptr<IVssExamineWriterMetadata>& Metadata) {
  Metadata.reset();
  if (!FMetadataGathered) return VSS_E_BAD_STATE;
  if (Index >= FWriters.size()) return E_INVALIDARG;
  InstanceId = FWriters[Index]->Definition.InstanceId;
  // Each call wraps the writer's definition in a new metadata object.
  Metadata = std::make_shared<TWriterMetadata>(FWriters[Index]->Definition);
  return S_OK;
}

HRESULT TLinuxBackupComponents::AddComponent(const VSS_ID& InstanceId, const VSS_ID& WriterId, VSS_COMPONENT_TYPE,
                                             const std::string& LogicalPath, const std::string& ComponentName) {
  if (!FMetadataGathered || FSetDone) return VSS_E_BAD_STATE;
  for (auto& w : FWriters) {
    if (w->Definition.InstanceId != InstanceId || w->Definition.WriterId != WriterId) continue;
    const auto& components = w->Definition.Components;
    // A component is found by case-insensitive logical path and name and is recorded by its index
    // in the definition's list. Adding the same index twice is refused.
    for (size_t i = 0; i < components.size(); ++i) {
      if (!SameText(components[i].LogicalPath, LogicalPath) || !SameText(components[i].Name, ComponentName)) continue;
      if (std::find(w->AddedComponents.begin(), w->AddedComponents.end(), i) != w->AddedComponents.end())
        return VSS_E_OBJECT_ALREADY_EXISTS;
      w->AddedComponents.push_back(i);
      return S_OK;
    }
  }
  // Also returned when the instance and writer ids match but no component does.
  return VSS_E_OBJECT_NOT_FOUND;
}

HRESULT TLinuxBackupComponents::SetSnapshotScope(const std::vector<std::string>& Entries) {
  if (!FInitialized || FSetDone) return VSS_E_BAD_STATE;
  // The entries replace any earlier scope; HasScope stays true even for an empty list, which later
  // makes providers that need a scope refuse.
  FHasScope = true;
  FScope = Entries;
  return S_OK;
}

HRESULT TLinuxBackupComponents::StartSnapshotSet(VSS_ID& SnapshotSetId) {
  if (!FInitialized) return VSS_E_BAD_STATE;
  if (!IsNullGUID(FSetId)) return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
  FSetId = NewGUID();
  SnapshotSetId = FSetId;
  return S_OK;
}

std::vector<std::string> TLinuxBackupComponents::ScopeEntriesOn(const std::string& VolumeName) const {
  std::vector<std::string> entries;
  // Relative entries never match. An absolute entry is judged by its folder with the trailing
  // slash kept, so "/srv/vm/disk.qcow2" looks up "/srv/vm/".
  for (const std::string& e : FScope) {
    std::string volume;
    // The entry's folder decides: an entry that is a symbolic link to another filesystem still belongs
    // here, where the copy finds the link and refuses it.
    if (!e.empty() && e[0] == '/' && VolumeNameForPath(e.substr(0, e.rfind('/') + 1), volume) &&
        SameVolume(volume, VolumeName))
      entries.push_back(e);
  }
  return entries;
}

HRESULT TLinuxBackupComponents::AddToSnapshotSet(const std::string& VolumeName, const VSS_ID& ProviderId,
                                                 VSS_ID& SnapshotId) {
  // SnapshotId stays null on every failure path.
  SnapshotId = GUID_NULL;
  if (!FInitialized || IsNullGUID(FSetId) || FSetDone) return VSS_E_BAD_STATE;
  TLinuxVolume volume;
  if (!FindLinuxVolumeByName(VolumeName, volume)) {
    FService->Log("No snapshot of \"" + VolumeName + "\": no mounted filesystem has this volume name");
    return VSS_E_OBJECT_NOT_FOUND;
  }
  // A volume is added at most once per set; names are compared case-insensitively.
  for (const TSetVolume& v : FSetVolumes)
    if (SameVolume(v.Request.VolumeName, volume.VolumeName)) return VSS_E_OBJECT_ALREADY_EXISTS;
  if (volume.IsNetwork) {
    FService->Log("No snapshot of " + volume.DisplayName + ": it is a network filesystem (" + volume.FsType + ")");
    return VSS_E_VOLUME_NOT_SUPPORTED;
  }
  // Without a provider id the service's configured kind is used; a known provider id overrides it,
  // and an unknown one is refused.
  TSnapshotProviderKind kind = FService->ProviderKind();
  if (!IsNullGUID(ProviderId)) {
    if (ProviderId == BtrfsProviderId) kind = TSnapshotProviderKind::Btrfs;
    else if (ProviderId == ReflinkProviderId) kind = TSnapshotProviderKind::Reflink;
    else if (ProviderId == LibvirtProviderId) kind = TSnapshotProviderKind::Libvirt;
    else if (ProviderId == LiveFilesProviderId && kind == TSnapshotProviderKind::None) kind = TSnapshotProviderKind::None;
    else return VSS_E_PROVIDER_NOT_REGISTERED;
  }
  TSetVolume v;
  v.Request.VolumeName = volume.VolumeName;
  v.Request.HasScope = FHasScope;
  v.Request.ScopeEntries = ScopeEntriesOn(volume.VolumeName);
  // With scope entries on this volume, the mount point comes from the first entry's folder; with
  // none, the volume's display name is used.
  v.Request.MountPoint = v.Request.ScopeEntries.empty() ? volume.DisplayName : MountPointOfPath(v.Request.ScopeEntries.front().substr(0, v.Request.ScopeEntries.front().rfind('/') + 1));
  std::string reason;
  // An empty provider list, with its reason, means no snapshot of this volume can be taken with
  // this kind.
  v.Providers = FService->ProvidersFor(v.Request, kind, reason);
  if (v.Providers.empty()) {
    FService->Log("No snapshot of " + v.Request.MountPoint + " (" + volume.FsType + ") can be taken with provider \"" +
                  SnapshotProviderKindName(kind) + "\": " + reason);
    return VSS_E_VOLUME_NOT_SUPPORTED;
  }
  // The id is handed out now, but the snapshot itself is only taken by DoSnapshotSet.
  v.Request.SnapshotId = NewGUID();
  SnapshotId = v.Request.SnapshotId;
  FSetVolumes.push_back(std::move(v));
  return S_OK;
}

HRESULT TLinuxBackupComponents::PrepareForBackup(std::shared_ptr<IVssAsync>& Async) {
  Async.reset();
  // Nothing is prepared here; only the call order is checked.
  if (!FInitialized || IsNullGUID(FSetId) || FSetDone) return VSS_E_BAD_STATE;
  Async = std::make_shared<TCompletedAsync>(S_OK);
  return S_OK;
}

HRESULT TLinuxBackupComponents::GatherWriterStatus(std::shared_ptr<IVssAsync>& Async) {
  Async.reset();
  if (!FInitialized) return VSS_E_BAD_STATE;
  Async = std::make_shared<TCompletedAsync>(S_OK);
  return S_OK;
}

HRESULT TLinuxBackupComponents::GetWriterStatusCount(uint32_t& Count) {
  Count = static_cast<uint32_t>(FWriters.size());
  return FInitialized ? S_OK : VSS_E_BAD_STATE;
}

HRESULT TLinuxBackupComponents::GetWriterStatus(uint32_t Index, VSS_ID& InstanceId, VSS_ID& WriterId,
                                                std::string& WriterName, VSS_WRITER_STATE& State,
                                                HRESULT& WriterFailure) {
  // Reports the state and failure that FreezeWriters, ThawWriters and BackupComplete left on each
  // writer.
  if (Index >= FWriters.size()) return E_INVALIDARG;
  const TWriterState& w = *FWriters[Index];
  InstanceId = w.Definition.InstanceId;
  WriterId = w.Definition.WriterId;
  WriterName = w.Definition.Name;
  State = w.State;
  WriterFailure = w.Failure;
  return S_OK;
}

void TLinuxBackupComponents::FreezeWriters() {
  // In a no-writers context no writer is frozen, so ThawWriters later finds none started.
  if (FContext & VSS_VOLSNAP_ATTR_NO_WRITERS) return;
  for (auto& w : FWriters) {
    // Only writers that had components added take part.
    if (w->AddedComponents.empty()) continue;
    const TWriterDefinition& d = w->Definition;
    w->State = VSS_WS_WAITING_FOR_FREEZE;
    // A writer without a freeze command goes straight to waiting for thaw. Because FreezeStarted
    // stays false, ThawWriters moves it on without running anything.
    if (d.FreezeCommand.empty()) {
      w->State = VSS_WS_WAITING_FOR_THAW;
      continue;
    }
    // The watchdog comes first: a freeze that nobody can undo is never started.
    w->Watchdog = std::make_unique<TFreezeWatchdog>();
    std::string error;
    // An empty state folder means the watchdog cannot be armed, so the writer fails rather than
    // freezing unwatched. Dead watchdogs get (ThawTimeout + 10) s to finish; a 30 s thaw timeout
    // gives 40000 ms.
    const std::string state = FService->StateFolder(error);
    // A killed run's watchdog still busy with this writer would thaw our freeze in the middle of the snapshot.
    if (!state.empty())
      for (const std::string& line :
           FinishDeadWatchdogs(state, d.Name, (static_cast<int64_t>(d.ThawTimeoutSeconds) + 10) * 1000))
        FService->Log(line);
    // The watchdog's limit is twice the freeze timeout, so a 30 s freeze timeout lets the watchdog
    // thaw on its own after 60 s.
    if (state.empty() || !w->Watchdog->Arm(d.Name, d.FreezeCommand, d.FreezeTimeoutSeconds, d.ThawCommand,
                                           2 * d.FreezeTimeoutSeconds, d.ThawTimeoutSeconds, error, state)) {
      w->Watchdog.reset();
      w->State = VSS_WS_FAILED_AT_FREEZE;
      w->Failure = VSS_E_WRITERERROR_NONRETRYABLE;
      FService->Log("Writer \"" + d.Name + "\" not frozen: its watchdog cannot be started: " + error);
      continue;
    }
    // Set before the freeze runs, so ThawWriters also thaws a freeze that failed or timed out
    // partway.
    w->FreezeStarted = true;
    // Run by the watchdog: it can then end the freeze for good before it thaws, whatever happens to us.
    TCommandResult result = w->Watchdog->Freeze();
    // Taken when the freeze returns; ThawWriters measures the frozen time from here.
    w->FrozenAtMs = MonotonicMs();
    if (!result.Success()) {
      w->State = VSS_WS_FAILED_AT_FREEZE;
      // A timed-out freeze is reported as a timeout, and any other failure as nonretryable.
      w->Failure = result.TimedOut ? VSS_E_WRITERERROR_TIMEOUT : VSS_E_WRITERERROR_NONRETRYABLE;
      FService->Log("Writer \"" + d.Name + "\": freeze failed: " + result.Describe(d.FreezeCommand, d.FreezeTimeoutSeconds));
      continue;
    }
    w->State = VSS_WS_WAITING_FOR_THAW;
  }
}

void TLinuxBackupComponents::ThawWriters() {
  // Writers are thawed in the reverse order of their freezing.
  for (auto it = FWriters.rbegin(); it != FWriters.rend(); ++it) {
    TWriterState& w = **it;
    if (w.State == VSS_WS_WAITING_FOR_THAW && !w.FreezeStarted) {
      w.State = VSS_WS_WAITING_FOR_BACKUP_COMPLETE;  // a writer without commands
      continue;
    }
    if (!w.FreezeStarted) continue;
    // Cleared before thawing, so a second call, such as the destructor's after DoSnapshotSet,
    // never thaws the same freeze again.
    w.FreezeStarted = false;
    const TWriterDefinition& d = w.Definition;
    int64_t frozenMs = MonotonicMs() - w.FrozenAtMs;
    // Thawed even when the freeze failed: a half-done freeze must not stay. A failing thaw is tried
    // again until the thaw's time limit has passed.
    const int64_t thawDeadline = MonotonicMs() + static_cast<int64_t>(d.ThawTimeoutSeconds) * 1000;
    TCommandResult result;
    int attempts = 0;
    while (true) {
      // The remaining seconds are rounded up and are at least 1. For example, 2300 ms left gives
      // (2300 + 999) / 1000 = 3 s for this attempt.
      int64_t left = (thawDeadline - MonotonicMs() + 999) / 1000;
      result = RunCommand(d.ThawCommand, static_cast<int>(left > 1 ? left : 1));
      ++attempts;
      // Stops on success, on a command that could not be started at all, or when less than a
      // second remains. Otherwise it waits one second and tries again.
      if (result.Success() || !result.Started || thawDeadline - MonotonicMs() < 1000) break;
      struct timespec pause {1, 0};
      nanosleep(&pause, nullptr);
    }
    // Appended (a sum that starts with a literal makes GCC 12 warn with -Wrestrict).
    if (!result.Success() && attempts > 1) {
      if (!result.Output.empty()) result.Output += '\n';
      result.Output += '(';
      result.Output += std::to_string(attempts);
      result.Output += " attempts within ";
      result.Output += std::to_string(d.ThawTimeoutSeconds);
      result.Output += " s)";
    }
    if (result.Success()) {
      // Only a successful thaw disarms the watchdog; a writer whose freeze failed is disarmed here
      // too once its thaw succeeds.
      if (w.Watchdog) w.Watchdog->Disarm();
    } else {
      // The watchdog stays armed and tries the thaw again.
      FService->Log("Writer \"" + d.Name + "\": thaw failed: " + result.Describe(d.ThawCommand, d.ThawTimeoutSeconds));
    }
    // A writer that failed at freeze keeps that state and failure even when its thaw succeeded.
    if (w.State == VSS_WS_FAILED_AT_FREEZE) continue;
    if (!result.Success()) {
      w.State = VSS_WS_FAILED_AT_THAW;
      w.Failure = result.TimedOut ? VSS_E_WRITERERROR_TIMEOUT : VSS_E_WRITERERROR_NONRETRYABLE;
    } else if (frozenMs > static_cast<int64_t>(d.FreezeTimeoutSeconds) * 1000) {
      // Its watchdog may have thawed it while the snapshot was taken.
      w.State = VSS_WS_FAILED_AT_THAW;
      w.Failure = VSS_E_WRITERERROR_TIMEOUT;
      FService->Log("Writer \"" + d.Name + "\" stayed frozen longer than its limit of " +
                    std::to_string(d.FreezeTimeoutSeconds) + " s");
    } else {
      // Only a writer that was thawed in time and frozen within its limit gets here;
      // BackupComplete later makes it stable.
      w.State = VSS_WS_WAITING_FOR_BACKUP_COMPLETE;
    }
  }
}

HRESULT TLinuxBackupComponents::DoSnapshotSet(std::shared_ptr<IVssAsync>& Async) {
  Async.reset();
  // A set runs at most once. FSetDone is set before any work, so a later call is refused even
  // after a failure.
  if (!FInitialized || IsNullGUID(FSetId) || FSetDone || FSetVolumes.empty()) return VSS_E_BAD_STATE;
  FSetDone = true;
  HRESULT result = S_OK;
  std::vector<TSnapshotRecord> made;
  try {
    // Writers stay frozen only while the snapshots are taken; the thaw below also runs after an
    // exception.
    FreezeWriters();
    TakeSnapshots(made, result);
  } catch (const std::exception& e) {
    FService->Log(std::string("Snapshot set failed: ") + e.what());
    result = VSS_E_UNEXPECTED;
  }
  ThawWriters();
  if (Failed(result)) {
    // A set is whole or not at all.
    for (const TSnapshotRecord& r : made) {
      std::string error;
      if (!FService->RemoveSnapshot(r, error)) FService->Log("Cannot remove snapshot of " + r.MountPoint + ": " + error);
    }
  } else {
    // Only a fully successful set is kept, and its snapshots are then released when this object
    // ends.
    for (TSnapshotRecord& r : made) FSnapshots.push_back(std::move(r));
  }
  // The call itself succeeds; the outcome of the set is in the async object's result.
  Async = std::make_shared<TCompletedAsync>(result);
  return S_OK;
}

// Stops at the first volume that fails, leaving Made with the snapshots already taken for
// DoSnapshotSet to remove.
void TLinuxBackupComponents::TakeSnapshots(std::vector<TSnapshotRecord>& Made, HRESULT& Result) {
  for (const TSetVolume& v : FSetVolumes) {
    TSnapshotRecord r;
    r.SnapshotSetId = FSetId;
    r.SnapshotsCount = static_cast<int32_t>(FSetVolumes.size());
    // Of the context, only these four attribute bits are kept on each record.
    r.Attributes = static_cast<int32_t>(FContext & (VSS_VOLSNAP_ATTR_PERSISTENT | VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE |
                                                    VSS_VOLSNAP_ATTR_NO_WRITERS | VSS_VOLSNAP_ATTR_TRANSPORTABLE));
    std::string reason;
    if (!FService->TakeSnapshot(v.Request, v.Providers, r, reason)) {
      FService->Log("Snapshot of " + v.Request.MountPoint + " failed: " + reason);
      Result = VSS_E_UNEXPECTED_PROVIDER_ERROR;
      return;
    }
    if (r.Provider == TSnapshotProviderKind::None)
      FService->Log("Snapshot provider \"none\": the files of " + v.Request.MountPoint +
                    " are read live, the copy is not taken from a snapshot");
    // Added to Made only after the service reports success, so Made holds just the snapshots that
    // exist.
    Made.push_back(r);
  }
}

VSS_SNAPSHOT_PROP TLinuxBackupComponents::PropertiesOf(const TSnapshotRecord& Record) const {
  VSS_SNAPSHOT_PROP p;
  p.m_SnapshotId = Record.SnapshotId;
  p.m_SnapshotSetId = Record.SnapshotSetId;
  p.m_lSnapshotsCount = Record.SnapshotsCount;
  p.m_pwszSnapshotDeviceObject = Record.DeviceObject;
  p.m_pwszOriginalVolumeName = Record.VolumeName;
  p.m_pwszOriginatingMachine = HostName();
  p.m_pwszServiceMachine = p.m_pwszOriginatingMachine;
  p.m_ProviderId = ProviderIdOf(Record.Provider);
  int32_t attributes = Record.Attributes;
  // Every snapshot except those of the provider "none" is marked differential.
  if (Record.Provider != TSnapshotProviderKind::None) attributes |= static_cast<int32_t>(VSS_VOLSNAP_ATTR_DIFFERENTIAL);
  p.m_lSnapshotAttributes = attributes;
  p.m_tsCreationTimestamp = Record.CreationTimestamp;
  p.m_eStatus = 12;  // created
  return p;
}

HRESULT TLinuxBackupComponents::Query(const VSS_ID& QueriedObjectId, VSS_OBJECT_TYPE QueriedObjectType,
                                      VSS_OBJECT_TYPE ReturnedObjectsType, std::shared_ptr<IVssEnumObject>& Enum) {
  Enum.reset();
  if (!FInitialized) return VSS_E_BAD_STATE;
  // Only the query for all snapshots is supported; any other combination is an invalid argument.
  if (!IsNullGUID(QueriedObjectId) || QueriedObjectType != VSS_OBJECT_NONE || ReturnedObjectsType != VSS_OBJECT_SNAPSHOT)
    return E_INVALIDARG;
  std::vector<VSS_SNAPSHOT_PROP> props;
  // Lists every snapshot the service knows, not only those this object made.
  for (const TSnapshotRecord& r : FService->Snapshots())
    if (r.CreationTimestamp != 0) props.push_back(PropertiesOf(r));  // 0: still being made
  // S_FALSE with no enumerator when no finished snapshot exists.
  if (props.empty()) return S_FALSE;
  Enum = std::make_shared<TSnapshotEnum>(std::move(props));
  return S_OK;
}

HRESULT TLinuxBackupComponents::GetSnapshotProperties(const VSS_ID& SnapshotId, VSS_SNAPSHOT_PROP& Prop) {
  if (!FInitialized) return VSS_E_BAD_STATE;
  TSnapshotRecord r;
  if (!FService->FindSnapshot(SnapshotId, r) || r.CreationTimestamp == 0) return VSS_E_OBJECT_NOT_FOUND;
  Prop = PropertiesOf(r);
  return S_OK;
}

HRESULT TLinuxBackupComponents::SaveAsXML(std::string& XmlDoc) {
  if (!FInitialized) return VSS_E_BAD_STATE;
  // The root opening is the same one the Initialize methods look for. Only writers with added
  // components and the snapshots this object keeps are written.
  std::string xml = std::string(XmlRoot) + " snapshotSetId=\"" + GUIDToString(FSetId) + "\" context=\"" +
                    std::to_string(FContext) + "\">\n";
  for (const auto& w : FWriters) {
    if (w->AddedComponents.empty()) continue;
    xml += "  <WriterComponents instanceId=\"" + GUIDToString(w->Definition.InstanceId) + "\" writerId=\"" +
           GUIDToString(w->Definition.WriterId) + "\">\n";
    for (size_t i : w->AddedComponents) {
      const auto& c = w->Definition.Components[i];
      xml += "    <Component logicalPath=\"" + XmlEscape(c.LogicalPath) + "\" componentName=\"" + XmlEscape(c.Name) +
             "\"/>\n";
    }
    xml += "  </WriterComponents>\n";
  }
  for (const TSnapshotRecord& r : FSnapshots)
    xml += "  <Snapshot id=\"" + GUIDToString(r.SnapshotId) + "\" volume=\"" + XmlEscape(r.VolumeName) + "\"/>\n";
  xml += "</BackupComponents>\n";
  XmlDoc = xml;
  return S_OK;
}

HRESULT TLinuxBackupComponents::GetWriterComponentsCount(uint32_t& Count) {
  Count = 0;
  if (!FInitialized) return VSS_E_BAD_STATE;
  // In a no-writers context no writer counts, matching FreezeWriters, which skips them all.
  if (FContext & VSS_VOLSNAP_ATTR_NO_WRITERS) return S_OK;
  for (const auto& w : FWriters)
    if (!w->AddedComponents.empty()) ++Count;
  return S_OK;
}

HRESULT TLinuxBackupComponents::SetBackupSucceeded(const VSS_ID& InstanceId, const VSS_ID& WriterId,
                                                   VSS_COMPONENT_TYPE, const std::string& LogicalPath,
                                                   const std::string& ComponentName, bool) {
  // Only checks that the component was added; the success flag is not stored anywhere.
  if (!FInitialized || !FSetDone) return VSS_E_BAD_STATE;
  for (const auto& w : FWriters) {
    if (w->Definition.InstanceId != InstanceId || w->Definition.WriterId != WriterId) continue;
    for (size_t i : w->AddedComponents) {
      const auto& c = w->Definition.Components[i];
      if (SameText(c.LogicalPath, LogicalPath) && SameText(c.Name, ComponentName)) return S_OK;
    }
  }
  return VSS_E_OBJECT_NOT_FOUND;
}

HRESULT TLinuxBackupComponents::BackupComplete(std::shared_ptr<IVssAsync>& Async) {
  Async.reset();
  if (!FInitialized || !FSetDone) return VSS_E_BAD_STATE;
  // Only writers that passed both freeze and thaw become stable; failed writers keep their failure
  // state.
  for (auto& w : FWriters)
    if (w->State == VSS_WS_WAITING_FOR_BACKUP_COMPLETE) w->State = VSS_WS_STABLE;
  Async = std::make_shared<TCompletedAsync>(S_OK);
  return S_OK;
}

HRESULT TLinuxBackupComponents::DeleteSnapshots(const VSS_ID& SourceObjectId, VSS_OBJECT_TYPE SourceObjectType,
                                                bool ForceDelete, int32_t& DeletedSnapshots,
                                                VSS_ID& NondeletedSnapshotId) {
  DeletedSnapshots = 0;
  NondeletedSnapshotId = GUID_NULL;
  if (!FInitialized) return VSS_E_BAD_STATE;
  std::vector<TGUID> ids;
  if (SourceObjectType == VSS_OBJECT_SNAPSHOT) {
    ids.push_back(SourceObjectId);
  } else if (SourceObjectType == VSS_OBJECT_SNAPSHOT_SET) {
    for (const TSnapshotRecord& r : FService->Snapshots())
      if (r.SnapshotSetId == SourceObjectId) ids.push_back(r.SnapshotId);
    // An unknown set is reported with its own id as the one not deleted.
    if (ids.empty()) {
      NondeletedSnapshotId = SourceObjectId;
      return VSS_E_OBJECT_NOT_FOUND;
    }
  } else {
    return E_INVALIDARG;
  }
  for (const TGUID& id : ids) {
    std::string error;
    bool notFound = false;
    // A running backup would lose its snapshot in the middle of its copy.
    TSnapshotRecord record;
    // Without ForceDelete, a snapshot that the service keeps for a living owner is skipped without
    // an error and is not counted.
    if (!ForceDelete && FService->FindSnapshot(id, record) && FService->KeepForLivingOwner(record)) continue;
    if (!FService->DeleteSnapshot(id, error, notFound)) {
      NondeletedSnapshotId = id;
      if (!notFound) FService->Log("Cannot delete snapshot " + GUIDToString(id) + ": " + error);
      // Stops at the first failure; snapshots deleted before it stay deleted and counted.
      return notFound ? VSS_E_OBJECT_NOT_FOUND : VSS_E_UNEXPECTED_PROVIDER_ERROR;
    }
    ++DeletedSnapshots;
    // Also dropped from this object's list, so the destructor does not try to remove it again.
    FSnapshots.erase(std::remove_if(FSnapshots.begin(), FSnapshots.end(),
                                    [&](const TSnapshotRecord& r) { return r.SnapshotId == id; }),
                     FSnapshots.end());
  }
  return S_OK;
}
