#pragma once
// Copy jobs: which local files go to which destination computer and directory, and what happens around
// the copy. Stored in the section "Copyfile"; a job names its computer only by DestinationGUID.

#include <string>
#include <vector>

#include "config/ini_values.h"
#include "config/keep_policy.h"
#include "config/owninglist.h"
#include "util/guid.h"

class TIniFile;

class TCopyFile {
 public:
  TCopyFile() = default;

  // Source entries in order: full paths of files, or paths whose file name part holds wildcards.
  std::vector<std::string>& Filenames() { return FFilenames; }
  const std::vector<std::string>& Filenames() const { return FFilenames; }
  void SetFilenames(const std::vector<std::string>& Value) { FFilenames = Value; }
  bool WOL() const { return FWOL; }
  void SetWOL(bool Value) { FWOL = Value; }
  bool CreateShutdownFile() const { return FCreateShutdownFile; }
  void SetCreateShutdownFile(bool Value) { FCreateShutdownFile = Value; }
  const std::string& DestinationPath() const { return FDestinationPath; }
  void SetDestinationPath(const std::string& Value) { FDestinationPath = Value; }
  bool ShutdownDestination() const { return FShutdownDestination; }
  void SetShutdownDestination(bool Value) { FShutdownDestination = Value; }
  // The job's own identity: kept through load and save, nothing else reads it. Not drawn on
  // construction, so a job made in the editor keeps the all-zero GUID.
  const TGUID& GUID() const { return FGUID; }
  void SetGUID(const TGUID& Value) { FGUID = Value; }
  const TGUID& DestinationGUID() const { return FDestinationGUID; }
  void SetDestinationGUID(const TGUID& Value) { FDestinationGUID = Value; }
  const std::string& Description() const { return FDescription; }
  void SetDescription(const std::string& Value) { FDescription = Value; }
  // The job's own retention values (keys KeepLast<i> ... KeepYearly<i>); -1 where the [Program] value holds.
  const TKeepValues& Keep() const { return FKeep; }
  void SetKeep(const TKeepValues& Value) { FKeep = Value; }
  // The job's retention values of the loaded file that were no whole number of 0 or more (used as 0).
  const std::vector<std::string>& KeepProblems() const { return FKeepProblems; }
  void SetKeepProblems(const std::vector<std::string>& Value) { FKeepProblems = Value; }
  // Days after which the job's copies are started in a boot test (key BootTestDays<i>); -1 where the
  // [Program] value holds.
  int32_t BootTestDays() const { return FBootTestDays; }
  void SetBootTestDays(int32_t Value) { FBootTestDays = Value; }

 private:
  std::vector<std::string> FFilenames;
  bool FWOL = false;
  bool FCreateShutdownFile = false;
  std::string FDestinationPath;
  bool FShutdownDestination = false;
  TGUID FGUID;
  TGUID FDestinationGUID;
  std::string FDescription;
  TKeepValues FKeep = kInheritedKeep;
  std::vector<std::string> FKeepProblems;
  int32_t FBootTestDays = -1;
};

class TCopyFileList : public TOwningList<TCopyFile> {
 public:
  // Most source entries loaded over all jobs together; with the per-count limit alone a damaged file
  // could ask for kMaxListCount jobs of kMaxListCount entries each.
  static constexpr int32_t MaxTotalFilenames = 100000;

  // Replaces the list with the jobs of "Copyfile". Nothing happens without an INI file. A malformed
  // GUID raises EConvertError; the jobs before it stay loaded. OnMessage hears of counts that had to be
  // cut down.
  void LoadFromIni(const TIniFile* Ini, const TShowMessage& OnMessage = nullptr);
  // Writes "Copyfile" anew (the old section is erased first).
  void SaveToIni(TIniFile* Ini) const;
};
