#pragma once
// Program options: the section "Program" of the settings file.

#include <cstdint>
#include <string>
#include <vector>

#include "config/keep_policy.h"

class TIniFile;

// User-interface language: stored and shown in the settings dialog only. Loaded as the low byte of the
// stored number, so values other than the two named ones can occur.
enum class TLang : uint8_t { lgDeutsch = 0, lgEnglisch = 1 };

class TProgramm {
 public:
  // Every field starts at its default, so a load that stops early leaves usable values.
  TProgramm() = default;

  // Bytes per read/write of the copy job.
  int32_t CopyBufferSize() const { return FCopyBufferSize; }
  void SetCopyBufferSize(int32_t Value) { FCopyBufferSize = Value; }
  const std::string& LastOpenDirectory() const { return FLastOpenDirectory; }
  void SetLastOpenDirectory(const std::string& Value) { FLastOpenDirectory = Value; }
  // Ping attempts (one per second) while waiting for a woken destination.
  int32_t TimeOutWOL() const { return FTimeOutWOL; }
  void SetTimeOutWOL(int32_t Value) { FTimeOutWOL = Value; }
  // Seconds to wait until the target directory can be reached.
  int32_t TimeOutStartUp() const { return FTimeOutStartUp; }
  void SetTimeOutStartUp(int32_t Value) { FTimeOutStartUp = Value; }
  // Free-space limits in GB (2^30 bytes).
  int32_t GWDestination() const { return FGWDestination; }
  void SetGWDestination(int32_t Value) { FGWDestination = Value; }
  int32_t GWSource() const { return FGWSource; }
  void SetGWSource(int32_t Value) { FGWSource = Value; }
  TLang Language() const { return FLanguage; }
  void SetLanguage(TLang Value) { FLanguage = Value; }
  bool SaveLog() const { return FSaveLog; }
  void SetSaveLog(bool Value) { FSaveLog = Value; }
  // Whether a target folder may lie on the filesystem that holds "/" (key "AllowLocalTarget", default
  // off): without it such a folder counts as unreachable, since it is what an unmounted share leaves.
  bool AllowLocalTarget() const { return FAllowLocalTarget; }
  void SetAllowLocalTarget(bool Value) { FAllowLocalTarget = Value; }
  // Seconds without any progress after which a copy counts as stuck and its job is given up (key
  // "CopyStallTimeOut"); a value below 1 loads as the default.
  int32_t CopyStallTimeOut() const { return FCopyStallTimeOut; }
  void SetCopyStallTimeOut(int32_t Value) { FCopyStallTimeOut = Value; }
  static constexpr int32_t DefaultCopyStallTimeOut = 600;
  // Saved run logs kept in their folder (key "KeepLogs"); older ones are removed after each save. 0
  // keeps every one.
  int32_t KeepLogs() const { return FKeepLogs; }
  void SetKeepLogs(int32_t Value) { FKeepLogs = Value; }
  static constexpr int32_t DefaultKeepLogs = 30;
  // node_exporter textfile written at the end of each run (key "MetricsFile"); empty for none.
  const std::string& MetricsFile() const { return FMetricsFile; }
  void SetMetricsFile(const std::string& Value) { FMetricsFile = Value; }

  // Snapshot provider per volume: "auto", "btrfs", "reflink", "libvirt" or "none" (key "SnapshotProvider"). A
  // stored value that is none of these loads as "auto"; letter case is ignored.
  const std::string& SnapshotProvider() const { return FSnapshotProvider; }
  void SetSnapshotProvider(const std::string& Value) { FSnapshotProvider = Value; }
  // Folder of the writer definition files (key "WritersDir").
  const std::string& WritersDir() const { return FWritersDir; }
  void SetWritersDir(const std::string& Value) { FWritersDir = Value; }
  // Folder where live snapshots are recorded with their owner (key "SnapshotStateDir").
  const std::string& SnapshotStateDir() const { return FSnapshotStateDir; }
  void SetSnapshotStateDir(const std::string& Value) { FSnapshotStateDir = Value; }
  // Command that shuts a destination down (key "ShutdownCommand"), with the placeholders {machine},
  // {message}, {timeout}, {force} and {reboot}; it is split into words and run without a shell.
  const std::string& ShutdownCommand() const { return FShutdownCommand; }
  void SetShutdownCommand(const std::string& Value) { FShutdownCommand = Value; }
  // Where the libvirt provider finds the domains whose disks it switches to overlays (key "LibvirtURI").
  const std::string& LibvirtURI() const { return FLibvirtURI; }
  void SetLibvirtURI(const std::string& Value) { FLibvirtURI = Value; }

  static constexpr const char* DefaultSnapshotProvider = "auto";
  static constexpr const char* DefaultWritersDir = "/etc/pallaston/writers.d";
  static constexpr const char* DefaultSnapshotStateDir = "/run/pallaston";
  static constexpr const char* DefaultLibvirtURI = "qemu:///system";
  static constexpr const char* DefaultShutdownCommand =
      "net rpc shutdown -S {machine} -C {message} -t {timeout} {force} {reboot}";

  // How many older copies of each file every job keeps at its destination (keys KeepLast ... KeepYearly,
  // 0 each by default: no history); a job may set its own.
  const TKeepValues& Keep() const { return FKeep; }
  void SetKeep(const TKeepValues& Value) { FKeep = Value; }
  // Retention values of the loaded file that were no whole number of 0 or more (and are used as 0).
  const std::vector<std::string>& KeepProblems() const { return FKeepProblems; }
  // Whether each new copy is read back from the destination and checked against its checksum before it
  // takes its name (key "VerifyAfterCopy", default off).
  bool VerifyAfterCopy() const { return FVerifyAfterCopy; }
  void SetVerifyAfterCopy(bool Value) { FVerifyAfterCopy = Value; }
  // Folder of this host's block indexes, which decide what a copy by changed blocks writes (key
  // "IndexDir"); root's, 0700, made where missing.
  const std::string& IndexDir() const { return FIndexDir; }
  void SetIndexDir(const std::string& Value) { FIndexDir = Value; }
  static constexpr const char* DefaultIndexDir = "/var/lib/pallaston/index";
  // Nights within which every block of a last copy that a copy by changed blocks builds on is read back from
  // the destination and compared with this host's index (key "ReadBackDays"); 0 turns it off, a negative
  // value loads as the default.
  int32_t ReadBackDays() const { return FReadBackDays; }
  void SetReadBackDays(int32_t Value) { FReadBackDays = Value; }
  static constexpr int32_t DefaultReadBackDays = 14;
  // Days after which a job's copies of virtual machine disks are started in a boot test after a successful
  // night (key "BootTestDays"; 0, the default: never); a job may set its own.
  int32_t BootTestDays() const { return FBootTestDays; }
  void SetBootTestDays(int32_t Value) { FBootTestDays = Value; }
  // Seconds a boot test waits for the guest agent's answer (key "BootTestTimeOut"); below 1 loads as the default.
  int32_t BootTestTimeOut() const { return FBootTestTimeOut; }
  void SetBootTestTimeOut(int32_t Value) { FBootTestTimeOut = Value; }
  static constexpr int32_t DefaultBootTestTimeOut = 300;
  // Most memory a test domain gets, whatever the original has (key "BootTestMaxMemoryMiB").
  int32_t BootTestMaxMemoryMiB() const { return FBootTestMaxMemoryMiB; }
  void SetBootTestMaxMemoryMiB(int32_t Value) { FBootTestMaxMemoryMiB = Value; }
  static constexpr int32_t DefaultBootTestMaxMemoryMiB = 4096;
  // Folder on local disk for the test domains' overlays (key "BootTestDir"); root's, 0700.
  const std::string& BootTestDir() const { return FBootTestDir; }
  void SetBootTestDir(const std::string& Value) { FBootTestDir = Value; }
  static constexpr const char* DefaultBootTestDir = "/var/lib/pallaston/boottest";

  // Reads or writes the section "Program"; nothing happens without an INI file.
  void LoadFromIni(const TIniFile* Ini);
  void SaveToIni(TIniFile* Ini) const;

 private:
  int32_t FCopyBufferSize = 8192;
  std::string FLastOpenDirectory;
  int32_t FTimeOutWOL = 60;
  int32_t FTimeOutStartUp = 120;
  int32_t FGWDestination = 20;
  int32_t FGWSource = 20;
  TLang FLanguage = TLang::lgDeutsch;
  bool FSaveLog = false;
  bool FAllowLocalTarget = false;
  int32_t FCopyStallTimeOut = DefaultCopyStallTimeOut;
  int32_t FKeepLogs = DefaultKeepLogs;
  std::string FMetricsFile;
  std::string FSnapshotProvider = DefaultSnapshotProvider;
  std::string FWritersDir = DefaultWritersDir;
  std::string FSnapshotStateDir = DefaultSnapshotStateDir;
  std::string FShutdownCommand = DefaultShutdownCommand;
  std::string FLibvirtURI = DefaultLibvirtURI;
  TKeepValues FKeep{};
  std::vector<std::string> FKeepProblems;
  bool FVerifyAfterCopy = false;
  int32_t FBootTestDays = 0;
  int32_t FBootTestTimeOut = DefaultBootTestTimeOut;
  int32_t FBootTestMaxMemoryMiB = DefaultBootTestMaxMemoryMiB;
  std::string FBootTestDir = DefaultBootTestDir;
  std::string FIndexDir = DefaultIndexDir;
  int32_t FReadBackDays = DefaultReadBackDays;
};
