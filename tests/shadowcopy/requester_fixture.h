/*
 * Fixture for the requester tests. SetUp mounts two tmpfs volumes and keeps their mount points,
 * with a trailing slash, as DriveA and DriveB, along with the volume names resolved for them, and
 * places the log in a temporary folder. NewRequester connects a requester to that log and collects
 * its status messages in Status. LogLines and LogFrom read the log back, and Writer and Component
 * build scripted writer entries, with ids derived from N, for Vss.
 */
#pragma once
// Two real (tmpfs) volumes, a scripted snapshot service and a requester whose log and status texts are
// read back line by line.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "shadowcopy/VssUtils.h"
#include "support/loop_volume.h"
#include "support/scripted_vss.h"

class TRequesterTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Mounting needs root, so without it the tests are skipped.
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and mounts";
    FVolA = std::make_unique<TLoopVolume>(TLoopFs::Tmpfs);
    FVolB = std::make_unique<TLoopVolume>(TLoopFs::Tmpfs);
    ASSERT_TRUE(FVolA->Ok()) << FVolA->Error();
    ASSERT_TRUE(FVolB->Ok()) << FVolB->Error();
    DriveA = FVolA->MountPoint() + "/";
    DriveB = FVolB->MountPoint() + "/";
    // The requester's own lookup gives the volume names that the listings are compared against.
    VolumeA = GetVolumeNameForMountPoint(DriveA);
    VolumeB = GetVolumeNameForMountPoint(DriveB);
    ASSERT_FALSE(VolumeA.empty());
    // The two volumes must resolve to different names because the listings tell them apart.
    ASSERT_NE(VolumeA, VolumeB);
    LogName = FTemp.Path() + "/vss.log";
  }

  // WithLog is passed to SetWriteLog, and every status message is appended to Status.
  std::unique_ptr<TVolumeShadowCopy> NewRequester(bool WithLog = true) {
    auto R = std::make_unique<TVolumeShadowCopy>();
    R->SetLogFileName(LogName);
    R->SetWriteLog(WithLog);
    R->SetOnStatusMessage([this](const std::string& S) { Status.push_back(S); });
    return R;
  }

  // The log's physical lines (CR LF separated).
  std::vector<std::string> LogLines() const {
    // The file is read in binary so that CR LF stays intact. For example, "a\r\n\r\n" gives {"a",
    // ""}: the final CR LF adds no extra line, and a missing file gives no lines.
    std::ifstream F(LogName, std::ios::binary);
    const std::string Text{std::istreambuf_iterator<char>(F), {}};
    std::vector<std::string> Lines;
    size_t Pos = 0;
    while (Pos < Text.size()) {
      const size_t End = Text.find("\r\n", Pos);
      if (End == std::string::npos) {
        Lines.push_back(Text.substr(Pos));
        break;
      }
      Lines.push_back(Text.substr(Pos, End - Pos));
      Pos = End + 2;
    }
    return Lines;
  }

  // The log lines from the first line equal to From on.
  std::vector<std::string> LogFrom(const std::string& From) const {
    auto Lines = LogLines();
    for (size_t I = 0; I < Lines.size(); ++I)
      if (Lines[I] == From) return std::vector<std::string>(Lines.begin() + static_cast<long>(I), Lines.end());
    return {};
  }

  static TScriptWriter Writer(const std::string& Name, uint32_t N, std::vector<TScriptComponent> Components = {}) {
    TScriptWriter W;
    W.Name = Name;
    W.WriterId = ScriptGuid(N, 0xA0);
    W.InstanceId = ScriptGuid(N, 0x10);
    W.Components = std::move(Components);
    return W;
  }

  static TScriptComponent Component(const std::string& LogicalPath, const std::string& Name, bool Selectable,
                                    const std::vector<std::string>& Paths) {
    TScriptComponent C;
    C.LogicalPath = LogicalPath;
    C.Name = Name;
    C.Selectable = Selectable;
    // Every path becomes a file entry with filespec *.vhdx, which the writer listing prints.
    for (const auto& P : Paths) C.Files.push_back(TScriptFile{P, "*.vhdx", "", false});
    return C;
  }

  static std::string Guid(const TGUID& G) { return GUIDToString(G); }

  TScriptedVssRegistration Vss;
  std::vector<std::string> Status;
  std::string DriveA, DriveB, VolumeA, VolumeB, LogName;

private:
  std::unique_ptr<TLoopVolume> FVolA, FVolB;
  TTempFolder FTemp;
};
