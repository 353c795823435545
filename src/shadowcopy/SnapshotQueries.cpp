// Operations on existing snapshots (listing, properties, deletion) and the diagnostic listings of the
// gathered writers.

#include "shadowcopy/VssText.h"
#include "shadowcopy/VssUtils.h"

namespace {

// The bits are tested on the unsigned value, so a negative attribute word still shows its high
// bits. Either Auto_Release or No_Auto_Release always appears; with only the persistent bit set,
// the result is " Auto_Release Persistent", with each word led by a blank.
std::string AttributeWords(int32_t Attributes) {
  const uint32_t A = static_cast<uint32_t>(Attributes);
  std::string Words;
  if (A & VSS_VOLSNAP_ATTR_TRANSPORTABLE) Words += " Transportable";
  Words += (A & VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE) ? " No_Auto_Release" : " Auto_Release";
  if (A & VSS_VOLSNAP_ATTR_PERSISTENT) Words += " Persistent";
  if (A & VSS_VOLSNAP_ATTR_CLIENT_ACCESSIBLE) Words += " Client_accessible";
  if (A & VSS_VOLSNAP_ATTR_HARDWARE_ASSISTED) Words += " Hardware";
  if (A & VSS_VOLSNAP_ATTR_NO_WRITERS) Words += " No_Writers";
  if (A & VSS_VOLSNAP_ATTR_IMPORTED) Words += " Imported";
  if (A & VSS_VOLSNAP_ATTR_PLEX) Words += " Plex";
  if (A & VSS_VOLSNAP_ATTR_DIFFERENTIAL) Words += " Differential";
  return Words;
}

// The raw attribute word follows the provider id as eight hexadecimal digits.
std::string DeletingLine(const VSS_ID& Id, const std::string& Volume, const VSS_ID& Provider, int32_t Attributes) {
  return VssFormat("- Deleting shadow copy \"%s\" on %s from provider \"%s\" [$%.8X] ...", GUIDToString(Id).c_str(),
                   Volume.c_str(), GUIDToString(Provider).c_str(), static_cast<uint32_t>(Attributes));
}

} // namespace

// Falls back to "?" when no display name is found.
std::string TVolumeShadowCopy::VolumeDisplayText(const std::string& volume) {
  std::string Display;
  if (GetDisplayNameForVolume(volume, Display)) return Display;
  return "?";
}

// Writes nothing while logging is off.
void TVolumeShadowCopy::PrintSnapshotProperties(const VSS_SNAPSHOT_PROP& prop) {
  if (!FWriteLog) return;
  const uint32_t A = static_cast<uint32_t>(prop.m_lSnapshotAttributes);
  WriteLineToLog(VssFormat("* SNAPSHOT ID = %s ...", GUIDToString(prop.m_SnapshotId).c_str()));
  WriteLineToLog(VssFormat("   - Shadow copy Set: %s", GUIDToString(prop.m_SnapshotSetId).c_str()));
  WriteLineToLog(VssFormat("   - Original count of shadow copies = %d", prop.m_lSnapshotsCount));
  WriteLineToLog(VssFormat("   - Original Volume name: %s [%s]", prop.m_pwszOriginalVolumeName.c_str(),
                           VolumeDisplayText(prop.m_pwszOriginalVolumeName).c_str()));
  WriteLineToLog(VssFormat("   - Creation Time: %s", FileTimeToText(prop.m_tsCreationTimestamp).c_str()));
  WriteLineToLog(VssFormat("   - Shadow copy device name: %s", prop.m_pwszSnapshotDeviceObject.c_str()));
  WriteLineToLog(VssFormat("   - Originating machine: %s", prop.m_pwszOriginatingMachine.c_str()));
  WriteLineToLog(VssFormat("   - Service machine: %s", prop.m_pwszServiceMachine.c_str()));
  // Local exposure takes precedence over remote exposure. "Not Exposed" appears only in the remote
  // branch when its path is empty, and a snapshot with neither flag gets no exposure line.
  if (A & VSS_VOLSNAP_ATTR_EXPOSED_LOCALLY) {
    WriteLineToLog(VssFormat("   - Exposed locally as: %s", prop.m_pwszExposedName.c_str()));
  } else if (A & VSS_VOLSNAP_ATTR_EXPOSED_REMOTELY) {
    WriteLineToLog(VssFormat("   - Exposed remotely as %s", prop.m_pwszExposedName.c_str()));
    if (!prop.m_pwszExposedPath.empty())
      WriteLineToLog(VssFormat("   - Path exposed: %s", prop.m_pwszExposedPath.c_str()));
    else
      WriteLineToLog("   - Not Exposed");
  }
  WriteLineToLog(VssFormat("   - Provider id: %s", GUIDToString(prop.m_ProviderId).c_str()));
  WriteLineToLog(VssFormat("   - Attributes: %s", AttributeWords(prop.m_lSnapshotAttributes).c_str()));
  WriteLineToLog("");
}

void TVolumeShadowCopy::QuerySnapshotSet(const TGUID& SnapshotSetID) {
  // GUID_NULL asks for every snapshot; any other id filters the same full listing by snapshot set.
  const bool All = SnapshotSetID == GUID_NULL;
  if (All)
    ReportStep(16, rsCrLfAfter);
  else
    ReportStepFmt(17, GUIDToString(SnapshotSetID), rsCrLfAfter);
  std::shared_ptr<IVssEnumObject> Enum;
  // The service is asked for all snapshots; filtering by set happens below, on each fetched entry.
  const HRESULT Hr = Components().Query(GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, Enum);
  Check(Hr, "TVolumeShadowCopy.QuerySnapshotSet:VssBackupComponents.Query");
  // S_FALSE or a missing enumerator means there is nothing to list; the message is logged only for
  // the all-sets request.
  if (Hr == S_FALSE || !Enum) {
    if (All) WriteLineToLog("\r\nThere are no shadow copies in the system\r\n");
    return;
  }
  // Snapshots are fetched one at a time until Next returns none; each entry's properties are freed
  // whether or not it was printed.
  for (;;) {
    VSS_OBJECT_PROP Prop;
    uint32_t Fetched = 0;
    Check(Enum->Next(1, &Prop, Fetched), "TVolumeShadowCopy.QuerySnapshotSet:pIEnumSnapshots.Next");
    if (Fetched == 0) break;
    if (All || Prop.Obj.Snap.m_SnapshotSetId == SnapshotSetID) PrintSnapshotProperties(Prop.Obj.Snap);
    VssFreeSnapshotProperties(&Prop.Obj.Snap);
  }
}

void TVolumeShadowCopy::GetSnapshotProperties(const TGUID& SnapshotSetID) {
  WriteLineToLog(VssFormat("- Properties of shadow copy \"%s\" ...", GUIDToString(SnapshotSetID).c_str()));
  VSS_SNAPSHOT_PROP Prop;
  const HRESULT Hr = Components().GetSnapshotProperties(SnapshotSetID, Prop);
  if (Failed(Hr)) {
    WriteLineToLog("Error while retrieving properties of shadow copy ...");
    Check(Hr, "TVolumeShadowCopy.etSnapshotProperties:VssBackupComponents.GetSnapshotProperties");
  }
  PrintSnapshotProperties(Prop);
  VssFreeSnapshotProperties(&Prop);
}

// The id the service left in Nondeleted is logged before the result goes to Check with the given
// label.
void TVolumeShadowCopy::ReportDeleteFailure(HRESULT Hr, const TGUID& Nondeleted, const std::string& Label) {
  WriteLineToLog("Error while deleting shadow copies ...");
  WriteLineToLog(VssFormat("- Last shadow copy that could not be deleted: \"%s\"", GUIDToString(Nondeleted).c_str()));
  Check(Hr, Label);
}

// Deletes every snapshot in the system one by one, each without forcing, and logs its id, volume,
// provider and attributes first.
void TVolumeShadowCopy::DeleteAllSnapshots() {
  std::shared_ptr<IVssEnumObject> Enum;
  const HRESULT Hr = Components().Query(GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, Enum);
  Check(Hr, "TVolumeShadowCopy.DeleteAllSnapshots:VssBackupComponents.Query");
  if (Hr == S_FALSE || !Enum) {
    WriteLineToLog("\r\nThere are no shadow copies on the system\r\n");
    return;
  }
  for (;;) {
    VSS_OBJECT_PROP Prop;
    uint32_t Fetched = 0;
    Check(Enum->Next(1, &Prop, Fetched), "TVolumeShadowCopy.DeleteAllSnapshots:pIEnumSnapshots.Next");
    if (Fetched == 0) break;
    const VSS_SNAPSHOT_PROP& Snap = Prop.Obj.Snap;
    WriteLineToLog(DeletingLine(Snap.m_SnapshotId, Snap.m_pwszOriginalVolumeName, Snap.m_ProviderId, Snap.m_lSnapshotAttributes));
    int32_t Deleted = 0;
    VSS_ID Nondeleted = GUID_NULL;
    const HRESULT DelHr = Components().DeleteSnapshots(Snap.m_SnapshotId, VSS_OBJECT_SNAPSHOT, false, Deleted, Nondeleted);
    // The properties are freed before any failure is reported, so an exception from the report
    // cannot skip the release.
    VssFreeSnapshotProperties(&Prop.Obj.Snap);
    if (Failed(DelHr))
      ReportDeleteFailure(DelHr, Nondeleted, "TVolumeShadowCopy.DeleteAllSnapshots:VssBackupComponents.DeleteSnapshots");
  }
}

// One call removes the whole set named by the id; no snapshot is enumerated here.
void TVolumeShadowCopy::DeleteSnapshotSet(const TGUID& snapshotSetID) {
  WriteLineToLog(VssFormat("- Deleting shadow copy set \"%s\" ...", GUIDToString(snapshotSetID).c_str()));
  int32_t Deleted = 0;
  VSS_ID Nondeleted = GUID_NULL;
  const HRESULT Hr = Components().DeleteSnapshots(snapshotSetID, VSS_OBJECT_SNAPSHOT_SET, false, Deleted, Nondeleted);
  if (Failed(Hr)) ReportDeleteFailure(Hr, Nondeleted, "TVolumeShadowCopy.DeleteSnapshotSet:VssBackupComponents.DeleteSnapshots");
}

void TVolumeShadowCopy::DeleteSnapshot(const TGUID& snapshotID) {
  WriteLineToLog(VssFormat("- Deleting shadow copy \"%s\" ...", GUIDToString(snapshotID).c_str()));
  int32_t Deleted = 0;
  VSS_ID Nondeleted = GUID_NULL;
  const HRESULT Hr = Components().DeleteSnapshots(snapshotID, VSS_OBJECT_SNAPSHOT, false, Deleted, Nondeleted);
  if (Failed(Hr)) ReportDeleteFailure(Hr, Nondeleted, "TVolumeShadowCopy.DeleteSnapshotSet:VssBackupComponents.DeleteSnapshots");
}

// Finds the snapshot with the smallest creation time among those whose original volume name
// matches the given volume, and deletes only that one.
void TVolumeShadowCopy::DeleteOldestSnapshot(const std::string& stringVolumeName) {
  // A failed lookup may have emptied its answer: the text given is then compared as it stands.
  std::string Volume;
  if (!GetUniqueVolumeNameForPath(stringVolumeName, Volume)) Volume = stringVolumeName;
  std::shared_ptr<IVssEnumObject> Enum;
  const HRESULT Hr = Components().Query(GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, Enum);
  Check(Hr, "TVolumeShadowCopy.DeleteOldestSnapshot:VssBackupComponents.Query");
  if (Hr == S_FALSE || !Enum) {
    WriteLineToLog("\r\nThere are no shadow copies on the system\r\n");
    return;
  }
  VSS_ID OldestId = GUID_NULL, OldestProvider = GUID_NULL;
  int32_t OldestAttributes = 0;
  // Starts at the largest 64-bit value, so the first matching snapshot replaces it. The strict
  // comparison keeps the first one enumerated when two have equal times.
  int64_t SmallestTime = 0x7FFFFFFFFFFFFFFFLL;
  bool Found = false;
  for (;;) {
    VSS_OBJECT_PROP Prop;
    uint32_t Fetched = 0;
    Check(Enum->Next(1, &Prop, Fetched), "TVolumeShadowCopy.DeleteOldestSnapshot:pIEnumSnapshots.Next");
    if (Fetched == 0) break;
    const VSS_SNAPSHOT_PROP& Snap = Prop.Obj.Snap;
    if (VssSameText(Snap.m_pwszOriginalVolumeName, Volume) && Snap.m_tsCreationTimestamp < SmallestTime) {
      OldestId = Snap.m_SnapshotId;
      OldestProvider = Snap.m_ProviderId;
      OldestAttributes = Snap.m_lSnapshotAttributes;
      SmallestTime = Snap.m_tsCreationTimestamp;
      Found = true;
    }
    VssFreeSnapshotProperties(&Prop.Obj.Snap);
  }
  // Found stays false when no snapshot belongs to that volume, and then nothing is deleted.
  if (!Found) {
    WriteLineToLog("\r\nThere are no shadow copies on the system\r\n");
    return;
  }
  // The log shows the resolved volume name, which equals the snapshot's original name under
  // VssSameText.
  WriteLineToLog(DeletingLine(OldestId, Volume, OldestProvider, OldestAttributes));
  int32_t Deleted = 0;
  VSS_ID Nondeleted = GUID_NULL;
  const HRESULT DelHr = Components().DeleteSnapshots(OldestId, VSS_OBJECT_SNAPSHOT, false, Deleted, Nondeleted);
  if (Failed(DelHr))
    ReportDeleteFailure(DelHr, Nondeleted, "TVolumeShadowCopy.DeleteOldestSnapshot:VssBackupComponents.DeleteSnapshots");
}

void TVolumeShadowCopy::ListWriterMetadata(bool bListDetailedInfo) {
  WriteLineToLog("Listing writer metadata ...");
  // The flag is passed to each writer's own Print, which decides how much to show.
  for (const auto& Writer : FWriterList) Writer->Print(bListDetailedInfo);
}

void TVolumeShadowCopy::ListWriterStatus() {
  WriteLineToLog("Listing writer status ...");
  uint32_t Count = 0;
  // The count and each status below are checked with an empty label.
  Check(Components().GetWriterStatusCount(Count), "");
  WriteLineToLog(VssFormat("- Number of writers that responded: %u", Count));
  for (uint32_t I = 0; I < Count; ++I) {
    VSS_ID InstanceId = GUID_NULL, WriterId = GUID_NULL;
    std::string Name;
    VSS_WRITER_STATE State = VSS_WS_UNKNOWN;
    HRESULT Failure = S_OK;
    Check(Components().GetWriterStatus(I, InstanceId, WriterId, Name, State, Failure), "");
    // Formatting is skipped while logging is off; the failure code is shown both as its value and
    // as text.
    if (FWriteLog)
      WriteLineToLog(VssFormat("\r\n* WRITER \"%s\"\r\n   - Status: %d (%s)\r\n   - Writer Failure code: $%.8X (%s)\r\n"
                               "   - Writer ID: %s\r\n   - Instance ID: %s",
                               Name.c_str(), static_cast<int>(State), GetStringFromWriterStatus(State).c_str(),
                               HResultCode(Failure), HResultToText(Failure).c_str(), GUIDToString(WriterId).c_str(),
                               GUIDToString(InstanceId).c_str()));
  }
}
