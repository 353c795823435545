/*
 * Runs the snapshot of one volume on the worker thread. Execute sets up the requester for backup,
 * turns the mount point into a volume, creates the snapshot set and keeps the shadow device name,
 * catching every exception. The lines the service logs meanwhile are kept for the owner.
 */
#include "shadowcopy/VssThread.h"

#include "shadowcopy/VssText.h"
#include "shadowcopy/service/service_log_capture.h"

// TThread(true) starts suspended. CreateVssThread always asks for that, so the owner can make its
// settings before Start.
TVssThread::TVssThread(const std::string& ADrive, bool ASuspend)
    : TThread(true), FVolumeShadowCopy(std::make_unique<TVolumeShadowCopy>()), FDrive(ADrive) {
  if (!ASuspend) Start();
}

TVssThread::~TVssThread() {
  // The work must have ended before the requester it uses goes away.
  WaitFor();
  FVolumeShadowCopy.reset();
}

void TVssThread::Execute() {
  TServiceLogCapture capture;
  try {
    FVolumeShadowCopy->WriteLineToLog(VssFormat("Starting snapshot creation for \"%s\"", FDrive.c_str()));
    FVolumeShadowCopy->Initialize(VSS_CTX_BACKUP, "", false);
    const std::string Volume = GetVolumeNameForMountPoint(FDrive);
    FVolumeShadowCopy->CreateSnapshotSet(Volume);
    FShadowDeviceName = FVolumeShadowCopy->GetLastShadowDeviceName();
    FSuccess = true;
  } catch (const std::exception& E) {
    FError = E.what();
    try {
      FVolumeShadowCopy->WriteLineToLog(std::string("ERROR : ") + E.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      FVolumeShadowCopy->WriteLineToLog("ERROR : ");
    } catch (...) {
    }
  }
  FServiceLines = capture.Take();
  // Stored last, with release ordering, so an owner that sees Done also sees every field written
  // above.
  FDone.store(true, std::memory_order_release);
}

std::unique_ptr<TVssThread> CreateVssThread(const std::string& ADrive, bool AAllowSecuritySetAlready) {
  const HRESULT Hr = InitializeComSecurity();
  if (!(Succeeded(Hr) || (AAllowSecuritySetAlready && Hr == RPC_E_TOO_LATE)))
    RaiseComError(Hr, VssFormat("ERROR : COM call \"%s\" failed.", "CoInitializeSecurity"));
  return std::make_unique<TVssThread>(ADrive, true);
}
