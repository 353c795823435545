// The requester's life from Initialize to BackupComplete: log, step messages, waiting on the service's
// asynchronous operations and the status test of the selected writers.

#include "shadowcopy/VssText.h"
#include "shadowcopy/VssUtils.h"

namespace {

// Log texts of the steps; the status texts are the same except for step 8.
const char* const StepLogText[20] = {
    "Volume Shadow Copy could not be initialized on this system!",
    "Initializing IVssBackupComponents Interface ...",
    "Initialize writer metadata ...",
    "Gathering writer metadata ...",
    "Gathering writer status ...",
    "Discover directly excluded components ...",
    "Discover components that reside outside the shadow set ...",
    "Discover all excluded components ...",
    "Discover excluded writes ...",
    "Discover explicitly included components ...",
    "Select explicitly included components ...",
    "Saving the backup components document ...",
    "Add volumes to snapshot set ...",
    "Preparing for backup ...",
    "Creating the shadow copy ...",
    "Shadow copy set successfully created",
    "Querying all shadow copies in the system ...",
    "Querying all shadow copies with the SnapshotSetID %s ...",
    "Creating shadow set {%s} ...",
    "Completing the backup ...",
};

// Callers pass step numbers from 0 to 19, the range of StepLogText.
std::string StepStatusText(int n) {
  if (n == 8) return "Discover excluded writers ...";
  return StepLogText[n];
}

// Fills the one "%s" of a step text.
std::string FillStepText(const std::string& Text, const std::string& Argument) {
  // Only the first "%s" is replaced, and a text without one comes back unchanged, so ReportStep
  // can pass an empty argument for every step. With step 18 and argument X, the result is
  // "Creating shadow set {X} ...".
  std::string Result = Text;
  const size_t Pos = Result.find("%s");
  if (Pos != std::string::npos) Result.replace(Pos, 2, Argument);
  return Result;
}

} // namespace

TVolumeShadowCopy::TVolumeShadowCopy() {
  // The log goes to VssUtils.log in the temporary directory until SetLogFileName changes it.
  FLogFileName = AppendPathDelimiter(GetTempDirectory()) + "VssUtils.log";
}

// Logging is stopped first. The writers and the backup components are released before COM is
// uninitialised, which happens only if Initialize recorded a CoInitialize.
TVolumeShadowCopy::~TVolumeShadowCopy() {
  FLogFile.Close();
  FWriteLog = false;
  FWriterList.clear();
  FVssBackupComponents.reset();
  if (FCoInitializeCalled) CoUninitialize();
}

// --- Log and status -------------------------------------------------------------------------------

void TVolumeShadowCopy::SetLogFileName(const std::string& Value) {
  // The file is reopened only while logging is on and the name really changes, and a failed open
  // turns logging off. The name is stored in every case, so a later SetWriteLog(true) opens it.
  if (FWriteLog && !VssSameText(Value, FLogFileName)) {
    FLogFile.Close();
    FWriteLog = OpenLogFile(Value, FLogFile);
  }
  FLogFileName = Value;
}

void TVolumeShadowCopy::SetWriteLog(bool Value) {
  if (Value) {
    // The file is opened only on the change from off to on; passing true while logging is already
    // on does nothing.
    if (!FWriteLog) FWriteLog = OpenLogFile(FLogFileName, FLogFile);
  } else if (FWriteLog) {
    FLogFile.Close();
    FWriteLog = false;
  }
}

// Every log line passes through here and is dropped while logging is off.
void TVolumeShadowCopy::WriteLineToLog(const std::string& s) {
  if (FWriteLog) FLogFile.WriteLine(s);
}

void TVolumeShadowCopy::ReportStep(int n, unsigned Flags) { ReportStepFmt(n, "", Flags); }

void TVolumeShadowCopy::ReportStepFmt(int n, const std::string& Argument, unsigned Flags) {
  // The status callback, when set, gets the text even with logging off; the CR LF flags apply only
  // to the log line.
  if (FShowStatus) FShowStatus(FillStepText(StepStatusText(n), Argument));
  if (!FWriteLog) return;
  std::string Text = FillStepText(StepLogText[n], Argument);
  if (Flags & rsCrLfBefore) Text = "\r\n" + Text;
  if (Flags & rsCrLfAfter) Text += "\r\n";
  WriteLineToLog(Text);
}

void TVolumeShadowCopy::Check(HRESULT Hr, const std::string& Label) {
  // Each result passes through CheckComResult, with this object's log as the sink and the label
  // naming the call.
  CheckComResult(Hr, [this](const std::string& s) { WriteLineToLog(s); }, Label);
}

IVssBackupComponents& TVolumeShadowCopy::Components() {
  // Asking the service before Initialize succeeded is a caller's fault; it must not crash the program.
  if (!FVssBackupComponents) RaiseComError(VSS_E_BAD_STATE, "TVolumeShadowCopy:VssBackupComponents");
  return *FVssBackupComponents;
}

// --- Initialisation and writers -------------------------------------------------------------------

void TVolumeShadowCopy::Initialize(uint32_t AContext, const std::string& AXmlDoc, bool ADuringRestore) {
  WriteLineToLog("");
  // Nothing is initialised when the API is missing; the step 0 text becomes the exception message.
  if (!IsVssApiAvailable()) throw EVssError(StepStatusText(0));
  ReportStep(1);
  const HRESULT ComHr = CoInitialize(nullptr);
  Check(ComHr, "TVolumeShadowCopy.Initialize:CoInitialize");
  // A second Initialize on the same requester must not leave COM initialised once more than it is released.
  if (FCoInitializeCalled) CoUninitialize();
  FCoInitializeCalled = true;
  // Creation is checked twice: first the returned result, then a null object, which raises
  // E_UNEXPECTED.
  Check(CreateVssBackupComponents(FVssBackupComponents), "TVolumeShadowCopy.Initialize:CreateVssBackupComponents");
  if (!FVssBackupComponents) RaiseComError(E_UNEXPECTED, "TVolumeShadowCopy.Initialize:CreateVssBackupComponents");
  // Kept for VerifyExplicitlyIncludedComponent, where a restore lets any matching component pass.
  FDuringRestore = ADuringRestore;
  // For a backup, an empty document is passed as no document rather than as empty text.
  if (ADuringRestore)
    Check(Components().InitializeForRestore(AXmlDoc), "TVolumeShadowCopy.Initialize:VssBackupComponents.InitializeForRestore");
  else
    Check(Components().InitializeForBackup(AXmlDoc.empty() ? std::nullopt : std::optional<std::string>(AXmlDoc)),
          "TVolumeShadowCopy.Initialize:VssBackupComponents.InitializeForBackup");
  // The context is kept even when it is zero, and a zero context skips SetContext. Its bits later
  // decide whether writers take part, whether the fast path ends early and whether snapshots are
  // listed.
  FVssContext = AContext;
  if (AContext != 0) Check(Components().SetContext(AContext), "TVolumeShadowCopy.Initialize:VssBackupComponents.SetContext");
  // Asks for component selection, no bootable system state, a copy-type backup and no partial file
  // support.
  Check(Components().SetBackupState(true, false, VSS_BT_COPY, false),
        "TVolumeShadowCopy.Initialize:VssBackupComponents.SetBackupState");
}

void TVolumeShadowCopy::WaitAndCheckForAsyncOperation(std::shared_ptr<IVssAsync>& Async) {
  WriteLineToLog("  => Waiting for the asynchronous operation to finish ...");
  // A null operation is an error. Otherwise the wait has no time limit, and both the call and the
  // operation's own result must succeed before the object is released.
  if (!Async) RaiseComError(E_UNEXPECTED, "TVolumeShadowCopy.WaitAndCheckForAsyncOperation:Async.Wait");
  Check(Async->Wait(INFINITE), "TVolumeShadowCopy.WaitAndCheckForAsyncOperation:Async.Wait");
  HRESULT Returned = 0;
  Check(Async->QueryStatus(Returned), "TVolumeShadowCopy.WaitAndCheckForAsyncOperation:Async.QueryStatus");
  Check(Returned, "TVolumeShadowCopy.WaitAndCheckForAsyncOperation:Async.QueryStatus:hrReturned");
  Async.reset();
}

void TVolumeShadowCopy::GatherWriterMetadata() {
  // The service gathers metadata asynchronously; the writer list is built only after the wait has
  // checked the result.
  ReportStep(3);
  std::shared_ptr<IVssAsync> Async;
  Check(Components().GatherWriterMetadata(Async), "TVolumeShadowCopy.GatherWriterMetadata:VssBackupComponents.GatherWriterMetadata");
  WaitAndCheckForAsyncOperation(Async);
  InitializeWriterMetadata();
}

void TVolumeShadowCopy::InitializeWriterMetadata() {
  // Appends one TVssWriter per reported writer to FWriterList without clearing the list first.
  ReportStep(2);
  uint32_t Count = 0;
  Check(Components().GetWriterMetadataCount(Count),
        "TVolumeShadowCopy.InitializeWriterMetadata:VssBackupComponents.GetWriterMetadataCount");
  for (uint32_t I = 0; I < Count; ++I) {
    VSS_ID InstanceId = GUID_NULL;
    std::shared_ptr<IVssExamineWriterMetadata> Metadata;
    Check(Components().GetWriterMetadata(I, InstanceId, Metadata),
          "TVolumeShadowCopy.InitializeWriterMetadata:VssBackupComponents.GetWriterMetadata");
    // A missing metadata object raises E_UNEXPECTED instead of being dereferenced.
    if (!Metadata) RaiseComError(E_UNEXPECTED, "TVolumeShadowCopy.InitializeWriterMetadata:VssBackupComponents.GetWriterMetadata");
    auto Writer = std::make_unique<TVssWriter>();
    // The writer logs through this requester's log, so its lines follow logging on and off.
    Writer->SetOnWriteLineToLog([this](const std::string& s) { WriteLineToLog(s); });
    Writer->Initialize(*Metadata);
    FWriterList.push_back(std::move(Writer));
  }
}

void TVolumeShadowCopy::GatherWriterStatus() {
  ReportStep(4);
  std::shared_ptr<IVssAsync> Async;
  Check(Components().GatherWriterStatus(Async), "TVolumeShadowCopy.GatherWriterStatus:ssBackupComponents.GatherWriterStatus");
  WaitAndCheckForAsyncOperation(Async);
}

// The id is turned into text and compared with each writer's stored instance id by VssSameText;
// excluded writers never count as selected.
bool TVolumeShadowCopy::IsWriterSelected(const TGUID& instanceId) const {
  const std::string Text = GUIDToString(instanceId);
  for (const auto& Writer : FWriterList)
    if (!Writer->IsExcluded() && VssSameText(Writer->InstanceId(), Text)) return true;
  return false;
}

std::string TVolumeShadowCopy::GetStringFromWriterStatus(VSS_WRITER_STATE state) {
  switch (state) {
  case VSS_WS_STABLE: return "Writer state : stable";
  case VSS_WS_WAITING_FOR_FREEZE: return "Writer state : waiting for freeze";
  case VSS_WS_WAITING_FOR_THAW: return "Writer state : waiting for thaw";
  case VSS_WS_WAITING_FOR_POST_SNAPSHOT: return "Writer state : waiting for post snapshot";
  case VSS_WS_WAITING_FOR_BACKUP_COMPLETE: return "Writer state : waiting for backup complete";
  case VSS_WS_FAILED_AT_IDENTIFY: return "Writer state : failed at identy";
  case VSS_WS_FAILED_AT_PREPARE_BACKUP: return "Writer state : failed at prepare backup";
  case VSS_WS_FAILED_AT_PREPARE_SNAPSHOT: return "Writer state : failed at prepare snapshot";
  case VSS_WS_FAILED_AT_FREEZE: return "Writer state : failed at freeze";
  case VSS_WS_FAILED_AT_THAW: return "Writer state : failed at thaw";
  case VSS_WS_FAILED_AT_POST_SNAPSHOT: return "Writer state : failed at post snapshot";
  case VSS_WS_FAILED_AT_BACKUP_COMPLETE: return "Writer state : failed at backup complete";
  case VSS_WS_FAILED_AT_PRE_RESTORE: return "Writer state : failed at restore";
  case VSS_WS_FAILED_AT_POST_RESTORE: return "Writer state : failed at post restore";
  // An unknown state shows its number, for example "Unknown constant: 99".
  default: return VssFormat("Unknown constant: %d", static_cast<int>(state));
  }
}

void TVolumeShadowCopy::CheckSelectedWriterStatus() {
  // With writers left out of the context, there is no writer status to test.
  if (FVssContext & VSS_VOLSNAP_ATTR_NO_WRITERS) return;
  // Status is gathered again on each call, so the states reflect the step just finished.
  GatherWriterStatus();
  uint32_t Count = 0;
  Check(Components().GetWriterStatusCount(Count),
        "TVolumeShadowCopy.CheckSelectedWriterStatus:VssBackupComponents.GetWriterStatusCount");
  for (uint32_t I = 0; I < Count; ++I) {
    VSS_ID InstanceId = GUID_NULL, WriterId = GUID_NULL;
    std::string Name;
    VSS_WRITER_STATE State = VSS_WS_UNKNOWN;
    HRESULT Failure = S_OK;
    Check(Components().GetWriterStatus(I, InstanceId, WriterId, Name, State, Failure),
          "TVolumeShadowCopy.CheckSelectedWriterStatus:VssBackupComponents.GetWriterStatus");
    // Only writers kept in the selection can fail the backup; others are passed over whatever
    // their state.
    if (!IsWriterSelected(InstanceId)) continue;
    // The failed states are those from VSS_WS_FAILED_AT_IDENTIFY through
    // VSS_WS_FAILED_AT_POST_RESTORE in enum order; any other state passes.
    if (State < VSS_WS_FAILED_AT_IDENTIFY || State > VSS_WS_FAILED_AT_POST_RESTORE) continue;
    if (FWriteLog)
      WriteLineToLog(VssFormat("ERROR : Selected writer \"%s\" is in failed state!\r\nStatus: %d (%s)\r\n"
                               "Writer Failure code : $%.8X\r\nWriter ID : {%s}\r\nInstance ID : {%s}",
                               Name.c_str(), static_cast<int>(State), GetStringFromWriterStatus(State).c_str(),
                               HResultCode(Failure), GUIDToString(WriterId).c_str(), GUIDToString(InstanceId).c_str()));
    // The first failed selected writer ends the check, with its state as the error code.
    throw EComError(VssFormat("Selected writer \"%s\" is in failed state (%s)", Name.c_str(),
                              GetStringFromWriterStatus(State).c_str()),
                    static_cast<HRESULT>(State));
  }
}

// --- The snapshot set -----------------------------------------------------------------------------

void TVolumeShadowCopy::CreateSnapshotSet(const std::vector<std::string>& AVolumeList,
                                          const std::vector<std::string>* AExcludedWriterList,
                                          const std::vector<std::string>* AIncludedWriterList,
                                          const std::string& AOutXmlFile) {
  // Without writers, metadata gathering, component selection and PrepareForBackup are all skipped.
  const bool WithWriters = !(FVssContext & VSS_VOLSNAP_ATTR_NO_WRITERS);
  if (WithWriters) {
    GatherWriterMetadata();
    SelectComponentsForBackup(AVolumeList, AExcludedWriterList, AIncludedWriterList);
  }
  // The service writes the new set id into FLatestSnapshotSetID, which the step text, the final
  // query and later calls use.
  Check(Components().StartSnapshotSet(FLatestSnapshotSetID),
        "TVolumeShadowCopy.CreateSnapshotSet:VssBackupComponents.StartSnapshotSet");
  ReportStepFmt(18, GUIDToString(FLatestSnapshotSetID));
  AddToSnapshotSet(AVolumeList);
  if (WithWriters) PrepareForBackup();
  DoSnapshotSet();
  // In the fast context, the backup document is not saved and the snapshots are not listed.
  if (FVssContext & VSS_VOLSNAP_ATTR_DELAYED_POSTSNAPSHOT) {
    WriteLineToLog("\r\nFast snapshot created. Exiting... \r\n");
    return;
  }
  if (!AOutXmlFile.empty()) SaveBackupComponentsDocument(AOutXmlFile);
  // Transportable snapshots are not listed.
  if (!(FVssContext & VSS_VOLSNAP_ATTR_TRANSPORTABLE)) {
    WriteLineToLog("\r\nList of created shadow copies:");
    QuerySnapshotSet(FLatestSnapshotSetID);
  }
}

void TVolumeShadowCopy::CreateSnapshotSet(const std::string& AVolume) {
  const std::vector<std::string> Volumes{AVolume};
  // Runs with no exclusion or inclusion lists and no saved document.
  CreateSnapshotSet(Volumes, nullptr, nullptr, "");
}

void TVolumeShadowCopy::AddToSnapshotSet(const std::vector<std::string>& volumes) {
  ReportStep(12);
  // The volume list is recorded before the check below.
  FLatestVolumeList = volumes;
  // A requester creates at most one snapshot set: the id list must still be empty here, and it
  // then keeps the ids in volume order.
  if (!FLatestSnapshotIdList.empty())
    throw EAssertionFailed("ASSERTION FAILED : No empty list of latest snapshots (VssUtils)");
  // The snapshot scope is sent only when one has been set.
  if (!FSnapshotScope.empty())
    Check(Components().SetSnapshotScope(FSnapshotScope),
          "TVolumeShadowCopy.AddToSnapshotSet:VssBackupComponents.SetSnapshotScope");
  for (const auto& Volume : volumes) {
    std::string Display = "??";
    GetDisplayNameForVolume(Volume, Display);
    WriteLineToLog(VssFormat("- Adding volume %s [%s] to the shadow set...", Volume.c_str(), Display.c_str()));
    VSS_ID SnapshotId = GUID_NULL;
    // GUID_NULL as the provider lets the service pick the provider for each volume.
    Check(Components().AddToSnapshotSet(Volume, GUID_NULL, SnapshotId),
          "TVolumeShadowCopy.AddToSnapshotSet:VssBackupComponents.AddToSnapshotSet");
    FLatestSnapshotIdList.push_back(SnapshotId);
  }
}

void TVolumeShadowCopy::PrepareForBackup() {
  ReportStep(13);
  std::shared_ptr<IVssAsync> Async;
  Check(Components().PrepareForBackup(Async), "TVolumeShadowCopy.PrepareForBackup:VssBackupComponents.PrepareForBackup");
  WaitAndCheckForAsyncOperation(Async);
  // Writers that failed while preparing stop the backup before any snapshot is taken.
  CheckSelectedWriterStatus();
}

void TVolumeShadowCopy::DoSnapshotSet() {
  ReportStep(14);
  std::shared_ptr<IVssAsync> Async;
  Check(Components().DoSnapshotSet(Async), "TVolumeShadowCopy.DoSnapshotSet:VssBackupComponents.DoSnapshotSet");
  WaitAndCheckForAsyncOperation(Async);
  // The fast context skips the writer status test and the success step.
  if (FVssContext & VSS_VOLSNAP_ATTR_DELAYED_POSTSNAPSHOT) {
    WriteLineToLog("\r\nFast DoSnapshotSet finished.\r\n");
  } else {
    CheckSelectedWriterStatus();
    ReportStep(15);
    WriteLineToLog("");
  }
}

void TVolumeShadowCopy::SaveBackupComponentsDocument(const std::string& AFileName) {
  ReportStep(11);
  std::string Document;
  Check(Components().SaveAsXML(Document), "TVolumeShadowCopy.SaveBackupComponentsDocument:VssBackupComponents.SaveAsXML");
  // The document comes back as text and is written to the file as it is.
  WriteStringToFile(AFileName, Document);
}

std::string TVolumeShadowCopy::GetLastShadowDeviceName() {
  std::string Result;
  // Returns empty when no snapshot was added or the set is transportable; otherwise it returns the
  // device of the first volume added.
  if (FLatestSnapshotIdList.empty() || (FVssContext & VSS_VOLSNAP_ATTR_TRANSPORTABLE)) return Result;
  VSS_SNAPSHOT_PROP Prop;
  Check(Components().GetSnapshotProperties(FLatestSnapshotIdList.front(), Prop),
        "TVolumeShadowCopy.GetLastShadowDeviceName:VssBackupComponents.GetSnapshotProperties");
  // The text is copied out before the properties are freed.
  Result = Prop.m_pwszSnapshotDeviceObject;
  VssFreeSnapshotProperties(&Prop);
  return Result;
}

void TVolumeShadowCopy::BackupComplete(bool succeeded) {
  uint32_t Count = 0;
  Check(Components().GetWriterComponentsCount(Count),
        "TVolumeShadowCopy.BackupComplete:VssBackupComponents.GetWriterComponentsCount");
  // With no writer components, nothing is marked and BackupComplete is not sent.
  if (Count == 0) {
    WriteLineToLog("- There were no writer components in this backup");
    return;
  }
  WriteLineToLog(succeeded ? "- Mark all writers as successfully backed up ... "
                           : "- Backup failed. Mark all writers as not successfully backed up ... ");
  // Each explicitly included component is marked with the outcome first; BackupComplete and the
  // final writer status test follow.
  SetBackupSucceeded(succeeded);
  ReportStep(19, rsCrLfBefore);
  std::shared_ptr<IVssAsync> Async;
  Check(Components().BackupComplete(Async), "TVolumeShadowCopy.BackupComplete:VssBackupComponents.BackupComplete");
  WaitAndCheckForAsyncOperation(Async);
  CheckSelectedWriterStatus();
}

void TVolumeShadowCopy::SetBackupSucceeded(bool succeeded) {
  // Only explicitly included components are marked, the same ones
  // SelectExplicitelyIncludedComponents added, since that flag is set only on writers that stay in
  // the backup.
  for (const auto& Writer : FWriterList)
    for (const auto& Component : Writer->Components()) {
      if (!Component->IsExplicitlyIncluded()) continue;
      Check(Components().SetBackupSucceeded(StringToGUID(Writer->InstanceId()), StringToGUID(Writer->WriterId()),
                                            Component->CompType(), Component->LogicalPath(), Component->CompName(),
                                            succeeded),
            "TVolumeShadowCopy.SetBackupSucceeded:VssBackupComponents.SetBackupSucceeded");
    }
}
