/*
 * Reads and writes the program-wide options of the section "Program". Loading reads each key with
 * its default and replaces some out-of-range values with defaults. Saving writes every field in
 * place without erasing the section, so keys this code does not know stay in the file. Because the
 * repaired values are what gets saved, one load followed by a save overwrites a bad stored value
 * with its default.
 */
#include "config/u_programm.h"

#include "config/inifile.h"
#include "util/textcase.h"

namespace {
const char kSection[] = "Program";
}

void TProgramm::LoadFromIni(const TIniFile* Ini) {
  if (!Ini) return;
  // The buffer size, the timeouts and the free-space limits that follow are taken as stored, with
  // no range check.
  FCopyBufferSize = Ini->ReadInteger(kSection, "CopyBufferSize", 8192);
  FLastOpenDirectory = Ini->ReadString(kSection, "LastOpenDirectory", "");
  FTimeOutWOL = Ini->ReadInteger(kSection, "TimeOutWOL", 60);
  FTimeOutStartUp = Ini->ReadInteger(kSection, "TimeOutStartUp", 120);
  FGWSource = Ini->ReadInteger(kSection, "GWSource", 20);
  FGWDestination = Ini->ReadInteger(kSection, "GWDestination", 20);
  // Low byte only: a stored 257 loads as 1 (lgEnglisch), while 2 loads as an unnamed value.
  FLanguage = static_cast<TLang>(Ini->ReadInteger(kSection, "Language", 0) & 0xFF);
  FSaveLog = Ini->ReadBool(kSection, "SaveLog", false);
  FAllowLocalTarget = Ini->ReadBool(kSection, "AllowLocalTarget", false);
  FCopyStallTimeOut = Ini->ReadInteger(kSection, "CopyStallTimeOut", DefaultCopyStallTimeOut);
  // A stored 0 or -10 loads as 600, while 1 is kept.
  if (FCopyStallTimeOut < 1) FCopyStallTimeOut = DefaultCopyStallTimeOut;
  FKeepLogs = Ini->ReadInteger(kSection, "KeepLogs", DefaultKeepLogs);
  if (FKeepLogs < 0) FKeepLogs = DefaultKeepLogs;
  FMetricsFile = Ini->ReadString(kSection, "MetricsFile", "");

  // Lowered before the check, so "BTRFS" is accepted and saved back as "btrfs"; an unknown name
  // such as "zfs" becomes "auto".
  const std::string provider = Utf8ToLower(Ini->ReadString(kSection, "SnapshotProvider", DefaultSnapshotProvider));
  FSnapshotProvider = (provider == "auto" || provider == "btrfs" || provider == "reflink" || provider == "libvirt" ||
                       provider == "none")
                          ? provider
                          : DefaultSnapshotProvider;
  FWritersDir = Ini->ReadString(kSection, "WritersDir", DefaultWritersDir);
  FSnapshotStateDir = Ini->ReadString(kSection, "SnapshotStateDir", DefaultSnapshotStateDir);
  FShutdownCommand = Ini->ReadString(kSection, "ShutdownCommand", DefaultShutdownCommand);
  FLibvirtURI = Ini->ReadString(kSection, "LibvirtURI", DefaultLibvirtURI);
  // Cleared here, so the list holds only this load's problems whatever ReadKeepValues does with
  // what it finds there.
  FKeepProblems.clear();
  // The empty suffix gives the plain keys KeepLast ... KeepYearly. A missing key here means 0,
  // whereas a job's missing key means -1, which inherits this value.
  FKeep = ReadKeepValues(*Ini, kSection, "", 0, &FKeepProblems);
  FVerifyAfterCopy = Ini->ReadBool(kSection, "VerifyAfterCopy", false);
  FIndexDir = Ini->ReadString(kSection, "IndexDir", DefaultIndexDir);
  FReadBackDays = Ini->ReadInteger(kSection, "ReadBackDays", DefaultReadBackDays);
  if (FReadBackDays < 0) FReadBackDays = DefaultReadBackDays;
  FBootTestDays = Ini->ReadInteger(kSection, "BootTestDays", 0);
  // Unlike a job's value, the program value has no inherit state: any negative number means never
  // (0).
  if (FBootTestDays < 0) FBootTestDays = 0;
  FBootTestTimeOut = Ini->ReadInteger(kSection, "BootTestTimeOut", DefaultBootTestTimeOut);
  if (FBootTestTimeOut < 1) FBootTestTimeOut = DefaultBootTestTimeOut;
  FBootTestMaxMemoryMiB = Ini->ReadInteger(kSection, "BootTestMaxMemoryMiB", DefaultBootTestMaxMemoryMiB);
  // Values below 64 fall back to the 4096 default, not to 64, so a stored 32 loads as 4096.
  if (FBootTestMaxMemoryMiB < 64) FBootTestMaxMemoryMiB = DefaultBootTestMaxMemoryMiB;
  FBootTestDir = Ini->ReadString(kSection, "BootTestDir", DefaultBootTestDir);
}

void TProgramm::SaveToIni(TIniFile* Ini) const {
  if (!Ini) return;
  Ini->WriteInteger(kSection, "CopyBufferSize", FCopyBufferSize);
  Ini->WriteString(kSection, "LastOpenDirectory", FLastOpenDirectory);
  Ini->WriteInteger(kSection, "TimeOutWOL", FTimeOutWOL);
  Ini->WriteInteger(kSection, "TimeOutStartUp", FTimeOutStartUp);
  Ini->WriteInteger(kSection, "GWSource", FGWSource);
  Ini->WriteInteger(kSection, "GWDestination", FGWDestination);
  Ini->WriteInteger(kSection, "Language", static_cast<int32_t>(FLanguage));
  Ini->WriteBool(kSection, "SaveLog", FSaveLog);
  Ini->WriteBool(kSection, "AllowLocalTarget", FAllowLocalTarget);
  Ini->WriteInteger(kSection, "CopyStallTimeOut", FCopyStallTimeOut);
  Ini->WriteInteger(kSection, "KeepLogs", FKeepLogs);
  Ini->WriteString(kSection, "MetricsFile", FMetricsFile);
  Ini->WriteString(kSection, "SnapshotProvider", FSnapshotProvider);
  Ini->WriteString(kSection, "WritersDir", FWritersDir);
  Ini->WriteString(kSection, "SnapshotStateDir", FSnapshotStateDir);
  Ini->WriteString(kSection, "ShutdownCommand", FShutdownCommand);
  Ini->WriteString(kSection, "LibvirtURI", FLibvirtURI);
  WriteKeepValues(*Ini, kSection, "", FKeep);
  Ini->WriteBool(kSection, "VerifyAfterCopy", FVerifyAfterCopy);
  Ini->WriteString(kSection, "IndexDir", FIndexDir);
  Ini->WriteInteger(kSection, "ReadBackDays", FReadBackDays);
  Ini->WriteInteger(kSection, "BootTestDays", FBootTestDays);
  Ini->WriteInteger(kSection, "BootTestTimeOut", FBootTestTimeOut);
  Ini->WriteInteger(kSection, "BootTestMaxMemoryMiB", FBootTestMaxMemoryMiB);
  Ini->WriteString(kSection, "BootTestDir", FBootTestDir);
}
