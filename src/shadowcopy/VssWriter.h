#pragma once
// What the snapshot service reports about each writer: the writer (identity, restore data, excluded
// files, components), its components (names, paths, selection flags, file descriptors and the paths and
// volumes they touch) and the file descriptors. Each record fills itself from the service's metadata
// objects and can list itself through an output callback.

#include <memory>
#include <string>
#include <vector>

#include "shadowcopy/VssAPI.h"
#include "util/object.h"

class TVssFileDescriptor : public TObject {
public:
  TVssFileDescriptor() = default;

  void Initialize(IVssWMFiledesc& pFileDesc, _VSS_DESCRIPTOR_TYPE typeParam);
  void Print() const;

  const std::string& Path() const { return Fpath; }
  const std::string& Filespec() const { return Ffilespec; }
  const std::string& AlternatePath() const { return FalternatePath; }
  bool IsRecursive() const { return FisRecursive; }
  _VSS_DESCRIPTOR_TYPE FdType() const { return FfdType; }
  void SetFdType(_VSS_DESCRIPTOR_TYPE Value) { FfdType = Value; }
  // Path with its environment variables expanded and a trailing "/"; empty when Path is.
  const std::string& ExpandedPath() const { return FExpandedPath; }
  // The volume that holds ExpandedPath, or ExpandedPath itself when there is none; empty when Path is.
  const std::string& AffectedVolume() const { return FAffectedVolume; }
  void SetOnWriteLineToLog(TOutputString Value) { FWriteLineToLog = std::move(Value); }

private:
  static std::string GetStringFromDescriptorType(_VSS_DESCRIPTOR_TYPE Type);

  std::string Fpath;
  std::string Ffilespec;
  std::string FalternatePath;
  bool FisRecursive = false;
  TOutputString FWriteLineToLog;
  _VSS_DESCRIPTOR_TYPE FfdType = VSS_FDT_UNDEFINED;
  std::string FExpandedPath;
  std::string FAffectedVolume;
};

class TVssComponent : public TObject {
public:
  TVssComponent() = default;
  ~TVssComponent() override = default;

  // From the writer's metadata (backup side).
  void Initialize(const std::string& WriterNameParam, IVssWMComponent& pComponent);
  // From a backup components document (restore side): names and type only.
  void Initialize(const std::string& WriterNameParam, IVssComponent& pComponent);
  void Print(bool bListDetailedInfo) const;
  static std::string GetStringFromComponentType(_VSS_COMPONENT_TYPE eComponentType);
  // True for every proper descendant (\A of \A\B and \A\B\C, not of \AB nor of itself).
  bool IsAncestorOf(const TVssComponent& descendent) const;
  bool CanBeExplicitlyIncluded() const;

  _VSS_COMPONENT_TYPE CompType() const { return FCompType; }
  bool IsSelectable() const { return FIsSelectable; }
  bool NotifyOnBackupComplete() const { return FNotifyOnBackupComplete; }
  bool IsTopLevel() const { return FIsTopLevel; }
  void SetIsTopLevel(bool Value) { FIsTopLevel = Value; }
  bool IsExcluded() const { return FIsExcluded; }
  void SetIsExcluded(bool Value) { FIsExcluded = Value; }
  bool IsExplicitlyIncluded() const { return FIsExplicitlyIncluded; }
  void SetIsExplicitlyIncluded(bool Value) { FIsExplicitlyIncluded = Value; }
  const std::string& FullPath() const { return FFullPath; }
  const std::string& CompName() const { return FCompName; }
  const std::string& LogicalPath() const { return FLogicalPath; }
  const std::string& WriterName() const { return FWriterName; }
  const std::string& Caption() const { return FCaption; }
  const std::vector<std::unique_ptr<TVssFileDescriptor>>& Descriptors() const { return FDescriptors; }
  const std::vector<std::string>& AffectedPaths() const { return FAffectedPaths; }
  const std::vector<std::string>& AffectedVolumes() const { return FAffectedVolumes; }
  void SetAffectedVolume(size_t Index, const std::string& Value) { FAffectedVolumes.at(Index) = Value; }
  void SetOnWriteLineToLog(TOutputString Value) { FWriteLineToLog = std::move(Value); }

private:
  void BuildFullPath();
  void AddDescriptors(IVssWMComponent& pComponent, uint32_t Count, _VSS_DESCRIPTOR_TYPE Type);

  _VSS_COMPONENT_TYPE FCompType = VSS_CT_UNDEFINED;
  bool FIsSelectable = false;
  bool FNotifyOnBackupComplete = false;
  bool FIsTopLevel = false;
  bool FIsExcluded = false;
  bool FIsExplicitlyIncluded = false;
  std::string FFullPath;
  std::string FCompName;
  std::string FLogicalPath;
  std::string FWriterName;
  std::string FCaption;
  std::vector<std::unique_ptr<TVssFileDescriptor>> FDescriptors;
  std::vector<std::string> FAffectedPaths;   // sorted, case-insensitive, distinct
  std::vector<std::string> FAffectedVolumes; // sorted, case-insensitive, distinct
  TOutputString FWriteLineToLog;
};

class TVssWriter : public TObject {
public:
  TVssWriter() = default;
  ~TVssWriter() override = default;

  void Initialize(IVssExamineWriterMetadata& Metadata);
  void InitializeComponentsForRestore(IVssWriterComponentsExt& WriterComponents);
  void Print(bool bListDetailedInfo) const;
  static std::string GetStringFromRestoreMethod(_VSS_RESTOREMETHOD_ENUM eRestoreMethod);
  static std::string GetStringFromRestoreConditions(_VSS_WRITERRESTORE_ENUM eRestoreEnum);

  bool IsExcluded() const { return FIsExcluded; }
  void SetIsExcluded(bool Value) { FIsExcluded = Value; }
  bool SupportsRestore() const { return FsupportsRestore; }
  bool RebootRequiredAfterRestore() const { return FRebootRequiredAfterRestore; }
  _VSS_RESTOREMETHOD_ENUM RestoreMethod() const { return FRestoreMethod; }
  _VSS_WRITERRESTORE_ENUM WriterRestoreConditions() const { return FWriterRestoreConditions; }
  const std::vector<std::unique_ptr<TVssFileDescriptor>>& ExcludedFiles() const { return FExcludedFiles; }
  const std::vector<std::unique_ptr<TVssComponent>>& Components() const { return FComponents; }
  const std::string& InstanceId() const { return FInstanceId; }
  const std::string& WriterId() const { return FWriterId; }
  const std::string& WriterName() const { return FWriterName; }
  void SetOnWriteLineToLog(TOutputString Value) { FWriteLineToLog = std::move(Value); }

private:
  bool FIsExcluded = false;
  bool FsupportsRestore = false;
  bool FRebootRequiredAfterRestore = false;
  _VSS_RESTOREMETHOD_ENUM FRestoreMethod = VSS_RME_UNDEFINED;
  _VSS_WRITERRESTORE_ENUM FWriterRestoreConditions = VSS_WRE_UNDEFINED;
  std::vector<std::unique_ptr<TVssFileDescriptor>> FExcludedFiles;
  std::vector<std::unique_ptr<TVssComponent>> FComponents;
  std::string FInstanceId;
  std::string FWriterId;
  std::string FWriterName;
  TOutputString FWriteLineToLog;
};
