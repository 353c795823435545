/*
 * Drives the requester returned by NewRequester through the scripted shadow-copy service in Vss,
 * and checks four things: the calls it makes on that service, the lines it writes to the log file
 * and to Status, the values it returns, and the exceptions it raises. The log file and Vss->Calls
 * are shared fixture state. That is why the looping tests remove the log and clear the recorded
 * calls before each case. Failures are injected by call name through Vss->Fail and
 * Vss->AsyncResult, or as writer states through StateAfter. They surface as EComError, whose error
 * code and text the tests compare, together with the last log lines.
 */
#include <algorithm>
#include <cstdio>

#include "requester_fixture.h"

namespace {

// Logged once after every wait on an asynchronous operation, so the expected logs below repeat it
// after each gathering, preparation, creation and completion step.
const char* const Waiting = "  => Waiting for the asynchronous operation to finish ...";

class TVolumeShadowCopyTest : public TRequesterTest {
protected:
  // "Alpha Writer" (script number 1) has one selectable component \Data whose file is on DriveA,
  // so it lies inside a VolumeA shadow set and gets added. "Empty Writer" (2) has no components,
  // so the first selection step excludes it.
  void ScriptTwoWriters() {
    Vss->Writers = {Writer("Alpha Writer", 1, {Component("", "Data", true, {DriveA + "vm"})}), Writer("Empty Writer", 2)};
  }
};

// Full run with context 0: Initialize, CreateSnapshotSet on VolumeA, then BackupComplete. The
// whole log and the status texts are compared line by line.
TEST_F(TVolumeShadowCopyTest, BackupRoadLogAndStatusTexts) {
  ScriptTwoWriters();
  auto R = NewRequester();
  R->Initialize(0, "", false);
  R->CreateSnapshotSet(VolumeA);
  // The first snapshot of the script gets the device name ending in snap1.
  EXPECT_EQ(R->GetLastShadowDeviceName(), "/run/pallaston/snapshots/snap1");
  R->BackupComplete(true);

  // The set and snapshot ids appear in the log as text, so the expected strings are built from the
  // same Guid(ScriptGuid(...)) helpers.
  const std::string SetId = Guid(ScriptGuid(1, 0x5E));
  const std::string SnapId = Guid(ScriptGuid(2, 0x5E));
  // The log opens with an empty line. Context 0 runs every step: metadata gathering, the selection
  // steps, preparation, status checks before and after creation, and the listing of created
  // copies.
  const std::vector<std::string> Expected = {
      "",
      "Initializing IVssBackupComponents Interface ...",
      "Gathering writer metadata ...",
      Waiting,
      "Initialize writer metadata ...",
      "Discover directly excluded components ...",
      "- Excluding writer \"Empty Writer\" since it has no selected components for restore.",
      "Discover components that reside outside the shadow set ...",
      " * Writer: \"Alpha Writer\":",
      "  * Component: \"\\Data\":",
      " * Writer: \"Empty Writer\":",
      "  - Excluded",
      "Discover all excluded components ...",
      "Discover excluded writes ...",
      "Discover explicitly included components ...",
      "Verifying explicitly specified writers/components ...",
      "Select explicitly included components ...",
      " * Writer \"Alpha Writer\":",
      "  - Add component \\Data",
      "Creating shadow set {" + SetId + "} ...",
      "Add volumes to snapshot set ...",
      "- Adding volume " + VolumeA + " [" + DriveA + "] to the shadow set...",
      "Preparing for backup ...",
      Waiting,
      "Gathering writer status ...",
      Waiting,
      "Creating the shadow copy ...",
      Waiting,
      "Gathering writer status ...",
      Waiting,
      "Shadow copy set successfully created",
      "",
      "",
      "List of created shadow copies:",
      "Querying all shadow copies with the SnapshotSetID " + SetId + " ...",
      "",
      "* SNAPSHOT ID = " + SnapId + " ...",
      "   - Shadow copy Set: " + SetId,
      "   - Original count of shadow copies = 1",
      "   - Original Volume name: " + VolumeA + " [" + DriveA + "]",
      "   - Creation Time: " + FileTimeToText(Vss->CreationTime),
      "   - Shadow copy device name: /run/pallaston/snapshots/snap1",
      "   - Originating machine: scripthost",
      "   - Service machine: scripthost",
      "   - Provider id: " + Guid(Vss->ProviderId),
      "   - Attributes:  Auto_Release",
      "",
      "- Mark all writers as successfully backed up ... ",
      "",
      "Completing the backup ...",
      Waiting,
      "Gathering writer status ...",
      Waiting,
  };
  EXPECT_EQ(LogLines(), Expected);
  // Status holds only the step headings. It has no empty lines, no Waiting lines, no per-writer,
  // per-component or per-volume lines, and no listing details beyond the query heading.
  const std::vector<std::string> ExpectedStatus = {
      "Initializing IVssBackupComponents Interface ...",
      "Gathering writer metadata ...",
      "Initialize writer metadata ...",
      "Discover directly excluded components ...",
      "Discover components that reside outside the shadow set ...",
      "Discover all excluded components ...",
      "Discover excluded writers ...",
      "Discover explicitly included components ...",
      "Select explicitly included components ...",
      "Creating shadow set {" + SetId + "} ...",
      "Add volumes to snapshot set ...",
      "Preparing for backup ...",
      "Gathering writer status ...",
      "Creating the shadow copy ...",
      "Gathering writer status ...",
      "Shadow copy set successfully created",
      "Querying all shadow copies with the SnapshotSetID " + SetId + " ...",
      "Completing the backup ...",
      "Gathering writer status ...",
  };
  EXPECT_EQ(Status, ExpectedStatus);
}

// Each context bit changes what CreateSnapshotSet does. NO_WRITERS skips gathering, preparation
// and status checks but still lists. TRANSPORTABLE gathers status twice, does not list and leaves
// no device name. DELAYED_POSTSNAPSHOT gathers status once and ends early after the fast
// DoSnapshotSet.
TEST_F(TVolumeShadowCopyTest, ContextBitsChangeTheRoad) {
  struct TCase {
    uint32_t Context;
    bool Gathers;          // writer metadata, selection, PrepareForBackup and status checks
    bool Lists;            // the listing after creation
    bool HasDeviceName;
    // Number of GatherWriterStatus calls expected in the session of this case.
    long StatusGatherings;
    std::vector<std::string> Tail; // the last log lines of CreateSnapshotSet
  };
  const std::vector<TCase> Cases = {
      {VSS_VOLSNAP_ATTR_NO_WRITERS, false, true, true, 0, {"   - Attributes:  Auto_Release No_Writers", ""}},
      {VSS_VOLSNAP_ATTR_TRANSPORTABLE, true, false, false, 2, {"Shadow copy set successfully created", ""}},
      {VSS_VOLSNAP_ATTR_DELAYED_POSTSNAPSHOT, true, false, true, 1,
       {Waiting, "", "Fast DoSnapshotSet finished.", "", "", "Fast snapshot created. Exiting... ", ""}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Context);
    // Removing the log and clearing the calls makes each case's tail and call search see only that
    // case's run.
    std::remove(LogName.c_str());
    Vss->Calls.clear();
    ScriptTwoWriters();
    auto R = NewRequester();
    R->Initialize(C.Context, "", false);
    R->CreateSnapshotSet(VolumeA);
    // The calls are searched as recorded text, including their arguments.
    const auto Calls = Vss->SessionCalls();
    auto Has = [&](const std::string& Call) { return std::find(Calls.begin(), Calls.end(), Call) != Calls.end(); };
    EXPECT_TRUE(Has("SetContext(" + std::to_string(C.Context) + ")"));
    EXPECT_EQ(Has("GatherWriterMetadata"), C.Gathers);
    EXPECT_EQ(Has("PrepareForBackup"), C.Gathers);
    // The status test after DoSnapshotSet is skipped by the fast snapshot, the one after PrepareForBackup is not.
    EXPECT_EQ(std::count(Calls.begin(), Calls.end(), "GatherWriterStatus"), C.StatusGatherings);
    // The listing shows as a Query call with GUID_NULL; only its presence is checked, not its
    // result.
    EXPECT_EQ(Has("Query(" + Guid(GUID_NULL) + ",1,3)"), C.Lists);
    EXPECT_TRUE(Has("StartSnapshotSet"));
    EXPECT_TRUE(Has("DoSnapshotSet"));
    const auto Lines = LogLines();
    // Guards the iterator subtraction below, so that it never goes before Lines.begin().
    ASSERT_GE(Lines.size(), C.Tail.size());
    // Only the last Tail.size() lines are compared. For example, the fast-snapshot case takes the
    // final 7 lines.
    EXPECT_EQ(std::vector<std::string>(Lines.end() - static_cast<long>(C.Tail.size()), Lines.end()), C.Tail);
    EXPECT_EQ(R->GetLastShadowDeviceName().empty(), !C.HasDeviceName);
  }
}

// A writer that reports a failure state after a phase makes CreateSnapshotSet raise with that
// state as the error code and log five lines, but only when the writer is selected.
// WAITING_FOR_BACKUP_COMPLETE and FAILED_AT_BACKUPSHUTDOWN pass, and FAILED_AT_FREEZE on the
// excluded Empty Writer passes as well.
TEST_F(TVolumeShadowCopyTest, SelectedWriterInFailedState) {
  struct TCase {
    const char* Phase;
    VSS_WRITER_STATE State;
    bool OnExcludedWriter;
    bool Fails;
    const char* StateText;
  };
  const TCase Cases[] = {
      {"PrepareForBackup", VSS_WS_FAILED_AT_FREEZE, false, true, "Writer state : failed at freeze"},
      {"DoSnapshotSet", VSS_WS_FAILED_AT_IDENTIFY, false, true, "Writer state : failed at identy"},
      {"DoSnapshotSet", VSS_WS_FAILED_AT_POST_RESTORE, false, true, "Writer state : failed at post restore"},
      {"DoSnapshotSet", VSS_WS_WAITING_FOR_BACKUP_COMPLETE, false, false, ""},
      {"DoSnapshotSet", VSS_WS_FAILED_AT_BACKUPSHUTDOWN, false, false, ""},
      {"PrepareForBackup", VSS_WS_FAILED_AT_FREEZE, true, false, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Phase) + " " + std::to_string(C.State));
    std::remove(LogName.c_str());
    ScriptTwoWriters();
    // Index 0 is "Alpha Writer" and index 1 is the excluded "Empty Writer". StateAfter is keyed by
    // call name, and gives the state the writer reports after that phase.
    Vss->Writers[C.OnExcludedWriter ? 1 : 0].StateAfter[C.Phase] = C.State;
    // Becomes the value shown in the log's "Writer Failure code" line.
    Vss->Writers[C.OnExcludedWriter ? 1 : 0].Failure = VSS_E_WRITERERROR_NONRETRYABLE;
    auto R = NewRequester();
    R->Initialize(0, "", false);
    // Passing cases only check that nothing escapes; their log is not compared.
    if (!C.Fails) {
      EXPECT_NO_THROW(R->CreateSnapshotSet(VolumeA));
      continue;
    }
    try {
      R->CreateSnapshotSet(VolumeA);
      ADD_FAILURE() << "no exception";
    } catch (const EComError& E) {
      // The exception carries the writer state as its error code, not an HRESULT.
      EXPECT_EQ(E.ErrorCode(), C.State);
    }
    const auto Lines = LogLines();
    ASSERT_GE(Lines.size(), 5u);
    // The writer id and instance id are built from script number 1, with 0xA0 for the writer id
    // and 0x10 for the instance id.
    const std::vector<std::string> Expected = {
        "ERROR : Selected writer \"Alpha Writer\" is in failed state!",
        "Status: " + std::to_string(C.State) + " (" + C.StateText + ")",
        "Writer Failure code : $800423F4",
        "Writer ID : {" + Guid(ScriptGuid(1, 0xA0)) + "}",
        "Instance ID : {" + Guid(ScriptGuid(1, 0x10)) + "}",
    };
    EXPECT_EQ(std::vector<std::string>(Lines.end() - 5, Lines.end()), Expected);
  }
}

// A call failing with an HRESULT makes the requester raise EComError with that code and a label
// naming the requester method and the failed call. It also ends the log with three lines.
// DoSnapshotSet is injected as the result of its asynchronous operation, so the label names
// QueryStatus:hrReturned. "GatherWriterMetadata.Wait" makes the wait itself fail.
TEST_F(TVolumeShadowCopyTest, FailingCallLogsThreeLinesWithItsLabel) {
  struct TCase {
    std::string Call;
    HRESULT Hr;
    bool AsAsyncResult;
    std::string Label;
  };
  const std::vector<TCase> Cases = {
      {"InitializeForBackup", VSS_E_BAD_STATE, false, "TVolumeShadowCopy.Initialize:VssBackupComponents.InitializeForBackup"},
      {"SetBackupState", E_INVALIDARG, false, "TVolumeShadowCopy.Initialize:VssBackupComponents.SetBackupState"},
      {"GatherWriterMetadata.Wait", E_UNEXPECTED, false, "TVolumeShadowCopy.WaitAndCheckForAsyncOperation:Async.Wait"},
      {"DoSnapshotSet", VSS_E_WRITERERROR_TIMEOUT, true,
       "TVolumeShadowCopy.WaitAndCheckForAsyncOperation:Async.QueryStatus:hrReturned"},
      {"Metadata.GetIdentity", E_OUTOFMEMORY, false, "TVssWriter.Initialize:Metadata.GetIdentity"},
      {"Component.GetFile", E_NOTIMPL, false, "TVssComponent.Initialize:pComponent.GetFile"},
      {"Filedesc.GetAlternateLocation", E_FAIL, false, "TVssFileDescriptor.Initialize:pFileDesc.GetAlternateLocation"},
      {"AddComponent", VSS_E_OBJECT_NOT_FOUND, false,
       "TVolumeShadowCopy.SelectExplicitelyIncludedComponents:VssBackupComponents.AddComponent"},
      {"GatherWriterStatus", VSS_E_WRITER_NOT_RESPONDING, false,
       "TVolumeShadowCopy.GatherWriterStatus:ssBackupComponents.GatherWriterStatus"},
      {"AddToSnapshotSet", VSS_E_VOLUME_NOT_SUPPORTED, false,
       "TVolumeShadowCopy.AddToSnapshotSet:VssBackupComponents.AddToSnapshotSet"},
      {"Query", E_ACCESSDENIED, false, "TVolumeShadowCopy.QuerySnapshotSet:VssBackupComponents.Query"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Call);
    std::remove(LogName.c_str());
    ScriptTwoWriters();
    // Both maps are cleared each round, so only this case's single injection is active.
    Vss->Fail.clear();
    Vss->AsyncResult.clear();
    if (C.AsAsyncResult)
      Vss->AsyncResult[C.Call] = C.Hr;
    else
      Vss->Fail[C.Call] = C.Hr;
    auto R = NewRequester();
    try {
      R->Initialize(0, "", false);
      R->CreateSnapshotSet(VolumeA);
      ADD_FAILURE() << "no exception";
    } catch (const EComError& E) {
      EXPECT_EQ(E.ErrorCode(), C.Hr);
      // The message is the label followed by the HRESULT text in parentheses.
      EXPECT_EQ(std::string(E.what()), C.Label + " (" + HResultToText(C.Hr) + ")");
    }
    char Code[16];
    // The log shows the code as eight upper-case hex digits after '$'. Sixteen bytes hold those
    // eight digits and the terminator.
    std::snprintf(Code, sizeof Code, "%08X", HResultCode(C.Hr));
    const auto Lines = LogLines();
    ASSERT_GE(Lines.size(), 3u);
    const std::vector<std::string> Expected = {"ERROR : COM call \"" + C.Label + "\" failed.",
                                               std::string("- Returned HRESULT = $") + Code,
                                               "- Error text: " + HResultToText(C.Hr)};
    EXPECT_EQ(std::vector<std::string>(Lines.end() - 3, Lines.end()), Expected);
  }
}

// Without the registered service, Initialize raises EVssError before making any scripted call.
TEST_F(TVolumeShadowCopyTest, ServiceMissingRaisesBeforeAnyCall) {
  UnregisterVssService();
  auto R = NewRequester();
  try {
    R->Initialize(0, "", false);
    ADD_FAILURE() << "no exception";
  } catch (const EVssError& E) {
    EXPECT_STREQ(E.what(), "Volume Shadow Copy could not be initialized on this system!");
  }
  EXPECT_TRUE(Vss->Calls.empty());
  // Only the empty opening line of the log is written.
  EXPECT_EQ(LogLines(), std::vector<std::string>{""});
}

// With only a component-less writer selected, nothing is to be marked after the backup.
TEST_F(TVolumeShadowCopyTest, BackupCompleteWithoutWriterComponents) {
  Vss->Writers = {Writer("Empty Writer", 2)};
  auto R = NewRequester();
  R->Initialize(0, "", false);
  R->CreateSnapshotSet(VolumeA);
  // Calls are cleared here, so the check below sees only what BackupComplete does: it asks for the
  // component count and nothing else.
  Vss->Calls.clear();
  R->BackupComplete(true);
  EXPECT_EQ(Vss->Calls, std::vector<std::string>{"GetWriterComponentsCount"});
  EXPECT_EQ(LogLines().back(), "- There were no writer components in this backup");
}

// A second CreateSnapshotSet on one requester fails an assertion that its list of latest snapshots
// is empty.
TEST_F(TVolumeShadowCopyTest, SecondSnapshotSetOnOneRequesterIsRefused) {
  ScriptTwoWriters();
  auto R = NewRequester();
  R->Initialize(0, "", false);
  R->CreateSnapshotSet(VolumeA);
  try {
    R->CreateSnapshotSet(VolumeA);
    ADD_FAILURE() << "no exception";
  } catch (const EAssertionFailed& E) {
    // rfind with position 0 checks that the message starts with this prefix. Text after it is
    // ignored.
    EXPECT_EQ(std::string(E.what()).rfind("ASSERTION FAILED : No empty list of latest snapshots", 0), 0u);
  }
  EXPECT_EQ(R->WriterList().size(), 4u); // gathered twice, never cleared
}

// The log is written only while it is switched on. Renaming it to the same name in other letter
// case keeps the open file. A name that cannot be opened leaves the log off.
TEST_F(TVolumeShadowCopyTest, LogFileNameAndSwitch) {
  auto R = NewRequester(false);
  EXPECT_EQ(R->LogFileName(), LogName);
  R->SetWriteLog(true);
  ASSERT_TRUE(R->WriteLog());
  R->WriteLineToLog("one");
  // The same name in other letter case keeps the open file.
  std::string Upper = LogName;
  // The cast to unsigned char keeps negative char values out of std::toupper, where they would be
  // undefined.
  for (auto& Ch : Upper) Ch = static_cast<char>(std::toupper(static_cast<unsigned char>(Ch)));
  R->SetLogFileName(Upper);
  EXPECT_EQ(R->LogFileName(), Upper);
  R->WriteLineToLog("two");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"one", "two"}));
  R->SetWriteLog(false);
  R->WriteLineToLog("three");
  // "three" was written while the log was off, so it is absent.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"one", "two"}));
  // A name that cannot be opened leaves the log closed, without an exception.
  R->SetLogFileName(LogName + ".missing/x.log");
  R->SetWriteLog(true);
  EXPECT_FALSE(R->WriteLog());

  // A requester made without the fixture uses VssUtils.log in the temp directory, with the log
  // off.
  TVolumeShadowCopy Fresh;
  EXPECT_EQ(Fresh.LogFileName(), AppendPathDelimiter(GetTempDirectory()) + "VssUtils.log");
  EXPECT_FALSE(Fresh.WriteLog());
}

// Initialize adds one COM initialisation level. Destroying the requester removes it again, and the
// last recorded call is Release.
TEST_F(TVolumeShadowCopyTest, RequesterInitialisesComAndReleasesItWhenDestroyed) {
  const int Depth = CoInitializeDepth();
  {
    auto R = NewRequester(false);
    R->Initialize(0, "", false);
    EXPECT_EQ(CoInitializeDepth(), Depth + 1);
  }
  EXPECT_EQ(CoInitializeDepth(), Depth);
  EXPECT_EQ(Vss->Calls.back(), "Release");
}

TEST_F(TVolumeShadowCopyTest, RestoreAndDocument) {
  ScriptTwoWriters();
  auto R = NewRequester(false);
  // With the restore flag, Initialize passes the document to InitializeForRestore and sets the
  // backup state with these recorded arguments.
  R->Initialize(0, "<doc/>", true);
  EXPECT_EQ(Vss->SessionCalls(), (std::vector<std::string>{"CreateVssBackupComponents", "InitializeForRestore(<doc/>)",
                                                            "SetBackupState(true,false,5,false)"}));
  auto B = NewRequester(false);
  B->Initialize(0, "<doc/>", false);
  EXPECT_EQ(Vss->SessionCalls()[4], "InitializeForBackup(<doc/>)");
  const std::string DocName = LogName + ".xml";
  // Passing a document name makes CreateSnapshotSet write the backup document to that file.
  B->CreateSnapshotSet({VolumeA}, nullptr, nullptr, DocName);
  std::ifstream F(DocName, std::ios::binary);
  const std::string Bytes{std::istreambuf_iterator<char>(F), {}};
  // Two bytes per document character starting '<', 0, 'B', 0: little-endian UTF-16 with no byte
  // order mark.
  EXPECT_EQ(Bytes.size(), Vss->Document.size() * 2);
  EXPECT_EQ(Bytes.substr(0, 4), std::string("<\0B\0", 4));
}

// Before Initialize, these calls raise EComError, and the device name stays empty.
TEST_F(TVolumeShadowCopyTest, CallsBeforeInitializeRaiseInsteadOfCrashing) {
  auto R = NewRequester(false);
  EXPECT_THROW(R->CreateSnapshotSet(VolumeA), EComError);
  EXPECT_THROW(R->DeleteAllSnapshots(), EComError);
  EXPECT_EQ(R->GetLastShadowDeviceName(), "");
}

} // namespace
