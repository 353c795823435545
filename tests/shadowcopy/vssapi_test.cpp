/*
 * Tests the COM and VSS binding layer: HResultToText's code-to-text table, CheckComResult's rule
 * of logging and then throwing, the entry points that work only while a service is registered,
 * per-thread nesting of CoInitialize, and the once-per-process rule of InitializeComSecurity. The
 * binding test uses TScriptedVssRegistration as a scoped registration, so the API is available
 * only inside its block. The security test runs in a separate child process because the setting
 * cannot be undone in the test process.
 */
#include "shadowcopy/VssAPI.h"

#include <gtest/gtest.h>

#include "support/scripted_vss.h"

namespace {

// One row of the text table: a raw 32-bit code and the exact text expected for it.
struct TTextCase {
  uint32_t Code;
  const char* Text;
};

TEST(HResultToText, TableWin32FacilityAndUnknownCodes) {
  // Some codes share a text (0x80042310 and 0x80042311), and codes next to known ones still fall
  // back to the unknown text, so the lookup must match exact values and not ranges.
  const TTextCase Cases[] = {
      {0x00000000, "Operation succeeded"},
      {0x00000001, "Operation succeeded but returned \"FALSE\""},
      {0x0004230A, "VSS: asynchronous operation has completed"},
      {0x8000FFFF, "Catastrophic failure"},
      {0x8004230F, "VSS:  unexpected provider error"},
      {0x80042310, "VSS: XML document is invalid"},
      {0x80042311, "VSS: XML document is invalid"},
      {0x80042316, "VSS: Another shadow copy creation is already in progress"},
      {0x80042416, "active system partition is hidden"},
      {0x8007000E, "Ran out of memory"},
      {0x80070057, "The parameter is incorrect."},
      {0x80070005, "Access is denied."},
      {0x80004005, "<Unknown error code>"},
      {0x80042305, "<Unknown error code>"},
      {0x8004231C, "<Unknown error code>"},
      {0x8004240B, "<Unknown error code>"},
      {0x80042410, "<Unknown error code>"},
  };
  // The code is streamed in hex on failure so a failing row can be told apart by its value.
  for (const auto& C : Cases) EXPECT_EQ(HResultToText(MakeHResult(C.Code)), C.Text) << std::hex << C.Code;
}

TEST(CheckComResult, SuccessCodesPassSilently) {
  std::vector<std::string> Lines;
  // Every listed code counts as success, including the asynchronous pending and cancelled
  // statuses; none may throw or write anything to the output.
  for (HRESULT Hr : {S_OK, S_FALSE, VSS_S_ASYNC_FINISHED, VSS_S_ASYNC_CANCELLED, VSS_S_ASYNC_PENDING}) {
    EXPECT_NO_THROW(CheckComResult(Hr, [&](const std::string& S) { Lines.push_back(S); }, "label"));
  }
  EXPECT_TRUE(Lines.empty());
}

TEST(CheckComResult, FailureSendsThreeLinesAndRaisesWithLabel) {
  struct TCase {
    std::string Label;
    HRESULT Hr;
    std::vector<std::string> Lines;
    std::string Message;
  };
  // Each case expects three output lines, with the HRESULT written as $-prefixed hex, and an
  // exception message made of the label and the text in parentheses; an empty label is shown as
  // <unknown> in both.
  const TCase Cases[] = {
      {"TVolumeShadowCopy.CreateSnapshotSet:VssBackupComponents.StartSnapshotSet", VSS_E_SNAPSHOT_SET_IN_PROGRESS,
       {"ERROR : COM call \"TVolumeShadowCopy.CreateSnapshotSet:VssBackupComponents.StartSnapshotSet\" failed.",
        "- Returned HRESULT = $80042316", "- Error text: VSS: Another shadow copy creation is already in progress"},
       "TVolumeShadowCopy.CreateSnapshotSet:VssBackupComponents.StartSnapshotSet (VSS: Another shadow copy creation is "
       "already in progress)"},
      {"", E_INVALIDARG,
       {"ERROR : COM call \"<unknown>\" failed.", "- Returned HRESULT = $80070057", "- Error text: The parameter is incorrect."},
       "<unknown> (The parameter is incorrect.)"},
  };
  for (const auto& C : Cases) {
    std::vector<std::string> Lines;
    try {
      CheckComResult(C.Hr, [&](const std::string& S) { Lines.push_back(S); }, C.Label);
      // Reached only if CheckComResult returned, but a failure code must always throw.
      ADD_FAILURE() << "no exception for " << C.Label;
    } catch (const EComError& E) {
      EXPECT_EQ(E.what(), C.Message);
      EXPECT_EQ(E.ErrorCode(), C.Hr);
    }
    // Lines are compared after the catch, so they must have been written before the throw.
    EXPECT_EQ(Lines, C.Lines);
  }
  // Without an output the exception still leaves.
  EXPECT_THROW(CheckComResult(E_FAIL, nullptr, "x"), EComError);
}

TEST(VssBinding, AvailableOnlyWhileAServiceIsRegistered) {
  // Unregistering first makes the starting state independent of earlier tests.
  UnregisterVssService();
  EXPECT_FALSE(IsVssApiAvailable());
  std::shared_ptr<IVssBackupComponents> Components;
  // Without a service, creation fails and leaves the output pointer null.
  EXPECT_TRUE(Failed(CreateVssBackupComponents(Components)));
  EXPECT_EQ(Components, nullptr);
  VSS_SNAPSHOT_PROP Prop;
  Prop.m_pwszSnapshotDeviceObject = "x";
  VssFreeSnapshotProperties(&Prop); // no service: nothing happens
  {
    // The registration lasts for this block; once it is destroyed the API becomes unavailable
    // again, which is checked after the block.
    TScriptedVssRegistration Vss;
    EXPECT_TRUE(IsVssApiAvailable());
    EXPECT_EQ(CreateVssBackupComponents(Components), S_OK);
    EXPECT_NE(Components, nullptr);
    VssFreeSnapshotProperties(&Prop);
    // Freeing now reaches the scripted service, which counts the call and clears the device name.
    EXPECT_EQ(Vss->FreedProperties, 1);
    EXPECT_TRUE(Prop.m_pwszSnapshotDeviceObject.empty());
  }
  EXPECT_FALSE(IsVssApiAvailable());
  std::string Out = "unchanged";
  // With no service registered, the cluster helpers return 0.
  EXPECT_EQ(ClusterIsPathOnSharedVolume("/"), 0);
  EXPECT_EQ(ClusterGetVolumePathName("/", Out, 261), 0);
  EXPECT_EQ(ClusterGetVolumeNameForVolumeMountPoint("/", Out, 261), 0);
}

TEST(ComRuntime, NestedInitialisationPerThread) {
  // The thread may already have initialised COM, so S_OK is expected only when this is the
  // outermost call.
  const int Depth = CoInitializeDepth();
  EXPECT_EQ(CoInitialize(), Depth == 0 ? S_OK : S_FALSE);
  EXPECT_EQ(CoInitialize(), S_FALSE);
  CoUninitialize();
  CoUninitialize();
  // Each CoInitialize needs a matching CoUninitialize to bring the depth back to where it started.
  EXPECT_EQ(CoInitializeDepth(), Depth);
}

TEST(ComRuntimeDeathTest, SecurityIsSetOnceperProcess) {
  // The threadsafe style re-runs the test binary for the child and does not fork the current
  // process state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so the first call is really the first.
  EXPECT_EXIT(
      {
        const bool Ok = InitializeComSecurity() == S_OK && InitializeComSecurity() == RPC_E_TOO_LATE &&
                        InitializeComSecurity() == RPC_E_TOO_LATE;
        std::exit(Ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
