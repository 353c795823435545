/*
 * Fakes a VSS backup API for tests by script: TScriptedVss holds the writers, snapshots, canned
 * document and per-call failures, and Record logs every call to Calls and answers with the HRESULT
 * scripted in Fail for that name, or S_OK. CreateVssBackupComponents hands out a TScriptSession,
 * and the session hands out async, writer-metadata, component, file-description and enumerator
 * objects. Each holds a shared_ptr to the same service, so they all write one call log and work on
 * one snapshot list. Calls on those helper objects are logged with a dotted name, which
 * SessionCalls uses to leave them out.
 */
#include "support/scripted_vss.h"

#include <algorithm>

namespace {

std::string B(bool Value) { return Value ? "true" : "false"; }

// Stands for a started operation; nothing runs in the background, so Wait returns at once with
// whatever is scripted for "<Operation>.Wait".
class TScriptAsync : public IVssAsync {
public:
  TScriptAsync(std::shared_ptr<TScriptedVss> Service, std::string Operation)
      : FService(std::move(Service)), FOperation(std::move(Operation)) {}
  HRESULT Wait(uint32_t Milliseconds) override {
    return FService->Record(FOperation + ".Wait", Milliseconds == INFINITE ? "INFINITE" : std::to_string(Milliseconds));
  }
  // The operation's own result comes from AsyncResult keyed by the bare operation name, e.g.
  // "DoSnapshotSet", and defaults to finished; a scripted failure of QueryStatus itself leaves
  // HrResult untouched.
  HRESULT QueryStatus(HRESULT& HrResult) override {
    const HRESULT Hr = FService->Record(FOperation + ".QueryStatus");
    if (Failed(Hr)) return Hr;
    auto It = FService->AsyncResult.find(FOperation);
    HrResult = It == FService->AsyncResult.end() ? VSS_S_ASYNC_FINISHED : It->second;
    return S_OK;
  }

private:
  std::shared_ptr<TScriptedVss> FService;
  std::string FOperation;
};

class TScriptFiledesc : public IVssWMFiledesc {
public:
  // Holds its own copy of the file entry, so it stays valid after the component or metadata object
  // that handed it out is gone.
  TScriptFiledesc(std::shared_ptr<TScriptedVss> Service, TScriptFile File) : FService(std::move(Service)), FFile(std::move(File)) {}
  HRESULT GetPath(std::string& Path) override { return Answer("Filedesc.GetPath", Path, FFile.Path); }
  HRESULT GetFilespec(std::string& Filespec) override { return Answer("Filedesc.GetFilespec", Filespec, FFile.Filespec); }
  HRESULT GetRecursive(bool& Recursive) override {
    const HRESULT Hr = FService->Record("Filedesc.GetRecursive");
    if (Succeeded(Hr)) Recursive = FFile.Recursive;
    return Hr;
  }
  HRESULT GetAlternateLocation(std::string& Location) override {
    return Answer("Filedesc.GetAlternateLocation", Location, FFile.AlternateLocation);
  }

private:
  // Shared by the string getters: the out value is written only when the scripted result is a
  // success.
  HRESULT Answer(const char* Name, std::string& Out, const std::string& Value) {
    const HRESULT Hr = FService->Record(Name);
    if (Succeeded(Hr)) Out = Value;
    return Hr;
  }
  std::shared_ptr<TScriptedVss> FService;
  TScriptFile FFile;
};

class TScriptWMComponent : public IVssWMComponent {
public:
  TScriptWMComponent(std::shared_ptr<TScriptedVss> Service, TScriptComponent Component)
      : FService(std::move(Service)), FComponent(std::move(Component)) {}
  // Counts are taken from the scripted lists, so a caller sizing its loops from cFileCount,
  // cDatabases and cLogFiles reaches exactly the entries Hand can return.
  HRESULT GetComponentInfo(VSS_COMPONENTINFO& Info) override {
    const HRESULT Hr = FService->Record("Component.GetComponentInfo");
    if (Failed(Hr)) return Hr;
    Info.type = FComponent.Type;
    Info.bstrLogicalPath = FComponent.LogicalPath;
    Info.bstrComponentName = FComponent.Name;
    Info.bstrCaption = FComponent.Caption;
    Info.bNotifyOnBackupComplete = FComponent.NotifyOnBackupComplete;
    Info.bSelectable = FComponent.Selectable;
    Info.cFileCount = static_cast<uint32_t>(FComponent.Files.size());
    Info.cDatabases = static_cast<uint32_t>(FComponent.Databases.size());
    Info.cLogFiles = static_cast<uint32_t>(FComponent.LogFiles.size());
    return S_OK;
  }
  HRESULT FreeComponentInfo(VSS_COMPONENTINFO& Info) override {
    // Info is cleared before the call is logged, so it is reset even when a failure is scripted
    // for FreeComponentInfo.
    Info = VSS_COMPONENTINFO{};
    return FService->Record("Component.FreeComponentInfo");
  }
  HRESULT GetFile(uint32_t Index, std::shared_ptr<IVssWMFiledesc>& FileDesc) override {
    return Hand("Component.GetFile", FComponent.Files, Index, FileDesc);
  }
  HRESULT GetDatabaseFile(uint32_t Index, std::shared_ptr<IVssWMFiledesc>& FileDesc) override {
    return Hand("Component.GetDatabaseFile", FComponent.Databases, Index, FileDesc);
  }
  HRESULT GetDatabaseLogFile(uint32_t Index, std::shared_ptr<IVssWMFiledesc>& FileDesc) override {
    return Hand("Component.GetDatabaseLogFile", FComponent.LogFiles, Index, FileDesc);
  }

private:
  HRESULT Hand(const char* Name, const std::vector<TScriptFile>& Files, uint32_t Index,
               std::shared_ptr<IVssWMFiledesc>& FileDesc) {
    // The index goes into the log, e.g. "Component.GetFile(2)", and is logged before the range
    // check, so an out-of-range call is still recorded and then answers E_INVALIDARG.
    const HRESULT Hr = FService->Record(Name, std::to_string(Index));
    if (Failed(Hr)) return Hr;
    if (Index >= Files.size()) return E_INVALIDARG;
    FileDesc = std::make_shared<TScriptFiledesc>(FService, Files[Index]);
    return S_OK;
  }
  std::shared_ptr<TScriptedVss> FService;
  TScriptComponent FComponent;
};

class TScriptMetadata : public IVssExamineWriterMetadata {
public:
  TScriptMetadata(std::shared_ptr<TScriptedVss> Service, TScriptWriter Writer)
      : FService(std::move(Service)), FWriter(std::move(Writer)) {}
  // Usage and source are fixed for every scripted writer; only the ids and the name come from the
  // script.
  HRESULT GetIdentity(VSS_ID& InstanceId, VSS_ID& WriterId, std::string& WriterName, VSS_USAGE_TYPE& Usage,
                      VSS_SOURCE_TYPE& Source) override {
    const HRESULT Hr = FService->Record("Metadata.GetIdentity");
    if (Failed(Hr)) return Hr;
    InstanceId = FWriter.InstanceId;
    WriterId = FWriter.WriterId;
    WriterName = FWriter.Name;
    Usage = VSS_UT_USERDATA;
    Source = VSS_ST_NONTRANSACTEDDB;
    return S_OK;
  }
  HRESULT GetRestoreMethod(VSS_RESTOREMETHOD_ENUM& Method, std::string& Service, std::string& UserProcedure,
                           VSS_WRITERRESTORE_ENUM& WriterRestore, bool& RebootRequired, uint32_t& Mappings) override {
    const HRESULT Hr = FService->Record("Metadata.GetRestoreMethod");
    if (Failed(Hr)) return Hr;
    Method = FWriter.RestoreMethod;
    // No restore service, user procedure or alternate mappings are ever reported.
    Service.clear();
    UserProcedure.clear();
    WriterRestore = FWriter.RestoreConditions;
    RebootRequired = FWriter.RebootRequired;
    Mappings = 0;
    return S_OK;
  }
  HRESULT GetFileCounts(uint32_t& IncludeFiles, uint32_t& ExcludeFiles, uint32_t& Components) override {
    const HRESULT Hr = FService->Record("Metadata.GetFileCounts");
    if (Failed(Hr)) return Hr;
    // Include files are never reported; exclusions and components come from the script's lists.
    IncludeFiles = 0;
    ExcludeFiles = static_cast<uint32_t>(FWriter.ExcludeFiles.size());
    Components = static_cast<uint32_t>(FWriter.Components.size());
    return S_OK;
  }
  HRESULT GetExcludeFile(uint32_t Index, std::shared_ptr<IVssWMFiledesc>& FileDesc) override {
    const HRESULT Hr = FService->Record("Metadata.GetExcludeFile", std::to_string(Index));
    if (Failed(Hr)) return Hr;
    if (Index >= FWriter.ExcludeFiles.size()) return E_INVALIDARG;
    FileDesc = std::make_shared<TScriptFiledesc>(FService, FWriter.ExcludeFiles[Index]);
    return S_OK;
  }
  HRESULT GetComponent(uint32_t Index, std::shared_ptr<IVssWMComponent>& Component) override {
    const HRESULT Hr = FService->Record("Metadata.GetComponent", std::to_string(Index));
    if (Failed(Hr)) return Hr;
    if (Index >= FWriter.Components.size()) return E_INVALIDARG;
    Component = std::make_shared<TScriptWMComponent>(FService, FWriter.Components[Index]);
    return S_OK;
  }

private:
  std::shared_ptr<TScriptedVss> FService;
  TScriptWriter FWriter;
};

// Iterates over a copy of the snapshot list taken when Query ran, so snapshots deleted or created
// afterwards do not change what it returns.
class TScriptEnum : public IVssEnumObject {
public:
  TScriptEnum(std::shared_ptr<TScriptedVss> Service, std::vector<VSS_SNAPSHOT_PROP> Snapshots)
      : FService(std::move(Service)), FSnapshots(std::move(Snapshots)) {}
  HRESULT Next(uint32_t Count, VSS_OBJECT_PROP* Objects, uint32_t& Fetched) override {
    Fetched = 0;
    const HRESULT Hr = FService->Record("Enum.Next", std::to_string(Count));
    if (Failed(Hr)) return Hr;
    // Objects must hold Count entries. With three snapshots, Next(2) fetches two and returns S_OK,
    // the next Next(2) fetches one and returns S_FALSE, and any later call fetches none with
    // S_FALSE.
    while (Fetched < Count && FPos < FSnapshots.size()) {
      Objects[Fetched].Type = VSS_OBJECT_SNAPSHOT;
      Objects[Fetched].Obj.Snap = FSnapshots[FPos++];
      ++Fetched;
    }
    return Fetched == Count ? S_OK : S_FALSE;
  }

private:
  std::shared_ptr<TScriptedVss> FService;
  std::vector<VSS_SNAPSHOT_PROP> FSnapshots;
  size_t FPos = 0;
};

} // namespace

// One backup session; its non-persistent snapshots end with it.
class TScriptSession : public IVssBackupComponents {
public:
  explicit TScriptSession(std::shared_ptr<TScriptedVss> Service) : FService(std::move(Service)) {}
  // Logs "Release", then removes from the shared list the snapshots this session created whose
  // attributes lack the persistent bit; persistent ones and those of other sessions stay for later
  // sessions to find.
  ~TScriptSession() override {
    FService->Record("Release");
    auto& Snaps = FService->Snapshots;
    Snaps.erase(std::remove_if(Snaps.begin(), Snaps.end(),
                               [&](const VSS_SNAPSHOT_PROP& P) {
                                 return std::find(FCreated.begin(), FCreated.end(), P.m_SnapshotId) != FCreated.end() &&
                                        !(P.m_lSnapshotAttributes & VSS_VOLSNAP_ATTR_PERSISTENT);
                               }),
                Snaps.end());
  }

  HRESULT InitializeForBackup(const std::optional<std::string>& XmlDoc) override {
    // An absent document is logged as "NULL", so it can be told apart from an empty string, which
    // would log the bare name without parentheses.
    return FService->Record("InitializeForBackup", XmlDoc ? *XmlDoc : "NULL");
  }
  HRESULT InitializeForRestore(const std::string& XmlDoc) override { return FService->Record("InitializeForRestore", XmlDoc); }
  HRESULT SetContext(uint32_t Context) override {
    const HRESULT Hr = FService->Record("SetContext", std::to_string(Context));
    // The context is kept only on success; DoSnapshotSet later derives each snapshot's attributes
    // from it.
    if (Succeeded(Hr)) FContext = Context;
    return Hr;
  }
  HRESULT SetBackupState(bool SelectComponents, bool Bootable, VSS_BACKUP_TYPE Type, bool Partial) override {
    // Logged as four comma-separated values with the backup type as its number, e.g.
    // "SetBackupState(true,false,<n>,false)".
    return FService->Record("SetBackupState",
                            B(SelectComponents) + "," + B(Bootable) + "," + std::to_string(Type) + "," + B(Partial));
  }
  HRESULT GatherWriterMetadata(std::shared_ptr<IVssAsync>& Async) override { return Start("GatherWriterMetadata", Async); }
  HRESULT GetWriterMetadataCount(uint32_t& Count) override {
    const HRESULT Hr = FService->Record("GetWriterMetadataCount");
    if (Succeeded(Hr)) Count = static_cast<uint32_t>(FService->Writers.size());
    return Hr;
  }
  HRESULT GetWriterMetadata(uint32_t Index, VSS_ID& InstanceId, std::shared_ptr<IVssExamineWriterMetadata>& Metadata) override {
    const HRESULT Hr = FService->Record("GetWriterMetadata", std::to_string(Index));
    if (Failed(Hr)) return Hr;
    if (Index >= FService->Writers.size()) return E_INVALIDARG;
    InstanceId = FService->Writers[Index].InstanceId;
    Metadata = std::make_shared<TScriptMetadata>(FService, FService->Writers[Index]);
    return S_OK;
  }
  HRESULT AddComponent(const VSS_ID& InstanceId, const VSS_ID& WriterId, VSS_COMPONENT_TYPE Type,
                       const std::string& LogicalPath, const std::string& ComponentName) override {
    const HRESULT Hr = FService->Record("AddComponent", GUIDToString(InstanceId) + "," + GUIDToString(WriterId) + "," +
                                                            std::to_string(Type) + "," + LogicalPath + "," + ComponentName);
    // Each writer instance is counted once however many components are added for it;
    // GetWriterComponentsCount reports this count.
    if (Succeeded(Hr) && std::find(FWritersWithComponents.begin(), FWritersWithComponents.end(), InstanceId) ==
                             FWritersWithComponents.end())
      FWritersWithComponents.push_back(InstanceId);
    return Hr;
  }
  HRESULT SetSnapshotScope(const std::vector<std::string>& Entries) override {
    std::string Text;
    // Entries are joined with "|": {"a","b"} logs "SetSnapshotScope(a|b)", and an empty list logs
    // the bare name.
    for (const auto& E : Entries) Text += (Text.empty() ? "" : "|") + E;
    return FService->Record("SetSnapshotScope", Text);
  }
  HRESULT StartSnapshotSet(VSS_ID& SnapshotSetId) override {
    const HRESULT Hr = FService->Record("StartSnapshotSet");
    if (Failed(Hr)) return Hr;
    // The set id is kept for DoSnapshotSet, which stamps it on every snapshot of the set.
    SnapshotSetId = FSetId = FService->NewId();
    return S_OK;
  }
  HRESULT AddToSnapshotSet(const std::string& VolumeName, const VSS_ID& ProviderId, VSS_ID& SnapshotId) override {
    const HRESULT Hr = FService->Record("AddToSnapshotSet", VolumeName + "," + GUIDToString(ProviderId));
    if (Failed(Hr)) return Hr;
    // An empty volume name is logged and then refused; accepted volumes are remembered with their
    // new snapshot ids until DoSnapshotSet.
    if (VolumeName.empty()) return VSS_E_OBJECT_NOT_FOUND;
    SnapshotId = FService->NewId();
    FVolumes.emplace_back(VolumeName, SnapshotId);
    return S_OK;
  }
  HRESULT PrepareForBackup(std::shared_ptr<IVssAsync>& Async) override { return Start("PrepareForBackup", Async); }
  HRESULT GatherWriterStatus(std::shared_ptr<IVssAsync>& Async) override { return Start("GatherWriterStatus", Async); }
  HRESULT GetWriterStatusCount(uint32_t& Count) override {
    const HRESULT Hr = FService->Record("GetWriterStatusCount");
    if (Succeeded(Hr)) Count = static_cast<uint32_t>(FService->Writers.size());
    return Hr;
  }
  HRESULT GetWriterStatus(uint32_t Index, VSS_ID& InstanceId, VSS_ID& WriterId, std::string& WriterName,
                          VSS_WRITER_STATE& State, HRESULT& WriterFailure) override {
    const HRESULT Hr = FService->Record("GetWriterStatus", std::to_string(Index));
    if (Failed(Hr)) return Hr;
    if (Index >= FService->Writers.size()) return E_INVALIDARG;
    const TScriptWriter& W = FService->Writers[Index];
    InstanceId = W.InstanceId;
    WriterId = W.WriterId;
    WriterName = W.Name;
    // The state reported is the one the script gives for the last phase set by Start, falling back
    // to stable; e.g. after PrepareForBackup and then GatherWriterStatus it is
    // StateAfter["PrepareForBackup"].
    auto It = W.StateAfter.find(FPhase);
    State = It == W.StateAfter.end() ? VSS_WS_STABLE : It->second;
    WriterFailure = W.Failure;
    return S_OK;
  }
  HRESULT DoSnapshotSet(std::shared_ptr<IVssAsync>& Async) override {
    // Start logs the call, sets the phase and hands out the async object; the snapshots then exist
    // at once, before any Wait.
    const HRESULT Hr = Start("DoSnapshotSet", Async);
    if (Failed(Hr)) return Hr;
    for (const auto& [Volume, Id] : FVolumes) {
      VSS_SNAPSHOT_PROP P;
      P.m_SnapshotId = Id;
      P.m_SnapshotSetId = FSetId;
      P.m_lSnapshotsCount = static_cast<int32_t>(FVolumes.size());
      // Device names number the shared list: with two snapshots already present, a set of two
      // volumes gets DevicePrefix plus "3" and then "4", since each push_back grows the list.
      P.m_pwszSnapshotDeviceObject = FService->DevicePrefix + std::to_string(FService->Snapshots.size() + 1);
      P.m_pwszOriginalVolumeName = Volume;
      P.m_pwszOriginatingMachine = FService->Machine;
      P.m_pwszServiceMachine = FService->Machine;
      P.m_ProviderId = FService->ProviderId;
      // Attributes are the session context with the delayed-postsnapshot bit cleared, so a context
      // that includes VSS_VOLSNAP_ATTR_PERSISTENT yields snapshots that outlive the session.
      P.m_lSnapshotAttributes = static_cast<int32_t>(FContext & ~VSS_VOLSNAP_ATTR_DELAYED_POSTSNAPSHOT);
      P.m_tsCreationTimestamp = FService->CreationTime;
      FService->Snapshots.push_back(P);
      FCreated.push_back(Id);
    }
    return S_OK;
  }
  HRESULT Query(const VSS_ID& QueriedObjectId, VSS_OBJECT_TYPE QueriedType, VSS_OBJECT_TYPE ReturnedType,
                std::shared_ptr<IVssEnumObject>& Enum) override {
    const HRESULT Hr = FService->Record("Query", GUIDToString(QueriedObjectId) + "," + std::to_string(QueriedType) + "," +
                                                     std::to_string(ReturnedType));
    if (Failed(Hr)) return Hr;
    // Query logs its arguments but filters nothing: every snapshot in the shared list is returned,
    // and an empty list answers S_FALSE with Enum left as it was.
    if (FService->Snapshots.empty()) return S_FALSE;
    Enum = std::make_shared<TScriptEnum>(FService, FService->Snapshots);
    return S_OK;
  }
  HRESULT GetSnapshotProperties(const VSS_ID& SnapshotId, VSS_SNAPSHOT_PROP& Prop) override {
    const HRESULT Hr = FService->Record("GetSnapshotProperties", GUIDToString(SnapshotId));
    if (Failed(Hr)) return Hr;
    for (const auto& P : FService->Snapshots)
      if (P.m_SnapshotId == SnapshotId) {
        // The caller receives a copy; FreeSnapshotProperties only counts frees and clears it.
        Prop = P;
        return S_OK;
      }
    return VSS_E_OBJECT_NOT_FOUND;
  }
  HRESULT SaveAsXML(std::string& XmlDoc) override {
    const HRESULT Hr = FService->Record("SaveAsXML");
    // Answers with the canned Document whatever the session did.
    if (Succeeded(Hr)) XmlDoc = FService->Document;
    return Hr;
  }
  HRESULT GetWriterComponentsCount(uint32_t& Count) override {
    const HRESULT Hr = FService->Record("GetWriterComponentsCount");
    if (Succeeded(Hr)) Count = static_cast<uint32_t>(FWritersWithComponents.size());
    return Hr;
  }
  HRESULT SetBackupSucceeded(const VSS_ID& InstanceId, const VSS_ID& WriterId, VSS_COMPONENT_TYPE Type,
                             const std::string& LogicalPath, const std::string& ComponentName, bool Succeeded) override {
    return FService->Record("SetBackupSucceeded", GUIDToString(InstanceId) + "," + GUIDToString(WriterId) + "," +
                                                      std::to_string(Type) + "," + LogicalPath + "," + ComponentName +
                                                      "," + B(Succeeded));
  }
  HRESULT BackupComplete(std::shared_ptr<IVssAsync>& Async) override { return Start("BackupComplete", Async); }
  HRESULT DeleteSnapshots(const VSS_ID& SourceObjectId, VSS_OBJECT_TYPE SourceType, bool ForceDelete, int32_t& Deleted,
                          VSS_ID& Nondeleted) override {
    Deleted = 0;
    const HRESULT Hr = FService->Record("DeleteSnapshots", GUIDToString(SourceObjectId) + "," + std::to_string(SourceType) +
                                                               "," + B(ForceDelete));
    if (Failed(Hr)) {
      // A scripted failure reports the requested object as not deleted and removes nothing.
      Nondeleted = SourceObjectId;
      return Hr;
    }
    auto& Snaps = FService->Snapshots;
    const auto Before = Snaps.size();
    Snaps.erase(std::remove_if(Snaps.begin(), Snaps.end(),
                               [&](const VSS_SNAPSHOT_PROP& P) {
                                 // A set id removes every snapshot of that set; any other type
                                 // matches a single snapshot id. Deleting a two-volume set by its
                                 // id gives Deleted 2.
                                 return SourceType == VSS_OBJECT_SNAPSHOT_SET ? P.m_SnapshotSetId == SourceObjectId
                                                                              : P.m_SnapshotId == SourceObjectId;
                               }),
                Snaps.end());
    Deleted = static_cast<int32_t>(Before - Snaps.size());
    // Nothing matched: the id is returned as not deleted with VSS_E_OBJECT_NOT_FOUND.
    if (Deleted == 0) {
      Nondeleted = SourceObjectId;
      return VSS_E_OBJECT_NOT_FOUND;
    }
    return S_OK;
  }

private:
  HRESULT Start(const std::string& Operation, std::shared_ptr<IVssAsync>& Async) {
    const HRESULT Hr = FService->Record(Operation);
    if (Failed(Hr)) return Hr;
    // The two gather calls leave the phase as it was, so writer status keeps describing the last
    // real step of the backup.
    if (Operation != "GatherWriterStatus" && Operation != "GatherWriterMetadata") FPhase = Operation;
    Async = std::make_shared<TScriptAsync>(FService, Operation);
    return S_OK;
  }

  std::shared_ptr<TScriptedVss> FService;
  uint32_t FContext = 0;
  TGUID FSetId{};
  std::vector<std::pair<std::string, TGUID>> FVolumes;
  std::vector<TGUID> FCreated;
  std::vector<TGUID> FWritersWithComponents;
  std::string FPhase;
};

// Builds a predictable id for scripts: N fills Data1 and Kind the last byte of Data4, all else
// zero, so e.g. ScriptGuid(5, 2) and ScriptGuid(5, 3) differ only in that byte.
TGUID ScriptGuid(uint32_t N, uint8_t Kind) {
  TGUID G{};
  G.Data1 = N;
  G.Data4[7] = Kind;
  return G;
}

std::vector<std::string> TScriptedVss::SessionCalls() const {
  std::vector<std::string> Result;
  for (const auto& Call : Calls) {
    // Only the text before the first "(" is checked for a dot, so dots inside arguments such as
    // logical paths do not drop a session call, while "Enum.Next(4)" is dropped.
    const std::string Name = Call.substr(0, Call.find('('));
    if (Name.find('.') == std::string::npos) Result.push_back(Call);
  }
  return Result;
}

HRESULT TScriptedVss::CreateVssBackupComponents(std::shared_ptr<IVssBackupComponents>& Components) {
  const HRESULT Hr = Record("CreateVssBackupComponents");
  if (Failed(Hr)) return Hr;
  // shared_from_this requires the service itself to be held by a std::shared_ptr; the session then
  // keeps it alive.
  Components = std::make_shared<TScriptSession>(shared_from_this());
  return S_OK;
}

void TScriptedVss::FreeSnapshotProperties(VSS_SNAPSHOT_PROP& Prop) {
  // Counts frees so a test can match them against the properties handed out.
  ++FreedProperties;
  Prop = VSS_SNAPSHOT_PROP{};
}

HRESULT TScriptedVss::Record(const std::string& Name, const std::string& Arguments) {
  Calls.push_back(Arguments.empty() ? Name : Name + "(" + Arguments + ")");
  // Failures are looked up by the bare name, so a scripted failure hits every call of that name
  // whatever its arguments, e.g. every index of GetWriterMetadata.
  auto It = Fail.find(Name);
  return It == Fail.end() ? S_OK : It->second;
}
