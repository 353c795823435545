/*
 * Builds in-memory descriptions of the writers the snapshot service reports, and prints them to a
 * log callback. TVssWriter::Initialize reads a writer's identity and restore method, then one
 * TVssFileDescriptor per excluded file and one TVssComponent per component. Each component reads
 * its own info and file descriptors, and each descriptor expands its path and finds the volume it
 * lies on. Every parent hands its FWriteLineToLog callback to a child before initialising it. Only
 * after all components are loaded are they compared to find the top-level ones. Printing does
 * nothing while no callback is set.
 */
#include "shadowcopy/VssWriter.h"

#include <cstdlib>

#include "shadowcopy/VssText.h"
#include "shadowcopy/WinApiUtils.h"

namespace {

const char* YesNo(bool Value) { return Value ? "Yes" : "No"; }

// Expands %NAME% references from the environment; unknown names and a lone "%" stay as written.
std::string ExpandEnvironmentStrings(const std::string& Text) {
  std::string Result;
  size_t Pos = 0;
  // Pos strictly grows on each pass, since End > Start >= Pos, so the loop ends.
  while (Pos < Text.size()) {
    const size_t Start = Text.find('%', Pos);
    if (Start == std::string::npos) break;
    const size_t End = Text.find('%', Start + 1);
    if (End == std::string::npos) break;
    // Copies the literal text before the opening "%" unchanged.
    Result.append(Text, Pos, Start - Pos);
    const std::string Name = Text.substr(Start + 1, End - Start - 1);
    // An empty name, as in "%%", is treated as unknown, so getenv is never called with an empty
    // name.
    const char* Value = Name.empty() ? nullptr : std::getenv(Name.c_str());
    if (Value) {
      Result += Value;
      Pos = End + 1;
    } else {
      // An unknown name is kept; its closing "%" may open the next reference.
      Result.append(Text, Start, End - Start);
      // For "%A%B%" with A unset and B set to "v": "%A" is kept, the "%" after A opens "%B%", and
      // the result is "%Av".
      Pos = End;
    }
  }
  // Adds whatever is left, including a "%" that has no closing partner.
  Result.append(Text, Pos, std::string::npos);
  return Result;
}

} // namespace

// --- TVssFileDescriptor ---------------------------------------------------------------------------

void TVssFileDescriptor::Initialize(IVssWMFiledesc& pFileDesc, _VSS_DESCRIPTOR_TYPE typeParam) {
  // All four values are read into locals first, and the fields are assigned only after every read
  // has run.
  FfdType = typeParam;
  std::string NewPath, NewFilespec, NewAlternate;
  bool Recursive = false;
  CheckComResult(pFileDesc.GetPath(NewPath), FWriteLineToLog, "TVssFileDescriptor.Initialize:pFileDesc.GetPath");
  CheckComResult(pFileDesc.GetFilespec(NewFilespec), FWriteLineToLog,
                 "TVssFileDescriptor.Initialize:pFileDesc.GetFilespec");
  CheckComResult(pFileDesc.GetRecursive(Recursive), FWriteLineToLog,
                 "TVssFileDescriptor.Initialize:pFileDesc.GetRecursive");
  CheckComResult(pFileDesc.GetAlternateLocation(NewAlternate), FWriteLineToLog,
                 "TVssFileDescriptor.Initialize:pFileDesc.GetAlternateLocation");
  Fpath = NewPath;
  Ffilespec = NewFilespec;
  FalternatePath = NewAlternate;
  FisRecursive = Recursive;
  // A descriptor without a path gets no expanded path or volume worked out.
  if (Fpath.empty()) return;
  // Environment references are expanded and a delimiter is appended before the volume lookup. When
  // no volume is found, the expanded path itself stands as the affected volume.
  FExpandedPath = AppendPathDelimiter(ExpandEnvironmentStrings(Fpath));
  std::string Volume;
  if (GetUniqueVolumeNameForPath(FExpandedPath, Volume))
    FAffectedVolume = Volume;
  else
    FAffectedVolume = FExpandedPath;
}

void TVssFileDescriptor::Print() const {
  if (!FWriteLineToLog) return;
  std::string Tail;
  if (!FalternatePath.empty()) Tail = " ,Alternate Location = " + FalternatePath;
  // Recursion is shown before the alternate location: a recursive descriptor with an alternate
  // location ends with " Recursive : Yes ,Alternate Location = ...".
  if (FisRecursive) Tail = std::string(" Recursive : ") + "Yes" + Tail;
  FWriteLineToLog(VssFormat("      - %s : Path = %s, Filespec = %s%s", GetStringFromDescriptorType(FfdType).c_str(),
                            Fpath.c_str(), Ffilespec.c_str(), Tail.c_str()));
}

// The default covers VSS_FDT_UNDEFINED and any value outside the enumeration.
std::string TVssFileDescriptor::GetStringFromDescriptorType(_VSS_DESCRIPTOR_TYPE Type) {
  switch (Type) {
  case VSS_FDT_EXCLUDE_FILES: return "Exclude";
  case VSS_FDT_FILELIST: return "File List";
  case VSS_FDT_DATABASE: return "Database";
  case VSS_FDT_DATABASE_LOG: return "Database Log";
  default: return "Undefined";
  }
}

// --- TVssComponent --------------------------------------------------------------------------------

void TVssComponent::BuildFullPath() {
  FFullPath = AppendBackslash(FLogicalPath) + FCompName;
  // Makes every full path start with a backslash: a name "C" with an empty logical path becomes
  // "\C", and an all-empty result becomes "\".
  if (FFullPath.empty() || FFullPath.front() != '\\') FFullPath = "\\" + FFullPath;
}

// Asks for indexes 0 to Count - 1. Any type other than database or database log is read with
// GetFile.
void TVssComponent::AddDescriptors(IVssWMComponent& pComponent, uint32_t Count, _VSS_DESCRIPTOR_TYPE Type) {
  for (uint32_t I = 0; I < Count; ++I) {
    std::shared_ptr<IVssWMFiledesc> FileDesc;
    HRESULT Hr;
    const char* Label;
    if (Type == VSS_FDT_DATABASE) {
      Hr = pComponent.GetDatabaseFile(I, FileDesc);
      Label = "TVssComponent.Initialize:pComponent.GetDatabaseFile";
    } else if (Type == VSS_FDT_DATABASE_LOG) {
      Hr = pComponent.GetDatabaseLogFile(I, FileDesc);
      Label = "TVssComponent.Initialize:pComponent.GetDatabaseLogFile";
    } else {
      Hr = pComponent.GetFile(I, FileDesc);
      Label = "TVssComponent.Initialize:pComponent.GetFile";
    }
    CheckComResult(Hr, FWriteLineToLog, Label);
    // A call that succeeds but returns no descriptor is still raised as E_UNEXPECTED, under the
    // same label.
    if (!FileDesc) RaiseComError(E_UNEXPECTED, Label);
    auto Descriptor = std::make_unique<TVssFileDescriptor>();
    // The callback is set before Initialize so that the descriptor's own checks can log.
    Descriptor->SetOnWriteLineToLog(FWriteLineToLog);
    Descriptor->Initialize(*FileDesc, Type);
    FDescriptors.push_back(std::move(Descriptor));
  }
}

void TVssComponent::Initialize(const std::string& WriterNameParam, IVssWMComponent& pComponent) {
  FWriterName = WriterNameParam;
  VSS_COMPONENTINFO Info;
  // The texts are copied out of Info before FreeComponentInfo gives it back. The descriptor counts
  // are also taken from Info before that.
  CheckComResult(pComponent.GetComponentInfo(Info), FWriteLineToLog, "TVssComponent.Initialize:pComponent.GetComponentInfo");
  FCompName = Info.bstrComponentName;
  FLogicalPath = Info.bstrLogicalPath;
  FCaption = Info.bstrCaption;
  FCompType = Info.type;
  FIsSelectable = Info.bSelectable;
  FNotifyOnBackupComplete = Info.bNotifyOnBackupComplete;
  BuildFullPath();
  AddDescriptors(pComponent, Info.cFileCount, VSS_FDT_FILELIST);
  AddDescriptors(pComponent, Info.cDatabases, VSS_FDT_DATABASE);
  AddDescriptors(pComponent, Info.cLogFiles, VSS_FDT_DATABASE_LOG);
  pComponent.FreeComponentInfo(Info);
  // Paths and volumes are kept sorted without regard to case, with duplicates dropped, so several
  // descriptors on one volume list it once.
  for (const auto& Descriptor : FDescriptors) {
    VssAddSortedUnique(FAffectedPaths, Descriptor->ExpandedPath());
    VssAddSortedUnique(FAffectedVolumes, Descriptor->AffectedVolume());
  }
}

// Reads only type, name and logical path from a restore-side component. No descriptors, caption or
// selectable flag are read here.
void TVssComponent::Initialize(const std::string& WriterNameParam, IVssComponent& pComponent) {
  FWriterName = WriterNameParam;
  VSS_COMPONENT_TYPE Type = VSS_CT_UNDEFINED;
  CheckComResult(pComponent.GetComponentType(Type), FWriteLineToLog, "TVssComponent.Initialize:pComponent.GetComponentType");
  FCompType = Type;
  CheckComResult(pComponent.GetComponentName(FCompName), FWriteLineToLog,
                 "TVssComponent.Initialize:pComponent.GetComponentName");
  CheckComResult(pComponent.GetLogicalPath(FLogicalPath), FWriteLineToLog,
                 "TVssComponent.Initialize:pComponent.GetLogicalPath");
  BuildFullPath();
}

void TVssComponent::Print(bool bListDetailedInfo) const {
  if (!FWriteLineToLog) return;
  FWriteLineToLog(VssFormat(
      "    - Component: \"%s:%s\"\r\n      - Name: \"%s\"\r\n      - Logical Path: \"%s\"\r\n"
      "      - Full Path: \"%s\"\r\n      - Caption: \"%s\"\r\n      - Type: %s [%d]\r\n"
      "      - Is Selectable: %s\r\n      - Is top level: %s\r\n      - Notify on backup complete: %s",
      FWriterName.c_str(), FFullPath.c_str(), FCompName.c_str(), FLogicalPath.c_str(), FFullPath.c_str(),
      FCaption.c_str(), GetStringFromComponentType(FCompType).c_str(), static_cast<int>(FCompType),
      YesNo(FIsSelectable), YesNo(FIsTopLevel), YesNo(FNotifyOnBackupComplete)));
  // Descriptors are listed only in detailed mode, while affected paths and volumes are always
  // listed.
  if (bListDetailedInfo) {
    FWriteLineToLog(VssFormat("      - Components (%u):", static_cast<unsigned>(FDescriptors.size())));
    for (const auto& Descriptor : FDescriptors) Descriptor->Print();
  }
  FWriteLineToLog(VssFormat("        - Affected paths by this component (%u):", static_cast<unsigned>(FAffectedPaths.size())));
  for (const auto& Path : FAffectedPaths) FWriteLineToLog(VssFormat("          - %s", Path.c_str()));
  FWriteLineToLog(
      VssFormat("        - Affected volumes by this component (%u):", static_cast<unsigned>(FAffectedVolumes.size())));
  for (const auto& Volume : FAffectedVolumes) {
    std::string Display;
    // An affected volume can be a plain expanded path, left over when no volume was found for it.
    // Such an entry and any volume unknown here get no display name.
    if (GetDisplayNameForVolume(Volume, Display))
      FWriteLineToLog(VssFormat("          - %s [%s]", Volume.c_str(), Display.c_str()));
    else
      FWriteLineToLog(VssFormat("          - %s [Not valid for local machine]", Volume.c_str()));
  }
}

std::string TVssComponent::GetStringFromComponentType(_VSS_COMPONENT_TYPE eComponentType) {
  switch (eComponentType) {
  case VSS_CT_DATABASE: return "VSS_CT_DATABASE";
  case VSS_CT_FILEGROUP: return "VSS_CT_FILEGROUP";
  default: return "Unknown constant";
  }
}

// "\A" is an ancestor of "\A\B": it is shorter (2 < 4), and "\A\" begins "\A\B\". It is not an
// ancestor of "\AB", because "\A\" does not begin "\AB\".
bool TVssComponent::IsAncestorOf(const TVssComponent& descendent) const {
  // Shorter in letters, not in bytes: a letter and its other case may differ in UTF-8 length ("İ" and "i"),
  // and a path equal to this one but for letter case is no descendant.
  return VssTextLength(FFullPath) < VssTextLength(descendent.FFullPath) &&
         VssStartsText(AppendBackslash(FFullPath), AppendBackslash(descendent.FFullPath));
}

// An excluded component is never eligible. Otherwise it must be selectable or top level.
bool TVssComponent::CanBeExplicitlyIncluded() const {
  if (FIsExcluded) return false;
  return FIsSelectable || FIsTopLevel;
}

// --- TVssWriter -----------------------------------------------------------------------------------

void TVssWriter::Initialize(IVssExamineWriterMetadata& Metadata) {
  VSS_ID Instance{}, Writer{};
  std::string Name;
  VSS_USAGE_TYPE Usage = VSS_UT_UNDEFINED;
  VSS_SOURCE_TYPE Source = VSS_ST_UNDEFINED;
  CheckComResult(Metadata.GetIdentity(Instance, Writer, Name, Usage, Source), FWriteLineToLog,
                 "TVssWriter.Initialize:Metadata.GetIdentity");
  std::string ServiceText, UserText;
  bool Reboot = false;
  uint32_t Mappings = 0;
  CheckComResult(Metadata.GetRestoreMethod(FRestoreMethod, ServiceText, UserText, FWriterRestoreConditions, Reboot, Mappings),
                 FWriteLineToLog, "TVssWriter.Initialize:Metadata.GetRestoreMethod");
  FRebootRequiredAfterRestore = Reboot;
  FWriterName = Name;
  FWriterId = GUIDToString(Writer);
  FInstanceId = GUIDToString(Instance);
  // Only VSS_WRE_NEVER turns restore support off. Undefined conditions count as support.
  FsupportsRestore = FWriterRestoreConditions != VSS_WRE_NEVER;

  uint32_t IncludeFiles = 0, ExcludeFiles = 0, ComponentCount = 0;
  CheckComResult(Metadata.GetFileCounts(IncludeFiles, ExcludeFiles, ComponentCount), FWriteLineToLog,
                 "TVssWriter.Initialize:Metadata.GetFileCounts");
  // Only the exclude and component counts drive loops here.
  for (uint32_t I = 0; I < ExcludeFiles; ++I) {
    std::shared_ptr<IVssWMFiledesc> FileDesc;
    CheckComResult(Metadata.GetExcludeFile(I, FileDesc), FWriteLineToLog, "TVssWriter.Initialize:Metadata.GetExcludeFile");
    if (!FileDesc) RaiseComError(E_UNEXPECTED, "TVssWriter.Initialize:Metadata.GetExcludeFile");
    auto Descriptor = std::make_unique<TVssFileDescriptor>();
    Descriptor->SetOnWriteLineToLog(FWriteLineToLog);
    Descriptor->Initialize(*FileDesc, VSS_FDT_EXCLUDE_FILES);
    FExcludedFiles.push_back(std::move(Descriptor));
  }
  for (uint32_t I = 0; I < ComponentCount; ++I) {
    std::shared_ptr<IVssWMComponent> Component;
    CheckComResult(Metadata.GetComponent(I, Component), FWriteLineToLog, "TVssWriter.Initialize:Metadata.GetComponent");
    if (!Component) RaiseComError(E_UNEXPECTED, "TVssWriter.Initialize:Metadata.GetComponent");
    auto Record = std::make_unique<TVssComponent>();
    Record->SetOnWriteLineToLog(FWriteLineToLog);
    Record->Initialize(FWriterName, *Component);
    FComponents.push_back(std::move(Record));
  }
  // Runs after every component is loaded. A component is top level unless another one is its
  // ancestor, and no component is its own ancestor because the lengths are equal. Of "\A" and
  // "\A\B", only "\A" stays top level.
  for (const auto& D : FComponents) {
    D->SetIsTopLevel(true);
    for (const auto& C : FComponents)
      if (C->IsAncestorOf(*D)) D->SetIsTopLevel(false);
  }
}

void TVssWriter::InitializeComponentsForRestore(IVssWriterComponentsExt& WriterComponents) {
  // Any components from a previous Initialize are dropped and replaced by those available for
  // restore.
  FComponents.clear();
  uint32_t Count = 0;
  CheckComResult(WriterComponents.GetComponentCount(Count), FWriteLineToLog,
                 "TVssWriter.InitializeComponentsForRestore:WriterComponents.GetComponentCount");
  for (uint32_t I = 0; I < Count; ++I) {
    std::shared_ptr<IVssComponent> Component;
    CheckComResult(WriterComponents.GetComponent(I, Component), FWriteLineToLog,
                   "TVssWriter.InitializeComponentsForRestore:WriterComponents.GetComponent");
    if (!Component) RaiseComError(E_UNEXPECTED, "TVssWriter.InitializeComponentsForRestore:WriterComponents.GetComponent");
    auto Record = std::make_unique<TVssComponent>();
    Record->Initialize(FWriterName, *Component);
    if (FWriteLineToLog)
      FWriteLineToLog(VssFormat("- Found component available for restore : \"%s\"", Record->FullPath().c_str()));
    FComponents.push_back(std::move(Record));
  }
}

void TVssWriter::Print(bool bListDetailedInfo) const {
  if (!FWriteLineToLog) return;
  // The header and restore details come first, then the excluded files, then each component in
  // load order.
  FWriteLineToLog(VssFormat(
      "\r\n* WRITER \"%s\"\r\n    - WriterId   = %s\r\n    - InstanceId = %s\r\n    - Supports restore events = %s\r\n"
      "    - Writer restore conditions = %s\r\n    - Restore method = %s\r\n    - Requires reboot after restore = %s\r\n",
      FWriterName.c_str(), FWriterId.c_str(), FInstanceId.c_str(), YesNo(FsupportsRestore),
      GetStringFromRestoreConditions(FWriterRestoreConditions).c_str(), GetStringFromRestoreMethod(FRestoreMethod).c_str(),
      YesNo(FRebootRequiredAfterRestore)));
  FWriteLineToLog(VssFormat("    - Excluded files (%u):", static_cast<unsigned>(FExcludedFiles.size())));
  for (const auto& Descriptor : FExcludedFiles) Descriptor->Print();
  for (const auto& Component : FComponents) Component->Print(bListDetailedInfo);
}

// The default answers for any value without a case of its own.
std::string TVssWriter::GetStringFromRestoreMethod(_VSS_RESTOREMETHOD_ENUM eRestoreMethod) {
  switch (eRestoreMethod) {
  case VSS_RME_UNDEFINED: return "VSS_RME_UNDEFINED";
  case VSS_RME_RESTORE_IF_NOT_THERE: return "VSS_RME_RESTORE_IF_NOT_THERE";
  case VSS_RME_RESTORE_IF_CAN_REPLACE: return "VSS_RME_RESTORE_IF_CAN_REPLACE";
  case VSS_RME_STOP_RESTORE_START: return "VSS_RME_STOP_RESTORE_START";
  case VSS_RME_RESTORE_TO_ALTERNATE_LOCATION: return "VSS_RME_RESTORE_TO_ALTERNATE_LOCATION";
  case VSS_RME_RESTORE_AT_REBOOT: return "VSS_RME_RESTORE_AT_REBOOT";
  case VSS_RME_CUSTOM: return "VSS_RME_CUSTOM";
  case VSS_RME_RESTORE_STOP_START: return "VSS_RME_RESTORE_STOP_START";
  default: return "Undefined";
  }
}

// The default answers for any value outside the four conditions.
std::string TVssWriter::GetStringFromRestoreConditions(_VSS_WRITERRESTORE_ENUM eRestoreEnum) {
  switch (eRestoreEnum) {
  case VSS_WRE_UNDEFINED: return "VSS_WRE_UNDEFINED";
  case VSS_WRE_NEVER: return "VSS_WRE_NEVER";
  case VSS_WRE_IF_REPLACE_FAILS: return "VSS_WRE_IF_REPLACE_FAILS";
  case VSS_WRE_ALWAYS: return "VSS_WRE_ALWAYS";
  default: return "Undefined";
  }
}
