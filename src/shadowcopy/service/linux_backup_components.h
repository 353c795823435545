/*
 * Declares the Linux implementation of IVssBackupComponents, which keeps one session's state on
 * top of a TLinuxSnapshotService it shares with other sessions. The private fields record how far
 * the session has come: whether it was initialized and whether for restore, the chosen context,
 * the gathered writers with their state, the snapshot scope, the current snapshot set with its
 * volumes, and the snapshots made so far. Private helpers take writer freezing and thawing,
 * snapshot taking and releasing, and property conversion out of the public calls.
 */
#pragma once
// One backup session with the Linux snapshot service (IVssBackupComponents). Its work runs inside the
// calls; async objects report finished operations. Snapshots of a context without the no-auto-release
// bit end when the object is released.

#include <memory>
#include <string>
#include <vector>

#include "shadowcopy/VssInterfaces.h"
#include "shadowcopy/service/snapshot_service.h"
#include "shadowcopy/service/writer_commands.h"
#include "shadowcopy/service/writer_definition.h"

class TLinuxBackupComponents : public IVssBackupComponents {
 public:
  // Takes the service as a shared_ptr by value, so a caller may move its reference in or share its
  // own.
  explicit TLinuxBackupComponents(std::shared_ptr<TLinuxSnapshotService> Service);
  ~TLinuxBackupComponents() override;

  HRESULT InitializeForBackup(const std::optional<std::string>& XmlDoc) override;
  HRESULT InitializeForRestore(const std::string& XmlDoc) override;
  HRESULT SetContext(uint32_t Context) override;
  HRESULT SetBackupState(bool SelectComponents, bool BackupBootableSystemState, VSS_BACKUP_TYPE BackupType,
                         bool PartialFileSupport) override;
  HRESULT GatherWriterMetadata(std::shared_ptr<IVssAsync>& Async) override;
  HRESULT GetWriterMetadataCount(uint32_t& Count) override;
  HRESULT GetWriterMetadata(uint32_t Index, VSS_ID& InstanceId,
                            std::shared_ptr<IVssExamineWriterMetadata>& Metadata) override;
  HRESULT AddComponent(const VSS_ID& InstanceId, const VSS_ID& WriterId, VSS_COMPONENT_TYPE Type,
                       const std::string& LogicalPath, const std::string& ComponentName) override;
  HRESULT SetSnapshotScope(const std::vector<std::string>& Entries) override;
  HRESULT StartSnapshotSet(VSS_ID& SnapshotSetId) override;
  HRESULT AddToSnapshotSet(const std::string& VolumeName, const VSS_ID& ProviderId, VSS_ID& SnapshotId) override;
  HRESULT PrepareForBackup(std::shared_ptr<IVssAsync>& Async) override;
  HRESULT GatherWriterStatus(std::shared_ptr<IVssAsync>& Async) override;
  HRESULT GetWriterStatusCount(uint32_t& Count) override;
  HRESULT GetWriterStatus(uint32_t Index, VSS_ID& InstanceId, VSS_ID& WriterId, std::string& WriterName,
                          VSS_WRITER_STATE& State, HRESULT& WriterFailure) override;
  HRESULT DoSnapshotSet(std::shared_ptr<IVssAsync>& Async) override;
  HRESULT Query(const VSS_ID& QueriedObjectId, VSS_OBJECT_TYPE QueriedObjectType, VSS_OBJECT_TYPE ReturnedObjectsType,
                std::shared_ptr<IVssEnumObject>& Enum) override;
  HRESULT GetSnapshotProperties(const VSS_ID& SnapshotId, VSS_SNAPSHOT_PROP& Prop) override;
  HRESULT SaveAsXML(std::string& XmlDoc) override;
  HRESULT GetWriterComponentsCount(uint32_t& Count) override;
  HRESULT SetBackupSucceeded(const VSS_ID& InstanceId, const VSS_ID& WriterId, VSS_COMPONENT_TYPE Type,
                             const std::string& LogicalPath, const std::string& ComponentName,
                             bool Succeeded) override;
  HRESULT BackupComplete(std::shared_ptr<IVssAsync>& Async) override;
  HRESULT DeleteSnapshots(const VSS_ID& SourceObjectId, VSS_OBJECT_TYPE SourceObjectType, bool ForceDelete,
                          int32_t& DeletedSnapshots, VSS_ID& NondeletedSnapshotId) override;

 private:
  // Session state for one gathered writer: its definition, the state and failure code it reports,
  // the components added from its definition, and the freeze bookkeeping with its watchdog.
  struct TWriterState {
    TWriterDefinition Definition;
    VSS_WRITER_STATE State = VSS_WS_STABLE;
    HRESULT Failure = S_OK;
    std::vector<size_t> AddedComponents;  // indexes into Definition.Components
    bool FreezeStarted = false;
    // Millisecond timestamp kept next to FreezeStarted; zero by default.
    int64_t FrozenAtMs = 0;
    std::unique_ptr<TFreezeWatchdog> Watchdog;
  };
  // One volume added to the current snapshot set: the request to pass on and the provider kinds
  // listed for it.
  struct TSetVolume {
    TSnapshotRequest Request;
    std::vector<TSnapshotProviderKind> Providers;
  };

  // Reports FInitialized to the public calls that test it before doing their work.
  bool Initialized() const { return FInitialized; }
  void FreezeWriters();
  void ThawWriters();
  void TakeSnapshots(std::vector<TSnapshotRecord>& Made, HRESULT& Result);
  void ReleaseSnapshots();
  VSS_SNAPSHOT_PROP PropertiesOf(const TSnapshotRecord& Record) const;
  std::vector<std::string> ScopeEntriesOn(const std::string& VolumeName) const;

  std::shared_ptr<TLinuxSnapshotService> FService;
  bool FInitialized = false;
  bool FDuringRestore = false;
  // Starts as VSS_CTX_BACKUP until SetContext gives another value.
  uint32_t FContext = VSS_CTX_BACKUP;
  bool FMetadataGathered = false;
  // Held through unique_ptr, so each writer's state, with its move-only watchdog, keeps one
  // address while the vector grows.
  std::vector<std::unique_ptr<TWriterState>> FWriters;
  // Separate from FScope, so a scope that was set, even to an empty list, differs from no scope at
  // all.
  bool FHasScope = false;
  std::vector<std::string> FScope;
  TGUID FSetId;                       // GUID_NULL: no set started
  bool FSetDone = false;
  std::vector<TSetVolume> FSetVolumes;
  std::vector<TSnapshotRecord> FSnapshots;  // made by this object and not yet released
};
