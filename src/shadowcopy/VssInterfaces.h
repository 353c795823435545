#pragma once
// The snapshot service's objects as the requester sees them. Every method answers an HRESULT and hands
// its results out through reference parameters; texts are UTF-8 and belong to the caller once handed
// out. Objects are shared and live as long as someone holds them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shadowcopy/VssTypes.h"

class IVssAsync {
public:
  virtual ~IVssAsync() = default;
  // Blocks until the operation has finished; INFINITE waits without time limit.
  virtual HRESULT Wait(uint32_t Milliseconds = INFINITE) = 0;
  // The operation's own result: VSS_S_ASYNC_PENDING, VSS_S_ASYNC_FINISHED, VSS_S_ASYNC_CANCELLED or an error.
  virtual HRESULT QueryStatus(HRESULT& HrResult) = 0;
};

class IVssEnumObject {
public:
  virtual ~IVssEnumObject() = default;
  // Hands out up to Count objects into Objects; Fetched 0 ends the enumeration (answer S_FALSE).
  virtual HRESULT Next(uint32_t Count, VSS_OBJECT_PROP* Objects, uint32_t& Fetched) = 0;
};

class IVssWMFiledesc {
public:
  virtual ~IVssWMFiledesc() = default;
  virtual HRESULT GetPath(std::string& Path) = 0;
  virtual HRESULT GetFilespec(std::string& Filespec) = 0;
  virtual HRESULT GetRecursive(bool& Recursive) = 0;
  virtual HRESULT GetAlternateLocation(std::string& AlternateLocation) = 0;
};

class IVssWMComponent {
public:
  virtual ~IVssWMComponent() = default;
  virtual HRESULT GetComponentInfo(VSS_COMPONENTINFO& Info) = 0;
  virtual HRESULT FreeComponentInfo(VSS_COMPONENTINFO& Info) = 0;
  virtual HRESULT GetFile(uint32_t Index, std::shared_ptr<IVssWMFiledesc>& FileDesc) = 0;
  virtual HRESULT GetDatabaseFile(uint32_t Index, std::shared_ptr<IVssWMFiledesc>& FileDesc) = 0;
  virtual HRESULT GetDatabaseLogFile(uint32_t Index, std::shared_ptr<IVssWMFiledesc>& FileDesc) = 0;
};

class IVssExamineWriterMetadata {
public:
  virtual ~IVssExamineWriterMetadata() = default;
  virtual HRESULT GetIdentity(VSS_ID& InstanceId, VSS_ID& WriterId, std::string& WriterName,
                              VSS_USAGE_TYPE& Usage, VSS_SOURCE_TYPE& Source) = 0;
  virtual HRESULT GetRestoreMethod(VSS_RESTOREMETHOD_ENUM& Method, std::string& Service,
                                   std::string& UserProcedure, VSS_WRITERRESTORE_ENUM& WriterRestore,
                                   bool& RebootRequired, uint32_t& Mappings) = 0;
  virtual HRESULT GetFileCounts(uint32_t& IncludeFiles, uint32_t& ExcludeFiles, uint32_t& Components) = 0;
  virtual HRESULT GetExcludeFile(uint32_t Index, std::shared_ptr<IVssWMFiledesc>& FileDesc) = 0;
  virtual HRESULT GetComponent(uint32_t Index, std::shared_ptr<IVssWMComponent>& Component) = 0;
};

// Restore side: a component recorded in a backup components document.
class IVssComponent {
public:
  virtual ~IVssComponent() = default;
  virtual HRESULT GetComponentType(VSS_COMPONENT_TYPE& Type) = 0;
  virtual HRESULT GetComponentName(std::string& Name) = 0;
  virtual HRESULT GetLogicalPath(std::string& LogicalPath) = 0;
};

// Restore side: the components of one writer recorded in a backup components document.
class IVssWriterComponentsExt {
public:
  virtual ~IVssWriterComponentsExt() = default;
  virtual HRESULT GetComponentCount(uint32_t& Count) = 0;
  virtual HRESULT GetComponent(uint32_t Index, std::shared_ptr<IVssComponent>& Component) = 0;
};

// One backup (or restore) session with the service. Non-persistent snapshots made through it end when
// the last holder releases it.
class IVssBackupComponents {
public:
  virtual ~IVssBackupComponents() = default;

  // No document (std::nullopt) starts a fresh backup.
  virtual HRESULT InitializeForBackup(const std::optional<std::string>& XmlDoc) = 0;
  virtual HRESULT InitializeForRestore(const std::string& XmlDoc) = 0;
  virtual HRESULT SetContext(uint32_t Context) = 0;
  virtual HRESULT SetBackupState(bool SelectComponents, bool BackupBootableSystemState,
                                 VSS_BACKUP_TYPE BackupType, bool PartialFileSupport) = 0;

  virtual HRESULT GatherWriterMetadata(std::shared_ptr<IVssAsync>& Async) = 0;
  virtual HRESULT GetWriterMetadataCount(uint32_t& Count) = 0;
  virtual HRESULT GetWriterMetadata(uint32_t Index, VSS_ID& InstanceId,
                                    std::shared_ptr<IVssExamineWriterMetadata>& Metadata) = 0;
  virtual HRESULT AddComponent(const VSS_ID& InstanceId, const VSS_ID& WriterId, VSS_COMPONENT_TYPE Type,
                               const std::string& LogicalPath, const std::string& ComponentName) = 0;

  // The job's source entries (paths or wildcard patterns) that the snapshot must hold; given before the
  // volume is added to the set, so a provider that snapshots less than a whole volume knows what to take.
  virtual HRESULT SetSnapshotScope(const std::vector<std::string>& Entries) = 0;

  virtual HRESULT StartSnapshotSet(VSS_ID& SnapshotSetId) = 0;
  virtual HRESULT AddToSnapshotSet(const std::string& VolumeName, const VSS_ID& ProviderId,
                                   VSS_ID& SnapshotId) = 0;
  virtual HRESULT PrepareForBackup(std::shared_ptr<IVssAsync>& Async) = 0;
  virtual HRESULT GatherWriterStatus(std::shared_ptr<IVssAsync>& Async) = 0;
  virtual HRESULT GetWriterStatusCount(uint32_t& Count) = 0;
  virtual HRESULT GetWriterStatus(uint32_t Index, VSS_ID& InstanceId, VSS_ID& WriterId, std::string& WriterName,
                                  VSS_WRITER_STATE& State, HRESULT& WriterFailure) = 0;
  virtual HRESULT DoSnapshotSet(std::shared_ptr<IVssAsync>& Async) = 0;

  // Answers S_FALSE (and no enumerator) when there is no snapshot at all.
  virtual HRESULT Query(const VSS_ID& QueriedObjectId, VSS_OBJECT_TYPE QueriedObjectType,
                        VSS_OBJECT_TYPE ReturnedObjectsType, std::shared_ptr<IVssEnumObject>& Enum) = 0;
  virtual HRESULT GetSnapshotProperties(const VSS_ID& SnapshotId, VSS_SNAPSHOT_PROP& Prop) = 0;
  virtual HRESULT SaveAsXML(std::string& XmlDoc) = 0;

  virtual HRESULT GetWriterComponentsCount(uint32_t& Count) = 0;
  virtual HRESULT SetBackupSucceeded(const VSS_ID& InstanceId, const VSS_ID& WriterId, VSS_COMPONENT_TYPE Type,
                                     const std::string& LogicalPath, const std::string& ComponentName,
                                     bool Succeeded) = 0;
  virtual HRESULT BackupComplete(std::shared_ptr<IVssAsync>& Async) = 0;

  // On failure NondeletedSnapshotId names the first snapshot that was left.
  virtual HRESULT DeleteSnapshots(const VSS_ID& SourceObjectId, VSS_OBJECT_TYPE SourceObjectType,
                                  bool ForceDelete, int32_t& DeletedSnapshots, VSS_ID& NondeletedSnapshotId) = 0;
};

// The snapshot service behind the binding operations (VssAPI.h). One implementation is registered per
// process; without one the subsystem counts as unavailable.
class IVssService {
public:
  virtual ~IVssService() = default;
  virtual HRESULT CreateVssBackupComponents(std::shared_ptr<IVssBackupComponents>& Components) = 0;
  // Gives back what a property record holds; the record is left empty.
  virtual void FreeSnapshotProperties(VSS_SNAPSHOT_PROP& Prop) { Prop = VSS_SNAPSHOT_PROP{}; }
};
