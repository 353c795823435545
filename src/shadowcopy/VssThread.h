#pragma once
// The snapshot worker: takes one snapshot of one volume on a thread of its own, so that its owner can
// keep looking for a stop request while the service works. The worker holds the requester, and with it
// the snapshot, until its owner has completed the backup and destroys it.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "shadowcopy/VssUtils.h"
#include "util/thread.h"

class TVssThread : public TThread {
public:
  // ADrive: the mount point to snapshot, with trailing "/".
  TVssThread(const std::string& ADrive, bool ASuspend);
  ~TVssThread() override;

  void WriteLineToLog(const std::string& s) { FVolumeShadowCopy->WriteLineToLog(s); }
  void SaveBackupComponentsDocument(const std::string& AFileName) { FVolumeShadowCopy->SaveBackupComponentsDocument(AFileName); }
  // Completes the backup (on the owner's thread, after Done); errors leave as exceptions. The snapshot
  // itself ends when the worker is destroyed.
  void DeleteShadowCopy() { FVolumeShadowCopy->BackupComplete(true); }
  // Ends the snapshot now, for an owner that cannot destroy the worker (a thread given up as stuck still
  // has it); a removal that fails is noted for TakeSnapshotReleaseFailure.
  void ReleaseSnapshot() { FVolumeShadowCopy->ReleaseSnapshots(); }

  const std::string& LogFileName() const { return FVolumeShadowCopy->LogFileName(); }
  void SetLogFileName(const std::string& Value) { FVolumeShadowCopy->SetLogFileName(Value); }
  bool WriteLog() const { return FVolumeShadowCopy->WriteLog(); }
  void SetWriteLog(bool Value) { FVolumeShadowCopy->SetWriteLog(Value); }
  void SetOnStatusMessage(TOutputString Value) { FVolumeShadowCopy->SetOnStatusMessage(std::move(Value)); }
  // The job's source entries (paths or wildcard patterns); set before the worker is resumed.
  void SetSnapshotScope(const std::vector<std::string>& Entries) { FVolumeShadowCopy->SetSnapshotScope(Entries); }

  // True once the work has ended, successfully or not; Success and ShadowDeviceName are final then.
  bool Done() const { return FDone.load(std::memory_order_acquire); }
  bool Success() const { return FSuccess; }
  // The directory that shows the snapshot's files, without trailing "/"; empty until success.
  const std::string& ShadowDeviceName() const { return FShadowDeviceName; }
  const std::string& Drive() const { return FDrive; }
  // What the snapshot service said while the snapshot was made (why it failed, that files are read
  // live); final once Done. The error that ended the work, empty on success.
  const std::vector<std::string>& ServiceLines() const { return FServiceLines; }
  const std::string& Error() const { return FError; }
  TVolumeShadowCopy& VolumeShadowCopy() { return *FVolumeShadowCopy; }

protected:
  void Execute() override;

private:
  std::unique_ptr<TVolumeShadowCopy> FVolumeShadowCopy;
  std::string FDrive;
  std::string FShadowDeviceName;
  bool FSuccess = false;
  std::vector<std::string> FServiceLines;
  std::string FError;
  std::atomic<bool> FDone{false};
};

// Sets the process-wide COM security (its answer "set already" is accepted when
// AAllowSecuritySetAlready), then creates a suspended worker for ADrive; raises EComError otherwise.
std::unique_ptr<TVssThread> CreateVssThread(const std::string& ADrive, bool AAllowSecuritySetAlready);
