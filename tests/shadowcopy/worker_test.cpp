/*
 * Tests TVssThread, the worker that makes a shadow copy of one drive, against the scripted service
 * set up by TRequesterTest. The fixture scripts two writers, one with a component on DriveA and
 * one empty, then starts the worker and polls Done. The first test fixes the exact order of
 * service calls and shows that the snapshot outlives DeleteShadowCopy until the worker is
 * released. The other tests check where the snapshot scope is applied, that every failure path
 * ends with no device name and a closing log line, and how CreateVssThread treats security that is
 * already set.
 */
#include "shadowcopy/VssThread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "requester_fixture.h"

namespace {

// Adds writer scripting and a polling run helper to the requester fixture, whose Vss, DriveA,
// VolumeA, LogName and Status members are used throughout.
class TVssThreadTest : public TRequesterTest {
protected:
  void ScriptTwoWriters() {
    // Only Alpha Writer has a component, so it alone is added to the backup and marked as
    // succeeded; Empty Writer is read but adds nothing.
    Vss->Writers = {Writer("Alpha Writer", 1, {Component("", "Data", true, {DriveA + "vm"})}), Writer("Empty Writer", 2)};
  }

  // Runs a worker for Drive the way the copy job thread does; false when it did not end in time.
  bool RunWorker(TVssThread& Worker) {
    Worker.SetLogFileName(LogName);
    Worker.SetWriteLog(false);
    Worker.SetOnStatusMessage([this](const std::string& S) { Status.push_back(S); });
    Worker.Start();
    // Polls for up to 300 steps of 100 ms, about 30 seconds, before giving up.
    for (int I = 0; I < 300 && !Worker.Done(); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Worker.Done();
  }
};

TEST_F(TVssThreadTest, ProgramRoadMakesExactlyTheServiceCallsInOrder) {
  ScriptTwoWriters();
  // The second argument allows security that is already set, as the last test shows.
  auto Worker = CreateVssThread(DriveA, true);
  ASSERT_TRUE(Worker);
  // Done stays false until Start has run the worker to its end.
  EXPECT_FALSE(Worker->Done());
  ASSERT_TRUE(RunWorker(*Worker));
  EXPECT_TRUE(Worker->Success());
  EXPECT_EQ(Worker->ShadowDeviceName(), "/run/pallaston/snapshots/snap1");
  ASSERT_EQ(Vss->Snapshots.size(), 1u);
  Worker->DeleteShadowCopy();
  EXPECT_EQ(Vss->Snapshots.size(), 1u); // completing the backup does not end the snapshot
  Worker.reset();
  EXPECT_TRUE(Vss->Snapshots.empty()); // releasing the session does

  // The first writer's two GUIDs, joined by a comma as they appear in the recorded calls.
  const std::string W1 = Guid(ScriptGuid(1, 0x10)) + "," + Guid(ScriptGuid(1, 0xA0));
  const std::string SnapId = Guid(ScriptGuid(2, 0x5E));
  // The status-gathering sequence, which the worker repeats after PrepareForBackup, after
  // DoSnapshotSet and after BackupComplete.
  const std::vector<std::string> WriterStatus = {
      "GatherWriterStatus", "GatherWriterStatus.Wait(INFINITE)", "GatherWriterStatus.QueryStatus", "GetWriterStatusCount",
      "GetWriterStatus(0)", "GetWriterStatus(1)"};
  // Metadata is read for both writers, but only the writer with a component goes on to
  // GetComponent and AddComponent.
  std::vector<std::string> Expected = {
      "CreateVssBackupComponents", "InitializeForBackup(NULL)", "SetBackupState(true,false,5,false)",
      "GatherWriterMetadata", "GatherWriterMetadata.Wait(INFINITE)", "GatherWriterMetadata.QueryStatus",
      "GetWriterMetadataCount", "GetWriterMetadata(0)", "Metadata.GetIdentity", "Metadata.GetRestoreMethod",
      "Metadata.GetFileCounts", "Metadata.GetComponent(0)", "Component.GetComponentInfo", "Component.GetFile(0)",
      "Filedesc.GetPath", "Filedesc.GetFilespec", "Filedesc.GetRecursive", "Filedesc.GetAlternateLocation",
      "Component.FreeComponentInfo", "GetWriterMetadata(1)", "Metadata.GetIdentity", "Metadata.GetRestoreMethod",
      "Metadata.GetFileCounts", "AddComponent(" + W1 + ",2,,Data)", "StartSnapshotSet",
      "AddToSnapshotSet(" + VolumeA + "," + Guid(GUID_NULL) + ")", "PrepareForBackup", "PrepareForBackup.Wait(INFINITE)",
      "PrepareForBackup.QueryStatus"};
  Expected.insert(Expected.end(), WriterStatus.begin(), WriterStatus.end());
  for (const char* C : {"DoSnapshotSet", "DoSnapshotSet.Wait(INFINITE)", "DoSnapshotSet.QueryStatus"}) Expected.push_back(C);
  Expected.insert(Expected.end(), WriterStatus.begin(), WriterStatus.end());
  // The listing walks the enumerator until a second Next reports the end, then reads the one
  // snapshot's properties to get its device name.
  Expected.push_back("Query(" + Guid(GUID_NULL) + ",1,3)");
  Expected.push_back("Enum.Next(1)");
  Expected.push_back("Enum.Next(1)");
  Expected.push_back("GetSnapshotProperties(" + SnapId + ")");
  Expected.push_back("GetWriterComponentsCount");
  Expected.push_back("SetBackupSucceeded(" + W1 + ",2,,Data,true)");
  for (const char* C : {"BackupComplete", "BackupComplete.Wait(INFINITE)", "BackupComplete.QueryStatus"}) Expected.push_back(C);
  Expected.insert(Expected.end(), WriterStatus.begin(), WriterStatus.end());
  Expected.push_back("Release");
  EXPECT_EQ(Vss->Calls, Expected);
  // The log stayed closed: not even the file was made.
  EXPECT_FALSE(std::ifstream(LogName).good());
  EXPECT_EQ(Vss->FreedProperties, 2); // the listing's record and the device-name record
}

TEST_F(TVssThreadTest, ScopeReachesTheServiceRightBeforeTheVolumeIsAdded) {
  ScriptTwoWriters();
  auto Worker = CreateVssThread(DriveA, true);
  // Both patterns are passed as given, and the scripted service records them joined by a vertical
  // bar.
  Worker->SetSnapshotScope({DriveA + "vm/disk1.vhdx", DriveA + "vm/*.vhdx"});
  ASSERT_TRUE(RunWorker(*Worker));
  ASSERT_TRUE(Worker->Success());
  const auto Calls = Vss->SessionCalls();
  auto It = std::find(Calls.begin(), Calls.end(), "SetSnapshotScope(" + DriveA + "vm/disk1.vhdx|" + DriveA + "vm/*.vhdx)");
  ASSERT_NE(It, Calls.end());
  // Checks the bound before It + 1 is dereferenced.
  ASSERT_NE(It + 1, Calls.end());
  EXPECT_EQ(*(It + 1), "AddToSnapshotSet(" + VolumeA + "," + Guid(GUID_NULL) + ")");
  // It - 1 is valid because StartSnapshotSet always comes before the scope call in a successful
  // run.
  EXPECT_EQ(*(It - 1), "StartSnapshotSet");
}

TEST_F(TVssThreadTest, FailuresLeaveNoDeviceNameAndStillEnd) {
  struct TCase {
    const char* Name;
    std::string Drive;
    std::string FailCall;
    HRESULT Hr;
    std::string ExpectedLogEnd;
  };
  // Each case fails at a different stage: before the set starts, after the snapshot exists, on a
  // drive with no mount point, and with no service at all; every case must end with no snapshot
  // left behind.
  const std::vector<TCase> Cases = {
      {"StartSnapshotSet", "A", "StartSnapshotSet", VSS_E_SNAPSHOT_SET_IN_PROGRESS,
       "ERROR : TVolumeShadowCopy.CreateSnapshotSet:VssBackupComponents.StartSnapshotSet (VSS: Another shadow copy "
       "creation is already in progress)"},
      {"after the snapshot exists", "A", "GetSnapshotProperties", VSS_E_OBJECT_NOT_FOUND,
       "ERROR : TVolumeShadowCopy.GetLastShadowDeviceName:VssBackupComponents.GetSnapshotProperties (VSS: specified "
       "object was not found)"},
      {"no mount point", "/nonexistent-drive/", "", S_OK,
       "ERROR : TVolumeShadowCopy.AddToSnapshotSet:VssBackupComponents.AddToSnapshotSet (VSS: specified object was not "
       "found)"},
      {"service missing", "A", "", S_OK, "ERROR : Volume Shadow Copy could not be initialized on this system!"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The fixture's Vss is shared across cases, so each case starts with an empty log, no
    // failures, no recorded calls and freshly scripted writers.
    std::remove(LogName.c_str());
    Vss->Fail.clear();
    Vss->Calls.clear();
    ScriptTwoWriters();
    if (!C.FailCall.empty()) Vss->Fail[C.FailCall] = C.Hr;
    const bool Missing = std::string(C.Name) == "service missing";
    // With the service unregistered, initialisation fails before any service call is made.
    if (Missing) UnregisterVssService();
    auto Worker = CreateVssThread(C.Drive == "A" ? DriveA : C.Drive, true);
    Worker->SetLogFileName(LogName);
    Worker->SetWriteLog(true);
    Worker->Start();
    for (int I = 0; I < 300 && !Worker->Done(); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(Worker->Done());
    EXPECT_FALSE(Worker->Success());
    EXPECT_EQ(Worker->ShadowDeviceName(), "");
    // Releasing the worker is what removes a snapshot made before a later failure.
    Worker.reset();
    // The fixture still owns the scripted service, so it is registered again with a deleter that
    // does nothing.
    if (Missing) RegisterVssService(std::shared_ptr<TScriptedVss>(&*Vss, [](TScriptedVss*) {}));
    const auto Lines = LogLines();
    ASSERT_FALSE(Lines.empty());
    // Only the last log line is compared, since it holds the error that ended the run.
    EXPECT_EQ(Lines.back(), C.ExpectedLogEnd);
    EXPECT_TRUE(Vss->Snapshots.empty());
  }
}

TEST(CreateVssThread, AcceptsSecuritySetAlreadyOnlyWhenAllowed) {
  // The return value is ignored because either this call or an earlier one has set security.
  InitializeComSecurity(); // whatever came before, the security is set now
  EXPECT_TRUE(CreateVssThread("/", true));
  try {
    // With false, security that is already set counts as an error and raises EComError carrying
    // RPC_E_TOO_LATE.
    CreateVssThread("/", false);
    ADD_FAILURE() << "no exception";
  } catch (const EComError& E) {
    EXPECT_EQ(E.ErrorCode(), RPC_E_TOO_LATE);
    EXPECT_EQ(std::string(E.what()),
              "ERROR : COM call \"CoInitializeSecurity\" failed. (Security must be initialized before any interfaces "
              "are marshalled or unmarshalled. It cannot be changed once initialized.)");
  }
}

} // namespace
