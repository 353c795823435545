/*
 * TWriterMetadata, TWriterComponent and TWriterFileDesc form a chain. Each is built from the
 * definition piece one level down and handed out as a shared pointer, so it keeps its data after
 * the object that made it is gone. TCompletedAsync only wraps a result that is already known, and
 * TSnapshotEnum holds a vector with a read cursor.
 */
#pragma once
// The small service objects handed to the requester: finished asynchronous operations, the snapshot
// enumerator and the writer metadata read from writer definitions.

#include <memory>
#include <vector>

#include "shadowcopy/VssInterfaces.h"
#include "shadowcopy/service/writer_definition.h"

// The service does its work inside the call that starts it; the async object reports the outcome.
class TCompletedAsync : public IVssAsync {
 public:
  explicit TCompletedAsync(HRESULT Result) : FResult(Result) {}
  // Returns at once, whatever the timeout, since the work ended before this object was made.
  HRESULT Wait(uint32_t) override { return S_OK; }
  // S_OK with VSS_S_ASYNC_FINISHED, or S_OK with the operation's failure code.
  HRESULT QueryStatus(HRESULT& HrResult) override {
    // Example: a stored E_FAIL comes back as E_FAIL, while S_OK or any other code that Failed does
    // not judge a failure comes back as VSS_S_ASYNC_FINISHED, so a specific success code is not
    // passed on.
    HrResult = Failed(FResult) ? FResult : VSS_S_ASYNC_FINISHED;
    return S_OK;
  }

 private:
  HRESULT FResult;
};

class TSnapshotEnum : public IVssEnumObject {
 public:
  // The snapshots are moved in, and the cursor starts at the first.
  explicit TSnapshotEnum(std::vector<VSS_SNAPSHOT_PROP> Snapshots) : FSnapshots(std::move(Snapshots)) {}
  HRESULT Next(uint32_t Count, VSS_OBJECT_PROP* Objects, uint32_t& Fetched) override;

 private:
  std::vector<VSS_SNAPSHOT_PROP> FSnapshots;
  // Index of the next snapshot that Next hands out; it only grows.
  size_t FNext = 0;
};

class TWriterFileDesc : public IVssWMFiledesc {
 public:
  explicit TWriterFileDesc(TWriterFileSpec Spec) : FSpec(std::move(Spec)) {}
  // Each getter assigns its field and then yields S_OK through the comma operator.
  HRESULT GetPath(std::string& Path) override { return Path = FSpec.Path, S_OK; }
  HRESULT GetFilespec(std::string& Filespec) override { return Filespec = FSpec.Filespec, S_OK; }
  HRESULT GetRecursive(bool& Recursive) override { return Recursive = FSpec.Recursive, S_OK; }
  // No alternate location is ever reported.
  HRESULT GetAlternateLocation(std::string& AlternateLocation) override { return AlternateLocation.clear(), S_OK; }

 private:
  TWriterFileSpec FSpec;
};

class TWriterComponent : public IVssWMComponent {
 public:
  explicit TWriterComponent(TWriterComponentDefinition Definition) : FDefinition(std::move(Definition)) {}
  HRESULT GetComponentInfo(VSS_COMPONENTINFO& Info) override;
  // Only resets Info to its empty state, and always succeeds.
  HRESULT FreeComponentInfo(VSS_COMPONENTINFO& Info) override { return Info = VSS_COMPONENTINFO{}, S_OK; }
  HRESULT GetFile(uint32_t Index, std::shared_ptr<IVssWMFiledesc>& FileDesc) override;
  HRESULT GetDatabaseFile(uint32_t Index, std::shared_ptr<IVssWMFiledesc>& FileDesc) override;
  HRESULT GetDatabaseLogFile(uint32_t Index, std::shared_ptr<IVssWMFiledesc>& FileDesc) override;

 private:
  // A copy owned by this component, independent of the TWriterMetadata that built it.
  TWriterComponentDefinition FDefinition;
};

class TWriterMetadata : public IVssExamineWriterMetadata {
 public:
  explicit TWriterMetadata(TWriterDefinition Definition) : FDefinition(std::move(Definition)) {}
  HRESULT GetIdentity(VSS_ID& InstanceId, VSS_ID& WriterId, std::string& WriterName, VSS_USAGE_TYPE& Usage,
                      VSS_SOURCE_TYPE& Source) override;
  HRESULT GetRestoreMethod(VSS_RESTOREMETHOD_ENUM& Method, std::string& Service, std::string& UserProcedure,
                           VSS_WRITERRESTORE_ENUM& WriterRestore, bool& RebootRequired, uint32_t& Mappings) override;
  HRESULT GetFileCounts(uint32_t& IncludeFiles, uint32_t& ExcludeFiles, uint32_t& Components) override;
  HRESULT GetExcludeFile(uint32_t Index, std::shared_ptr<IVssWMFiledesc>& FileDesc) override;
  HRESULT GetComponent(uint32_t Index, std::shared_ptr<IVssWMComponent>& Component) override;

 private:
  TWriterDefinition FDefinition;
};
