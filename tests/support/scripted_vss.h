#pragma once
// A snapshot service played from a script, for the requester's tests: writers with components and file
// descriptors, writer states per phase, results of the asynchronous operations, existing snapshots with
// all their properties, and a failing HRESULT for any chosen call. Every call is recorded in order.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shadowcopy/VssAPI.h"

struct TScriptFile {
  std::string Path;
  std::string Filespec = "*";
  std::string AlternateLocation;
  bool Recursive = false;
};

struct TScriptComponent {
  VSS_COMPONENT_TYPE Type = VSS_CT_FILEGROUP;
  std::string LogicalPath;
  std::string Name;
  std::string Caption;
  bool Selectable = true;
  bool NotifyOnBackupComplete = false;
  std::vector<TScriptFile> Files;
  std::vector<TScriptFile> Databases;
  std::vector<TScriptFile> LogFiles;
};

struct TScriptWriter {
  std::string Name;
  TGUID WriterId{};
  TGUID InstanceId{};
  VSS_RESTOREMETHOD_ENUM RestoreMethod = VSS_RME_RESTORE_IF_CAN_REPLACE;
  VSS_WRITERRESTORE_ENUM RestoreConditions = VSS_WRE_ALWAYS;
  bool RebootRequired = false;
  std::vector<TScriptFile> ExcludeFiles;
  std::vector<TScriptComponent> Components;
  // The state the writer reports after "PrepareForBackup", "DoSnapshotSet" or "BackupComplete"
  // (stable when not given), and its failure code.
  std::map<std::string, VSS_WRITER_STATE> StateAfter;
  HRESULT Failure = S_OK;
};

// A GUID that is easy to read in expected texts: {NNNNNNNN-0000-0000-0000-0000000000KK}.
TGUID ScriptGuid(uint32_t N, uint8_t Kind = 0);

class TScriptedVss : public IVssService, public std::enable_shared_from_this<TScriptedVss> {
public:
  std::vector<TScriptWriter> Writers;
  // Snapshots that exist; DoSnapshotSet adds, DeleteSnapshots and the release of a session remove.
  std::vector<VSS_SNAPSHOT_PROP> Snapshots;
  // Call name (without arguments, e.g. "AddToSnapshotSet", "Metadata.GetIdentity", "DoSnapshotSet.Wait")
  // -> the HRESULT that call answers.
  std::map<std::string, HRESULT> Fail;
  // Asynchronous operation -> the result its QueryStatus hands out (VSS_S_ASYNC_FINISHED when not given).
  std::map<std::string, HRESULT> AsyncResult;
  std::string DevicePrefix = "/run/pallaston/snapshots/snap";
  std::string Machine = "scripthost";
  TGUID ProviderId = ScriptGuid(0xB0, 0xB0);
  VSS_TIMESTAMP CreationTime = 134000000000000000LL;
  std::string Document = "<BACKUP_COMPONENTS/>";
  int FreedProperties = 0;

  // Every call of every object in order: name, then arguments in parentheses where there are any.
  std::vector<std::string> Calls;
  // The calls of the backup components object alone (no metadata, descriptor or async reads).
  std::vector<std::string> SessionCalls() const;

  HRESULT CreateVssBackupComponents(std::shared_ptr<IVssBackupComponents>& Components) override;
  void FreeSnapshotProperties(VSS_SNAPSHOT_PROP& Prop) override;

  // Records the call and answers its scripted failure (S_OK when none).
  HRESULT Record(const std::string& Name, const std::string& Arguments = "");

private:
  uint32_t FNextId = 1;
  friend class TScriptSession;

public:
  TGUID NewId() { return ScriptGuid(FNextId++, 0x5E); }
};

// Registers a fresh scripted service for the lifetime of the object.
class TScriptedVssRegistration {
public:
  TScriptedVssRegistration() : FService(std::make_shared<TScriptedVss>()) { RegisterVssService(FService); }
  ~TScriptedVssRegistration() { UnregisterVssService(); }
  TScriptedVss& operator*() const { return *FService; }
  TScriptedVss* operator->() const { return FService.get(); }

private:
  std::shared_ptr<TScriptedVss> FService;
};
