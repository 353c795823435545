/*
 * Serves the requester writer metadata and snapshot lists built from in-memory definitions.
 * TWriterMetadata hands out a new TWriterComponent on each GetComponent call, and each component
 * hands out a new TWriterFileDesc on each GetFile call; each object holds its own copy of the
 * definition piece it was built from. Every indexed accessor clears its out-pointer before it
 * checks the index, so on E_INVALIDARG the caller always holds an empty pointer. Only file-group
 * components with include files are described, and the exclude, database and log lists are always
 * empty.
 */
#include "shadowcopy/service/vss_objects.h"

// Hands out up to Count snapshots, starting where the previous call stopped. FNext is never
// rewound, so the enumerator can be read only once. Example: with 3 snapshots and Count 2, the
// first call gives S_OK with Fetched 2, the second S_FALSE with Fetched 1, and any later call
// S_FALSE with 0.
HRESULT TSnapshotEnum::Next(uint32_t Count, VSS_OBJECT_PROP* Objects, uint32_t& Fetched) {
  Fetched = 0;
  // Count 0 with a null array is allowed and answers S_OK with nothing fetched.
  if (Count > 0 && !Objects) return E_INVALIDARG;
  while (Fetched < Count && FNext < FSnapshots.size()) {
    Objects[Fetched].Type = VSS_OBJECT_SNAPSHOT;
    Objects[Fetched].Obj.Snap = FSnapshots[FNext++];
    ++Fetched;
  }
  return Fetched == Count ? S_OK : S_FALSE;
}

HRESULT TWriterComponent::GetComponentInfo(VSS_COMPONENTINFO& Info) {
  // Every field not set below is left zero or empty.
  Info = VSS_COMPONENTINFO{};
  Info.type = VSS_CT_FILEGROUP;
  Info.bstrLogicalPath = FDefinition.LogicalPath;
  Info.bstrComponentName = FDefinition.Name;
  Info.bstrCaption = FDefinition.Caption;
  Info.bNotifyOnBackupComplete = false;
  Info.bSelectable = FDefinition.Selectable;
  // The same range that GetFile accepts as Index.
  Info.cFileCount = static_cast<uint32_t>(FDefinition.Files.size());
  return S_OK;
}

HRESULT TWriterComponent::GetFile(uint32_t Index, std::shared_ptr<IVssWMFiledesc>& FileDesc) {
  FileDesc.reset();
  if (Index >= FDefinition.Files.size()) return E_INVALIDARG;
  FileDesc = std::make_shared<TWriterFileDesc>(FDefinition.Files[Index]);
  return S_OK;
}

HRESULT TWriterComponent::GetDatabaseFile(uint32_t, std::shared_ptr<IVssWMFiledesc>& FileDesc) {
  FileDesc.reset();
  return E_INVALIDARG;  // definitions describe file groups only
}

HRESULT TWriterComponent::GetDatabaseLogFile(uint32_t, std::shared_ptr<IVssWMFiledesc>& FileDesc) {
  FileDesc.reset();
  return E_INVALIDARG;
}

HRESULT TWriterMetadata::GetIdentity(VSS_ID& InstanceId, VSS_ID& WriterId, std::string& WriterName,
                                     VSS_USAGE_TYPE& Usage, VSS_SOURCE_TYPE& Source) {
  InstanceId = FDefinition.InstanceId;
  WriterId = FDefinition.WriterId;
  WriterName = FDefinition.Name;
  Usage = VSS_UT_USERDATA;
  Source = VSS_ST_OTHER;
  return S_OK;
}

HRESULT TWriterMetadata::GetRestoreMethod(VSS_RESTOREMETHOD_ENUM& Method, std::string& Service,
                                          std::string& UserProcedure, VSS_WRITERRESTORE_ENUM& WriterRestore,
                                          bool& RebootRequired, uint32_t& Mappings) {
  // The service takes part in backups only; restoring is copying the files back by hand.
  Method = VSS_RME_UNDEFINED;
  Service.clear();
  UserProcedure.clear();
  WriterRestore = VSS_WRE_NEVER;
  RebootRequired = false;
  Mappings = 0;
  return S_OK;
}

HRESULT TWriterMetadata::GetFileCounts(uint32_t& IncludeFiles, uint32_t& ExcludeFiles, uint32_t& Components) {
  IncludeFiles = 0;
  ExcludeFiles = 0;
  // Include and exclude counts stay zero, so all files are reached through the components.
  Components = static_cast<uint32_t>(FDefinition.Components.size());
  return S_OK;
}

HRESULT TWriterMetadata::GetExcludeFile(uint32_t, std::shared_ptr<IVssWMFiledesc>& FileDesc) {
  FileDesc.reset();
  return E_INVALIDARG;
}

HRESULT TWriterMetadata::GetComponent(uint32_t Index, std::shared_ptr<IVssWMComponent>& Component) {
  Component.reset();
  if (Index >= FDefinition.Components.size()) return E_INVALIDARG;
  Component = std::make_shared<TWriterComponent>(FDefinition.Components[Index]);
  return S_OK;
}
