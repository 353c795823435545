/*
 * Builds a snapshot service per test with its own state and writers folders and a log captured
 * behind a mutex, hands out backup sessions already set up for a copy backup, and runs the
 * requester's call sequence that takes a one-volume snapshot. TServiceUnderTest starts its engine
 * in the constructor, so leftovers are handled before a test makes any session, and every session
 * from NewComponents shares that one engine. TakeSnapshot calls scope, set start, add, prepare,
 * snapshot and property query in that order and stops at the first failing HRESULT, with
 * AsyncResult waiting out each asynchronous step.
 */
#pragma once
// Drives the snapshot service the way a requester does, on real loop-mounted volumes.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shadowcopy/VssAPI.h"
#include "shadowcopy/service/linux_backup_components.h"
#include "shadowcopy/service/snapshot_service.h"
#include "shadowcopy/service/volumes.h"
#include "support/loop_volume.h"

// A service with its own state folder and writers folder and a captured log.
struct TServiceUnderTest {
  TTempFolder State;
  TTempFolder Writers;
  // The log callback captures copies of these two pointers rather than this, so a session still
  // holding the engine after the fixture is gone writes into storage that still exists.
  std::shared_ptr<std::vector<std::string>> Lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> LinesMutex = std::make_shared<std::mutex>();
  std::shared_ptr<TLinuxSnapshotService> Engine;

  // Provider defaults to "auto", and StateDir is a "state" subfolder of the temporary folder, not
  // the folder itself; tests reach the records there.
  explicit TServiceUnderTest(const std::string& Provider = "auto") {
    TSnapshotServiceOptions options;
    options.Provider = Provider;
    options.StateDir = State.Path() + "/state";
    options.WritersDir = Writers.Path();
    options.SearchesMountPoint = IsOwnTestVolume;
    auto lines = Lines;
    auto mutex = LinesMutex;
    options.OnLogMessage = [lines, mutex](const std::string& Line) {
      std::lock_guard<std::mutex> guard(*mutex);
      lines->push_back(Line);
    };
    Engine = std::make_shared<TLinuxSnapshotService>(options);
    // Start runs before any session exists; tests call it again later and compare its answer with
    // the number of snapshots it removed.
    Engine->Start();
  }

  // Joins every line captured so far, each ending in a newline, under the same lock the callback
  // takes, so a search for a message sees a consistent copy.
  std::string Log() const {
    std::lock_guard<std::mutex> guard(*LinesMutex);
    std::string all;
    for (const std::string& l : *Lines) all += l + "\n";
    return all;
  }

  // Failures here are EXPECTs, not ASSERTs, so the session is still returned and the test goes on;
  // VSS_BT_COPY makes it a copy backup.
  std::shared_ptr<TLinuxBackupComponents> NewComponents() {
    auto c = std::make_shared<TLinuxBackupComponents>(Engine);
    EXPECT_EQ(c->InitializeForBackup(std::nullopt), S_OK);
    EXPECT_EQ(c->SetBackupState(true, false, VSS_BT_COPY, false), S_OK);
    return c;
  }
};

// A null Async counts as E_UNEXPECTED; otherwise it waits without a limit and answers what
// QueryStatus puts in hr, S_OK if it leaves hr untouched.
inline HRESULT AsyncResult(const std::shared_ptr<IVssAsync>& Async) {
  if (!Async) return E_UNEXPECTED;
  Async->Wait(INFINITE);
  HRESULT hr = S_OK;
  Async->QueryStatus(hr);
  return hr;
}

// Takes a one-volume snapshot of the volume that holds Scope[0]; answers the device object or "" (with
// the failing HRESULT in Hr).
inline std::string TakeSnapshot(IVssBackupComponents& C, const std::vector<std::string>& Scope, HRESULT& Hr,
                                VSS_ID* SnapshotIdOut = nullptr) {
  std::string volume;
  // The volume is looked up before any call, so a path on no known volume fails with E_INVALIDARG
  // without touching the session.
  if (!VolumeNameForPath(Scope.at(0), volume)) {
    Hr = E_INVALIDARG;
    return "";
  }
  VSS_ID setId, snapshotId;
  if (Failed(Hr = C.SetSnapshotScope(Scope))) return "";
  if (Failed(Hr = C.StartSnapshotSet(setId))) return "";
  if (Failed(Hr = C.AddToSnapshotSet(volume, GUID_NULL, snapshotId))) return "";
  std::shared_ptr<IVssAsync> async;
  // The || keeps the first failure in Hr: the wait runs only once the call itself succeeded.
  if (Failed(Hr = C.PrepareForBackup(async)) || Failed(Hr = AsyncResult(async))) return "";
  if (Failed(Hr = C.DoSnapshotSet(async)) || Failed(Hr = AsyncResult(async))) return "";
  VSS_SNAPSHOT_PROP prop;
  if (Failed(Hr = C.GetSnapshotProperties(snapshotId, prop))) return "";
  // The id is written only on success, so after a failure the caller's VSS_ID keeps whatever it
  // held.
  if (SnapshotIdOut) *SnapshotIdOut = snapshotId;
  Hr = S_OK;
  return prop.m_pwszSnapshotDeviceObject;
}
