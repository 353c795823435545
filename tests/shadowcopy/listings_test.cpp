/*
 * Tests the snapshot requester's listings and deletions against the scripted snapshot service of
 * TRequesterTest. Each case fills the service with snapshots or writers, prepares a requester
 * whose log starts empty, runs one call and compares the log's physical lines exactly. Query and
 * deletion cases also check which snapshots the service still holds afterwards. Failing cases
 * check the HRESULT carried by the thrown EComError. ExecuteCommand is tested for its exit-code
 * handling and for passing parameters without a shell.
 */
#include <algorithm>
#include <cerrno>
#include <functional>

#include "requester_fixture.h"
#include "util/textcase.h"

namespace {

// This separator is printed before and after each command's lines.
const char* const Separator = "-----------------------------------------------------";

class TListingsTest : public TRequesterTest {
protected:
  // N sets both ids through ScriptGuid with different second arguments, so the snapshot id and the
  // set id differ. The deletion tests identify the remaining snapshots by m_SnapshotId.Data1 and
  // expect N there.
  VSS_SNAPSHOT_PROP Snapshot(uint32_t N, const std::string& Volume, int32_t Attributes, int64_t Time) {
    VSS_SNAPSHOT_PROP P;
    P.m_SnapshotId = ScriptGuid(N, 0x55);
    P.m_SnapshotSetId = ScriptGuid(N, 0x5E);
    P.m_lSnapshotsCount = 1;
    P.m_pwszSnapshotDeviceObject = "/run/snap" + std::to_string(N);
    P.m_pwszOriginalVolumeName = Volume;
    P.m_pwszOriginatingMachine = "origin";
    P.m_pwszServiceMachine = "service";
    P.m_pwszExposedName = "X";
    P.m_ProviderId = ScriptGuid(0xB0, 0xB0);
    P.m_lSnapshotAttributes = Attributes;
    P.m_tsCreationTimestamp = Time;
    return P;
  }

  std::unique_ptr<TVolumeShadowCopy> Ready() {
    auto R = NewRequester();
    R->Initialize(0, "", false);
    // The log is removed after Initialize so that Initialize's lines do not reach the test.
    std::remove(LogName.c_str());
    // Logging is switched off and on after the removal, before the call under test writes.
    R->SetWriteLog(false);
    R->SetWriteLog(true);
    return R;
  }
};

TEST_F(TListingsTest, SnapshotPropertiesExposureAndAttributes) {
  struct TCase {
    int32_t Attributes;
    std::string ExposedPath;
    std::vector<std::string> Exposure;
    std::string Words;
  };
  // Each case pairs an attributes value with the exposure lines and attribute words it should
  // give. With "Exposed remotely" and no path, "Not Exposed" follows, and "/share" gives a "Path
  // exposed" line instead. The words begin with a space because they follow "Attributes: "
  // directly.
  const std::vector<TCase> Cases = {
      {0x0D, "", {}, " No_Auto_Release Persistent Client_accessible"},
      {0x00100000, "", {"   - Exposed locally as: X"}, " Auto_Release"},
      {0x00200000, "", {"   - Exposed remotely as X", "   - Not Exposed"}, " Auto_Release"},
      {0x00200000 | 0x20, "/share", {"   - Exposed remotely as X", "   - Path exposed: /share"}, " Transportable Auto_Release"},
      {0x000F0010, "", {}, " Auto_Release Hardware No_Writers Imported Plex Differential"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Attributes);
    // The service's own CreationTime is used so that the expected time line can be built with
    // FileTimeToText.
    Vss->Snapshots = {Snapshot(3, VolumeA, C.Attributes, Vss->CreationTime)};
    Vss->Snapshots[0].m_pwszExposedPath = C.ExposedPath;
    auto R = Ready();
    R->GetSnapshotProperties(ScriptGuid(3, 0x55));
    // The original volume name is followed by its mount point in brackets.
    std::vector<std::string> Expected = {
        "- Properties of shadow copy \"" + Guid(ScriptGuid(3, 0x55)) + "\" ...",
        "* SNAPSHOT ID = " + Guid(ScriptGuid(3, 0x55)) + " ...",
        "   - Shadow copy Set: " + Guid(ScriptGuid(3, 0x5E)),
        "   - Original count of shadow copies = 1",
        "   - Original Volume name: " + VolumeA + " [" + DriveA + "]",
        "   - Creation Time: " + FileTimeToText(Vss->CreationTime),
        "   - Shadow copy device name: /run/snap3",
        "   - Originating machine: origin",
        "   - Service machine: service",
    };
    Expected.insert(Expected.end(), C.Exposure.begin(), C.Exposure.end());
    Expected.push_back("   - Provider id: " + Guid(Vss->ProviderId));
    Expected.push_back("   - Attributes: " + C.Words);
    // The listing ends with an empty line.
    Expected.push_back("");
    EXPECT_EQ(LogLines(), Expected);
  }
}

TEST_F(TListingsTest, QueriesAndDeletions) {
  const int64_t T = Vss->CreationTime;
  struct TCase {
    const char* Name;
    std::vector<VSS_SNAPSHOT_PROP> Snapshots;
    std::function<void(TVolumeShadowCopy&)> Run;
    std::vector<std::string> Log;
    std::vector<uint32_t> Left; // snapshots that remain
    // The HRESULT expected from a thrown EComError, or S_OK when nothing should throw.
    HRESULT Error = S_OK;
  };
  const std::string S1 = Guid(ScriptGuid(1, 0x55)), S2 = Guid(ScriptGuid(2, 0x55)), S3 = Guid(ScriptGuid(3, 0x55));
  const std::string Prov = Guid(ScriptGuid(0xB0, 0xB0));
  // Worked case for the oldest deletion: DriveA + "some/folder" must resolve to VolumeA. VolumeB's
  // snapshot at T-50 is the oldest overall but is ignored. On VolumeA, 2 and 3 tie at T-10 and 2,
  // listed first, is deleted, leaving {1, 3}. Attributes are shown in hex, so 0x0D appears as
  // [$0000000D].
  const std::vector<TCase> Cases = {
      {"query all without snapshots",
       {},
       [](TVolumeShadowCopy& R) { R.QuerySnapshotSet(GUID_NULL); },
       {"Querying all shadow copies in the system ...", "", "", "There are no shadow copies in the system", ""},
       {}},
      {"query a set that has none",
       {Snapshot(1, VolumeA, 0, T)},
       [](TVolumeShadowCopy& R) { R.QuerySnapshotSet(ScriptGuid(9, 0x5E)); },
       {"Querying all shadow copies with the SnapshotSetID " + Guid(ScriptGuid(9, 0x5E)) + " ...", ""},
       {1}},
      {"oldest of a volume given by a directory path",
       {Snapshot(1, VolumeB, 0, T - 50), Snapshot(2, VolumeA, 0x0D, T - 10), Snapshot(3, VolumeA, 0, T - 10)},
       [this](TVolumeShadowCopy& R) { R.DeleteOldestSnapshot(DriveA + "some/folder"); },
       {"- Deleting shadow copy \"" + S2 + "\" on " + VolumeA + " from provider \"" + Prov + "\" [$0000000D] ..."},
       {1, 3}},
      {"oldest given a text that is no path",
       {Snapshot(1, VolumeA, 0, T)},
       [](TVolumeShadowCopy& R) { R.DeleteOldestSnapshot("no-volume"); },
       {"", "There are no shadow copies on the system", ""},
       {1}},
      {"delete all",
       {Snapshot(1, VolumeA, 0, T), Snapshot(2, VolumeB, 0x10, T)},
       [](TVolumeShadowCopy& R) { R.DeleteAllSnapshots(); },
       {"- Deleting shadow copy \"" + S1 + "\" on " + VolumeA + " from provider \"" + Prov + "\" [$00000000] ...",
        "- Deleting shadow copy \"" + S2 + "\" on " + VolumeB + " from provider \"" + Prov + "\" [$00000010] ..."},
       {}},
      {"delete an unknown snapshot",
       {Snapshot(1, VolumeA, 0, T)},
       [](TVolumeShadowCopy& R) { R.DeleteSnapshot(ScriptGuid(3, 0x55)); },
       {"- Deleting shadow copy \"" + S3 + "\" ...", "Error while deleting shadow copies ...",
        "- Last shadow copy that could not be deleted: \"" + S3 + "\"",
        "ERROR : COM call \"TVolumeShadowCopy.DeleteSnapshotSet:VssBackupComponents.DeleteSnapshots\" failed.",
        "- Returned HRESULT = $80042308", "- Error text: VSS: specified object was not found"},
       {1},
       VSS_E_OBJECT_NOT_FOUND},
      {"delete a set",
       {Snapshot(1, VolumeA, 0, T), Snapshot(2, VolumeA, 0, T)},
       [](TVolumeShadowCopy& R) { R.DeleteSnapshotSet(ScriptGuid(2, 0x5E)); },
       {"- Deleting shadow copy set \"" + Guid(ScriptGuid(2, 0x5E)) + "\" ..."},
       {1}},
      {"properties of an unknown snapshot",
       {},
       [](TVolumeShadowCopy& R) { R.GetSnapshotProperties(ScriptGuid(3, 0x55)); },
       {"- Properties of shadow copy \"" + S3 + "\" ...", "Error while retrieving properties of shadow copy ...",
        "ERROR : COM call \"TVolumeShadowCopy.etSnapshotProperties:VssBackupComponents.GetSnapshotProperties\" failed.",
        "- Returned HRESULT = $80042308", "- Error text: VSS: specified object was not found"},
       {},
       VSS_E_OBJECT_NOT_FOUND},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Vss->Snapshots = C.Snapshots;
    auto R = Ready();
    HRESULT Error = S_OK;
    try {
      // Only EComError is caught, so any other exception fails the case.
      C.Run(*R);
    } catch (const EComError& E) {
      Error = E.ErrorCode();
    }
    EXPECT_EQ(Error, C.Error);
    EXPECT_EQ(LogLines(), C.Log);
    std::vector<uint32_t> Left;
    // Left holds the remaining snapshots' Data1 values in the service's order.
    for (const auto& P : Vss->Snapshots) Left.push_back(P.m_SnapshotId.Data1);
    EXPECT_EQ(Left, C.Left);
  }
}

TEST_F(TListingsTest, DeleteAllStopsAtTheFirstFailure) {
  Vss->Snapshots = {Snapshot(1, VolumeA, 0, 1), Snapshot(2, VolumeA, 0, 2)};
  // The scripted service returns this code from DeleteSnapshots.
  Vss->Fail["DeleteSnapshots"] = VSS_E_PROVIDER_VETO;
  auto R = Ready();
  EXPECT_THROW(R->DeleteAllSnapshots(), EComError);
  const auto Lines = LogLines();
  // Six lines are expected: one "Deleting" line, the error heading, the last snapshot that failed,
  // the call, the HRESULT and the error text. A second "Deleting" line would make seven, so
  // snapshot 2 is never tried.
  ASSERT_EQ(Lines.size(), 6u);
  EXPECT_EQ(Lines[1], "Error while deleting shadow copies ...");
  EXPECT_EQ(Lines[3], "ERROR : COM call \"TVolumeShadowCopy.DeleteAllSnapshots:VssBackupComponents.DeleteSnapshots\" failed.");
}

TEST_F(TListingsTest, WriterMetadataAndStatusListings) {
  TScriptWriter W = Writer("Alpha Writer", 1, {Component("Data", "Db", false, {DriveA + "db"})});
  W.RestoreMethod = VSS_RME_RESTORE_AT_REBOOT_IF_CANNOT_REPLACE;
  W.RestoreConditions = VSS_WRE_NEVER;
  W.RebootRequired = true;
  W.ExcludeFiles = {TScriptFile{"/nonexistent-path/tmp", "*.tmp", "", true}};
  W.Components[0].Type = VSS_CT_DATABASE;
  W.Components[0].Caption = "Database";
  W.Components[0].Files[0].AlternateLocation = "/alt";
  W.Components[0].LogFiles = {TScriptFile{DriveB + "logs", "*.log", "", false}};
  // The failure code and the state after PrepareForBackup show up only in the status listing
  // further down.
  W.Failure = VSS_E_WRITERERROR_RETRYABLE;
  W.StateAfter["PrepareForBackup"] = VSS_WS_WAITING_FOR_FREEZE;
  Vss->Writers = {W};
  auto R = NewRequester();
  R->Initialize(0, "", false);
  R->GatherWriterMetadata();
  // The file is removed after gathering, so only the listing's lines are compared.
  std::remove(LogName.c_str());
  R->SetWriteLog(false);
  R->SetWriteLog(true);
  R->ListWriterMetadata(true);
  const std::string Id = Guid(ScriptGuid(1, 0xA0)), Inst = Guid(ScriptGuid(1, 0x10));
  std::string Vol1 = VolumeA, Vol2 = VolumeB, Disp1 = DriveA, Disp2 = DriveB;
  // The affected volumes and paths are expected in case-insensitive order. The mount points are
  // not known in advance, so the expected order is worked out here the same way.
  if (Utf8ToLower(Vol2) < Utf8ToLower(Vol1)) std::swap(Vol1, Vol2), std::swap(Disp1, Disp2);
  std::string Path1 = DriveA + "db/", Path2 = DriveB + "logs/";
  if (Utf8ToLower(Path2) < Utf8ToLower(Path1)) std::swap(Path1, Path2);
  // "Components (2)" is followed by two entries, the file list and the database log.
  const std::vector<std::string> Expected = {
      "Listing writer metadata ...",
      "",
      "* WRITER \"Alpha Writer\"",
      "    - WriterId   = " + Id,
      "    - InstanceId = " + Inst,
      "    - Supports restore events = No",
      "    - Writer restore conditions = VSS_WRE_NEVER",
      "    - Restore method = Undefined",
      "    - Requires reboot after restore = Yes",
      "",
      "    - Excluded files (1):",
      "      - Exclude : Path = /nonexistent-path/tmp, Filespec = *.tmp Recursive : Yes",
      "    - Component: \"Alpha Writer:\\Data\\Db\"",
      "      - Name: \"Db\"",
      "      - Logical Path: \"Data\"",
      "      - Full Path: \"\\Data\\Db\"",
      "      - Caption: \"Database\"",
      "      - Type: VSS_CT_DATABASE [1]",
      "      - Is Selectable: No",
      "      - Is top level: Yes",
      "      - Notify on backup complete: No",
      "      - Components (2):",
      "      - File List : Path = " + DriveA + "db, Filespec = *.vhdx ,Alternate Location = /alt",
      "      - Database Log : Path = " + DriveB + "logs, Filespec = *.log",
      "        - Affected paths by this component (2):",
      "          - " + Path1,
      "          - " + Path2,
      "        - Affected volumes by this component (2):",
      "          - " + Vol1 + " [" + Disp1 + "]",
      "          - " + Vol2 + " [" + Disp2 + "]",
  };
  EXPECT_EQ(LogLines(), Expected);

  std::remove(LogName.c_str());
  R->SetWriteLog(false);
  R->SetWriteLog(true);
  R->CreateSnapshotSet(VolumeB); // gathers the status after PrepareForBackup and DoSnapshotSet
  std::remove(LogName.c_str());
  R->SetWriteLog(false);
  R->SetWriteLog(true);
  R->ListWriterStatus();
  // The status listing shows the writer's state and its failure code with that code's text.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "Listing writer status ...", "- Number of writers that responded: 1", "",
                            "* WRITER \"Alpha Writer\"", "   - Status: 1 (Writer state : stable)",
                            "   - Writer Failure code: $800423F3 (VSS: writer experienced a transient error)",
                            "   - Writer ID: " + Id, "   - Instance ID: " + Inst}));
}

TEST_F(TListingsTest, ExecuteCommandTestsTheExitCode) {
  auto R = Ready();
  // The quotes must group "exit 0" into the single argument after -c. The log shows the command
  // and its parameters as given.
  R->ExecuteCommand("/bin/sh", "-c \"exit 0\"");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{Separator, "- Executing command \"/bin/sh -c \"exit 0\"\" ...",
                                                  "- Command completed.", Separator}));
  std::remove(LogName.c_str());
  R->SetWriteLog(false);
  R->SetWriteLog(true);
  try {
    // A non-zero exit code is logged after "Command completed." and is then thrown as
    // runtime_error with "Catastrophic failure".
    R->ExecuteCommand("sh", "-c \"exit 2\"");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "Catastrophic failure");
  }
  EXPECT_EQ(LogLines(), (std::vector<std::string>{Separator, "- Executing command \"sh -c \"exit 2\"\" ...",
                                                  "- Command completed.", "ERROR : Command line \"sh\" failed!. Aborting the backup ...",
                                                  "- Returned error code: 2", Separator}));
  // Parameters are arguments, never shell text.
  const std::string Marker = LogName + ".marker";
  R->ExecuteCommand("/bin/echo", "hello; touch " + Marker);
  // No shell runs, so ";" and touch reach echo only as text and the marker file never appears.
  EXPECT_FALSE(std::ifstream(Marker).good());

  std::remove(LogName.c_str());
  R->SetWriteLog(false);
  R->SetWriteLog(true);
  try {
    // A program that cannot be found throws EOSError with ENOENT.
    R->ExecuteCommand("/nonexistent/command", "a");
    ADD_FAILURE() << "no exception";
  } catch (const EOSError& E) {
    EXPECT_EQ(E.ErrorCode(), ENOENT);
  }
  const auto Lines = LogLines();
  // Seven lines are expected: the error in the CreateProcess call form with errno as GetLastError,
  // closed by the separator.
  ASSERT_EQ(Lines.size(), 7u);
  EXPECT_EQ(Lines[3], "ERROR : Win32 call \"CreateProcess(\"/nonexistent/command\" a)\" failed.");
  EXPECT_EQ(Lines[4], " - GetLastError = " + std::to_string(ENOENT));
  EXPECT_EQ(Lines[6], Separator);
}

} // namespace
