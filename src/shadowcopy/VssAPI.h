#pragma once
// The boundary of the shadow copy subsystem to the snapshot service: the binding operations, the COM
// runtime calls the requester makes, result testing and the subsystem's exceptions. The other shadow
// copy units reach the service only through what is declared here.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "shadowcopy/VssInterfaces.h"
#include "shadowcopy/VssTypes.h"

// One text line of status or log output.
using TOutputString = std::function<void(const std::string&)>;

// --- Exceptions -----------------------------------------------------------------------------------

// The subsystem's own error: the service is not there.
class EVssError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A failing service call: the message and the HRESULT.
class EComError : public std::runtime_error {
public:
  EComError(const std::string& Message, HRESULT ErrorCode) : std::runtime_error(Message), FErrorCode(ErrorCode) {}
  HRESULT ErrorCode() const { return FErrorCode; }

private:
  HRESULT FErrorCode;
};

// A failing operating-system call: the message and the system's error code.
class EOSError : public std::runtime_error {
public:
  EOSError(const std::string& Message, int ErrorCode) : std::runtime_error(Message), FErrorCode(ErrorCode) {}
  int ErrorCode() const { return FErrorCode; }

private:
  int FErrorCode;
};

// --- Service registration and binding operations --------------------------------------------------

// Makes Service the one snapshot service of the process (replacing an earlier one).
void RegisterVssService(std::shared_ptr<IVssService> Service);
void UnregisterVssService();

// True while a service is registered.
bool IsVssApiAvailable();
// Sets Components to none, then asks the registered service; only meaningful while IsVssApiAvailable().
HRESULT CreateVssBackupComponents(std::shared_ptr<IVssBackupComponents>& Components);
// Gives a property record back to the service that filled it; does nothing without a service.
void VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP* Prop);

// A backup components object ends its snapshots when it is released, and a release cannot answer. The
// service notes here why ending a snapshot failed, for the thread that released the object; the thread
// takes the reason afterwards (false when there was none) so that the failure reaches its job.
void NoteSnapshotReleaseFailure(const std::string& Reason);
bool TakeSnapshotReleaseFailure(std::string& Reason);

// Cluster shared volumes do not exist here: the queries answer 0 (not on a shared volume, failure).
int ClusterIsPathOnSharedVolume(const std::string& Path);
int ClusterGetVolumePathName(const std::string& FileName, std::string& VolumePathName, uint32_t BufferLength);
int ClusterGetVolumeNameForVolumeMountPoint(const std::string& VolumeMountPoint, std::string& VolumeName,
                                            uint32_t BufferLength);

// --- COM runtime ----------------------------------------------------------------------------------

// Per thread: the first call answers S_OK, nested calls S_FALSE; each call is matched by CoUninitialize.
HRESULT CoInitialize(void* Reserved = nullptr);
void CoUninitialize();
// How often COM is initialised on the calling thread (nesting depth).
int CoInitializeDepth();
// Process-wide: the first call answers S_OK, every later one RPC_E_TOO_LATE.
HRESULT InitializeComSecurity();

// --- Result testing -------------------------------------------------------------------------------

// Returns for every success code; for a failure sends the three error lines to Output (when set) and
// raises EComError with Label (or "<unknown>").
void CheckComResult(HRESULT Hr, const TOutputString& Output, const std::string& Label);
[[noreturn]] void RaiseComError(HRESULT Hr, const std::string& Label);
// The English text of a result code.
std::string HResultToText(HRESULT Hr);
// The system's text for a Win32 error code.
std::string Win32ErrorText(uint32_t Code);
