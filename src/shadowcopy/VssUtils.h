#pragma once
// The requester of the snapshot service: one backup components object for its whole life, the writers
// gathered from the service, the snapshot set it created last, an optional log file and an optional
// status callback. Its snapshots (default backup context) live until the requester is destroyed.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "shadowcopy/VssAPI.h"
#include "shadowcopy/VssWriter.h"
#include "shadowcopy/WinApiUtils.h"
#include "util/object.h"

// An internal consistency check of the requester failed.
class EAssertionFailed : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

class TVolumeShadowCopy : public TObject {
public:
  TVolumeShadowCopy();
  ~TVolumeShadowCopy() override;
  TVolumeShadowCopy(const TVolumeShadowCopy&) = delete;
  TVolumeShadowCopy& operator=(const TVolumeShadowCopy&) = delete;

  void Initialize(uint32_t AContext, const std::string& AXmlDoc, bool ADuringRestore);
  void InitializeWriterMetadata();
  void GatherWriterMetadata();
  void GatherWriterStatus();
  void ListWriterMetadata(bool bListDetailedInfo);
  void ListWriterStatus();
  // The two lists may be none.
  void SelectComponentsForBackup(const std::vector<std::string>& ShadowSourceVolumes,
                                 const std::vector<std::string>* ExcludedWriterAndComponentList,
                                 const std::vector<std::string>* IncludedWriterAndComponentList);
  void CreateSnapshotSet(const std::vector<std::string>& AVolumeList, const std::vector<std::string>* AExcludedWriterList,
                         const std::vector<std::string>* AIncludedWriterList, const std::string& AOutXmlFile);
  void CreateSnapshotSet(const std::string& AVolume);
  void BackupComplete(bool succeeded);
  std::string GetLastShadowDeviceName();
  void ExecuteCommand(const std::string& Command, const std::string& Param);
  void QuerySnapshotSet(const TGUID& SnapshotSetID);
  // The id is that of one snapshot.
  void GetSnapshotProperties(const TGUID& SnapshotSetID);
  void DeleteAllSnapshots();
  void DeleteSnapshotSet(const TGUID& snapshotSetID);
  void DeleteOldestSnapshot(const std::string& stringVolumeName);
  void DeleteSnapshot(const TGUID& snapshotID);
  void SaveBackupComponentsDocument(const std::string& AFileName);
  void WriteLineToLog(const std::string& s);

  // The job's source entries, handed to the service right before the volumes are added to the set.
  void SetSnapshotScope(const std::vector<std::string>& Entries) { FSnapshotScope = Entries; }
  const std::vector<std::string>& SnapshotScope() const { return FSnapshotScope; }

  const std::string& LogFileName() const { return FLogFileName; }
  void SetLogFileName(const std::string& Value);
  bool WriteLog() const { return FWriteLog; }
  void SetWriteLog(bool Value);
  void SetOnStatusMessage(TOutputString Value) { FShowStatus = std::move(Value); }

  // Ends the requester's hold on its snapshots: the service removes them now, not when this object goes
  // (a removal that fails is noted for TakeSnapshotReleaseFailure). Nothing can be asked of it after.
  void ReleaseSnapshots() { FVssBackupComponents.reset(); }
  uint32_t VssContext() const { return FVssContext; }
  const std::vector<std::unique_ptr<TVssWriter>>& WriterList() const { return FWriterList; }
  const TGUID& LatestSnapshotSetID() const { return FLatestSnapshotSetID; }
  const TGuidList& LatestSnapshotIdList() const { return FLatestSnapshotIdList; }
  const std::vector<std::string>& LatestVolumeList() const { return FLatestVolumeList; }

private:
  enum : unsigned { rsCrLfBefore = 1, rsCrLfAfter = 2 };

  void ReportStep(int n, unsigned Flags = 0);
  void ReportStepFmt(int n, const std::string& Argument, unsigned Flags = 0);
  void Check(HRESULT Hr, const std::string& Label);
  void WaitAndCheckForAsyncOperation(std::shared_ptr<IVssAsync>& Async);
  static std::string GetStringFromWriterStatus(VSS_WRITER_STATE state);
  bool IsWriterSelected(const TGUID& instanceId) const;
  void CheckSelectedWriterStatus();
  void AddToSnapshotSet(const std::vector<std::string>& volumes);
  void PrepareForBackup();
  void DoSnapshotSet();
  void SetBackupSucceeded(bool succeeded);
  IVssBackupComponents& Components();

  // Component selection.
  void DiscoverDirectlyExcludedComponents(const std::vector<std::string>* excluded);
  void DiscoverNonShadowedExcludedComponents(const std::vector<std::string>& volumes);
  void DiscoverAllExcludedComponents();
  void DiscoverExcludedWriters();
  void DiscoverExplicitlyIncludedComponents();
  void VerifyExplicitlyIncludedComponent(const std::string& entry);
  void VerifyExplicitlyIncludedWriter(const std::string& entry);
  void SelectExplicitelyIncludedComponents();

  // Queries and listings.
  void PrintSnapshotProperties(const VSS_SNAPSHOT_PROP& prop);
  static std::string VolumeDisplayText(const std::string& volume);
  void CheckWin32(bool ok, const std::string& label);
  void CheckWin32Error(int code, const std::string& label);
  void ReportDeleteFailure(HRESULT Hr, const TGUID& Nondeleted, const std::string& Label);

  bool FCoInitializeCalled = false;
  bool FDuringRestore = false;
  bool FWriteLog = false;
  std::vector<std::string> FLatestVolumeList;
  TGuidList FLatestSnapshotIdList;
  TGUID FLatestSnapshotSetID = GUID_NULL;
  std::shared_ptr<IVssBackupComponents> FVssBackupComponents;
  TOutputString FShowStatus;
  std::string FLogFileName;
  TLogFile FLogFile;
  std::vector<std::unique_ptr<TVssWriter>> FWriterList;
  uint32_t FVssContext = 0;
  std::vector<std::string> FSnapshotScope;
};

// The snapshot worker belongs to this unit as well.
#include "shadowcopy/VssThread.h"
