/*
 * Binds the shadow copy subsystem to whichever snapshot service is registered, imitates the COM
 * initialisation calls per thread and per process, and turns result codes into text. The
 * registered service sits in one shared pointer guarded by a mutex, and every binding operation
 * takes a copy of it first, so a service unregistered meanwhile stays alive until that call
 * returns. CheckComResult reports a failure by writing lines through the caller's output, then
 * raises EComError through RaiseComError, whose message text comes from HResultToText. Reasons why
 * a snapshot failed to end travel per thread from NoteSnapshotReleaseFailure to
 * TakeSnapshotReleaseFailure.
 */
#include "shadowcopy/VssAPI.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace {

// Guards RegisteredService; the register, unregister and read paths hold it only while they assign
// or copy the pointer.
std::mutex ServiceLock;
// Empty while no service is registered, which is exactly what IsVssApiAvailable reports.
std::shared_ptr<IVssService> RegisteredService;

// Returns a copy of the shared pointer rather than a reference, so the caller shares ownership and
// can use the service after the lock is dropped, even if it is replaced or unregistered at the
// same time.
std::shared_ptr<IVssService> CurrentService() {
  std::lock_guard<std::mutex> Guard(ServiceLock);
  return RegisteredService;
}

// Nesting depth of CoInitialize on this thread; each thread starts at zero and counts
// independently of the others.
thread_local int ComDepth = 0;
// Set by the first InitializeComSecurity and never cleared, so it stays true for the rest of the
// process.
std::atomic<bool> ComSecuritySet{false};

// Texts for specific result codes, built once on first use; HResultToText looks here before it
// falls back to the Win32 texts.
const std::unordered_map<uint32_t, const char*>& HResultTexts() {
  static const std::unordered_map<uint32_t, const char*> Table = {
      {0x00000000, "Operation succeeded"},
      {0x00000001, "Operation succeeded but returned \"FALSE\""},
      {0x00042309, "VSS: asynchronous operation is pending"},
      {0x0004230A, "VSS: asynchronous operation has completed"},
      {0x0004230B, "VSS: asynchronous operation has been cancelled"},
      {0x80004001, "Not implemented"},
      {0x8000FFFF, "Catastrophic failure"},
      {0x80010119, "Security must be initialized before any interfaces are marshalled or unmarshalled. It "
                   "cannot be changed once initialized."},
      {0x8001011A, "No security packages are installed on this machine or the user is not logged on or there "
                   "are no compatible security packages between the client and server."},
      {0x80042301, "VSS: called function was in incorrect state"},
      {0x80042302, "VSS: an unexpected error was encountered"},
      {0x80042303, "VSS: provider has already been registered"},
      {0x80042304, "VSS: provider is not registered"},
      {0x80042306, "VSS: provider had an error"},
      {0x80042307, "VSS: provider is currently in use"},
      {0x80042308, "VSS: specified object was not found"},
      {0x8004230C, "VSS: specified volume is not supported"},
      {0x8004230D, "VSS: object already exists."},
      {0x8004230E, "VSS: provider does not support the specified volume"},
      {0x8004230F, "VSS:  unexpected provider error"},
      {0x80042310, "VSS: XML document is invalid"},
      {0x80042311, "VSS: XML document is invalid"},
      {0x80042312, "VSS: maximum number of volumes reached"},
      {0x80042313, "VSS: provider timed out while flushing data"},
      {0x80042314, "VSS: provider timed out while holding writes"},
      {0x80042315, "VSS: problems while sending events to writers"},
      {0x80042316, "VSS: Another shadow copy creation is already in progress"},
      {0x80042317, "VSS: maximum number of shadow copies reached"},
      {0x80042318, "VSS: problem occurred while trying to contact writers"},
      {0x80042319, "VSS: writer did not respond to a GatherWriterStatus"},
      {0x8004231A, "VSS: writer has already successfully called the Subscribe function"},
      {0x8004231B, "VSS: provider does not support the specified shadow copy type"},
      {0x8004231D, "VSS: specified shadow copy storage association is in use"},
      {0x8004231E, "VSS: Maximum number of shadow copy storage associations already reached"},
      {0x8004231F, "VSS: Insufficient storage available"},
      {0x80042320, "VSS: No shadow copies were successfully imported"},
      {0x80042321, "VSS: Some shadow copies were not successfully imported"},
      {0x80042322, "VSS: maximum number of remote machines has been reached."},
      {0x80042323, "VSS: remote server is unavailable"},
      {0x80042324, "VSS: that does not support remote shadow-copy creation"},
      {0x80042325, "VSS: revert is currently in progress"},
      {0x80042326, "VSS: volume being reverted was lost during revert"},
      {0x80042327, "VSS: reboot is required after this operation"},
      {0x80042328, "VSS: timeout occurred while freezing a transaction manager"},
      {0x80042329, "VSS: Too much time elapsed between freezing and thawing"},
      {0x8004232A, "VSS: operation would overwrite a volume that is not explicitly selected"},
      {0x8004232B, "VSS: shadow copy ID was not found"},
      {0x8004232C, "VSS: specified volume is nested too deeply"},
      {0x8004232D, "VSS: volume is not mounted on the local host"},
      {0x8004232E, "VSS: timeout occurred while preparing a cluster shared volume"},
      {0x800423F0, "VSS: shadow-copy set contains only a subset of the volumes"},
      {0x800423F1, "VSS: resource allocation failed"},
      {0x800423F2, "VSS: timeout expired between Freeze and Thaw"},
      {0x800423F3, "VSS: writer experienced a transient error"},
      {0x800423F4, "VSS: writer experienced a non-transient error"},
      {0x800423F5, "VSS: writer experienced an error while trying to recover"},
      {0x800423F6, "VSS: break operation failed, partition identities could not be reverted"},
      {0x800423F7, "VSS: version of hardware provider does not support this operation"},
      {0x800423F8, "VSS: expected disk did not arrive in the system"},
      {0x800423F9, "VSS: expected hidden volume did not arrive in the system"},
      {0x800423FA, "VSS: expected volume did not arrive in the system"},
      {0x800423FB, "VSS: autorecovery operation failed"},
      {0x800423FC, "VSS: error processing the dynamic disks"},
      {0x800423FD, "VSS: Backup Components Document is non-transportable"},
      {0x800423FE, "VSS: MBR signature or GPT ID could not be set"},
      {0x800423FF, "VSS: LUN resynchronization operation could not be started"},
      {0x80042400, "VSS: clustered disks could not be enumerated"},
      {0x80042401, "VSS: too few disks on this computer"},
      {0x80042402, "VSS: cannot create a disk on this computer needed to restore"},
      {0x80042403, "VSS: computer needs to be restarted to finish preparing a hard disk for restore"},
      {0x80042404, "VSS: backup failed due to a missing disk for a dynamic volume"},
      {0x80042405, "VSS: Automated System Recovery failed"},
      {0x80042406, "VSS: data disk is currently set as active in BIOS."},
      {0x80042407, "VSS: disk that is set as active in BIOS is too small"},
      {0x80042408, "VSS: failed to find enough suitable disks"},
      {0x80042409, "VSS: writer status is not available"},
      {0x8004240A, "critical dynamic disk is a Virtual Hard Disk"},
      {0x80042411, "critical volume exists on a disk which cannot be backed up by ASR"},
      {0x80042412, "No disk that can be used for recovering the system disk found"},
      {0x80042413, "no fixed disk found that can be used to recreate volumes"},
      {0x80042414, "no disk found which it can use for recreating volumes"},
      {0x80042415, "Restore failed because a disk which was critical at backup is excluded"},
      {0x80042416, "active system partition is hidden"},
      {0x8007000E, "Ran out of memory"},
  };
  return Table;
}

// Texts for Win32 error codes, used by Win32ErrorText directly and by HResultToText for unlisted
// codes of the Win32 facility.
const std::unordered_map<uint32_t, const char*>& Win32Texts() {
  static const std::unordered_map<uint32_t, const char*> Table = {
      {0, "The operation completed successfully."},
      {1, "Incorrect function."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {4, "The system cannot open the file."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough memory resources are available to process this command."},
      {13, "The data is invalid."},
      {14, "Not enough memory resources are available to complete this operation."},
      {15, "The system cannot find the drive specified."},
      {19, "The media is write protected."},
      {21, "The device is not ready."},
      {32, "The process cannot access the file because it is being used by another process."},
      {33, "The process cannot access the file because another process has locked a portion of the file."},
      {38, "Reached the end of the file."},
      {39, "The disk is full."},
      {50, "The request is not supported."},
      {53, "The network path was not found."},
      {67, "The network name cannot be found."},
      {80, "The file exists."},
      {87, "The parameter is incorrect."},
      {109, "The pipe has been ended."},
      {112, "There is not enough space on the disk."},
      {122, "The data area passed to a system call is too small."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {126, "The specified module could not be found."},
      {127, "The specified procedure could not be found."},
      {183, "Cannot create a file when that file already exists."},
      {206, "The filename or extension is too long."},
      {234, "More data is available."},
      {258, "The wait operation timed out."},
      {259, "No more data is available."},
      {1167, "The device is not connected."},
      {1223, "The operation was canceled by the user."},
      {1314, "A required privilege is not held by the client."},
      {1460, "This operation returned because the timeout period expired."},
  };
  return Table;
}

} // namespace

// Moving the pointer in under the lock replaces any earlier service; the old one is destroyed only
// once no call still holds a copy taken by CurrentService.
void RegisterVssService(std::shared_ptr<IVssService> Service) {
  std::lock_guard<std::mutex> Guard(ServiceLock);
  RegisteredService = std::move(Service);
}

// After this, IsVssApiAvailable answers false and CreateVssBackupComponents answers E_UNEXPECTED
// until another service is registered.
void UnregisterVssService() {
  std::lock_guard<std::mutex> Guard(ServiceLock);
  RegisteredService.reset();
}

namespace {
// Reason noted for this thread only; empty means nothing has been noted since the last take.
thread_local std::string ReleaseFailure;
}

void NoteSnapshotReleaseFailure(const std::string& Reason) {
  // Keeps the first reason: later notes are dropped until TakeSnapshotReleaseFailure empties the
  // slot, so a follow-on failure cannot hide the earlier one.
  if (ReleaseFailure.empty()) ReleaseFailure = Reason;
}

bool TakeSnapshotReleaseFailure(std::string& Reason) {
  // A moved-from string is valid but unspecified, so the slot is cleared explicitly to guarantee
  // the next note is accepted.
  Reason = std::move(ReleaseFailure);
  ReleaseFailure.clear();
  return !Reason.empty();
}

bool IsVssApiAvailable() { return CurrentService() != nullptr; }

HRESULT CreateVssBackupComponents(std::shared_ptr<IVssBackupComponents>& Components) {
  // Cleared first so that on the E_UNEXPECTED path, or when the service sets nothing, the caller
  // holds no stale object.
  Components.reset();
  auto Service = CurrentService();
  if (!Service) return E_UNEXPECTED;
  return Service->CreateVssBackupComponents(Components);
}

void VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP* Prop) {
  // A null record is ignored; without a registered service the record is left as it is.
  if (!Prop) return;
  if (auto Service = CurrentService()) Service->FreeSnapshotProperties(*Prop);
}

// Fixed answers: 0 means not on a shared volume, and the two lookups report failure without
// writing their output strings.
int ClusterIsPathOnSharedVolume(const std::string&) { return 0; }

int ClusterGetVolumePathName(const std::string&, std::string&, uint32_t) { return 0; }

int ClusterGetVolumeNameForVolumeMountPoint(const std::string&, std::string&, uint32_t) { return 0; }

// The post-increment compares the old depth, so only the call that takes this thread from 0 to 1
// answers S_OK; for example three calls answer S_OK, S_FALSE, S_FALSE and leave the depth at 3.
HRESULT CoInitialize(void*) { return ComDepth++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  // Stops at zero, so an unmatched extra call cannot drive the depth negative, which would make
  // the next CoInitialize answer S_FALSE.
  if (ComDepth > 0) --ComDepth;
}

int CoInitializeDepth() { return ComDepth; }

// The atomic exchange returns the previous flag, so only the first exchange in the process sees
// false and answers S_OK even when threads race; every later call gets RPC_E_TOO_LATE.
HRESULT InitializeComSecurity() { return ComSecuritySet.exchange(true) ? RPC_E_TOO_LATE : S_OK; }

void CheckComResult(HRESULT Hr, const TOutputString& Output, const std::string& Label) {
  if (Succeeded(Hr)) return;
  // An empty label appears as "<unknown>" both in the output lines and in the exception message.
  const std::string Name = Label.empty() ? "<unknown>" : Label;
  if (Output) {
    // Sixteen bytes hold the eight hex digits and the terminator with room to spare.
    char Code[16];
    // Eight upper-case hex digits with leading zeros; for example 0x80042316 prints as $80042316.
    std::snprintf(Code, sizeof Code, "%08X", HResultCode(Hr));
    Output("ERROR : COM call \"" + Name + "\" failed.");
    Output(std::string("- Returned HRESULT = $") + Code);
    Output("- Error text: " + HResultToText(Hr));
  }
  // Reached whether or not Output is set, so a failure always leaves this function by exception.
  RaiseComError(Hr, Name);
}

void RaiseComError(HRESULT Hr, const std::string& Label) {
  // The message joins label and code text, for example "DoSnapshotSet (VSS: Another shadow copy
  // creation is already in progress)" for 0x80042316, while the exception keeps the raw HRESULT
  // for callers.
  throw EComError(Label + " (" + HResultToText(Hr) + ")", Hr);
}

std::string HResultToText(HRESULT Hr) {
  const auto& Table = HResultTexts();
  // Listed codes win over the facility fallback: 0x8007000E finds "Ran out of memory" here instead
  // of the Win32 text for 14.
  auto It = Table.find(HResultCode(Hr));
  if (It != Table.end()) return It->second;
  // Bits 16 to 26 hold the facility, and facility 7 is Win32, whose low 16 bits carry a Win32
  // error code; for example 0x80070005 gives code 5 and "Access is denied."
  if (((HResultCode(Hr) >> 16) & 0x7FF) == 7) return Win32ErrorText(HResultCode(Hr) & 0xFFFF);
  return "<Unknown error code>";
}

std::string Win32ErrorText(uint32_t Code) {
  const auto& Table = Win32Texts();
  auto It = Table.find(Code);
  if (It != Table.end()) return It->second;
  // Unlisted codes still get a text naming the number; for example 1450 gives "System error 1450".
  return "System error " + std::to_string(Code);
}
