#pragma once
// Volume and path functions of the shadow copy subsystem: volumes are named by their volume GUID path
// (\\?\Volume{GUID}\) and shown by their shortest mount point; filesystem paths use "/", and a mount
// point carries a trailing "/". The subsystem's two files (its log and the saved backup components
// document) are written here.

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

// A file that cannot be created.
class EFCreateError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A read or write error on an open file.
class EInOutError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The volume name of the filesystem mounted at MountPoint, which must end with "/"; empty otherwise.
std::string GetVolumeNameForMountPoint(const std::string& MountPoint);
// The user's temporary directory: $TMPDIR, or /tmp.
std::string GetTempDirectory();
// For names such as component logical paths: a backslash is appended unless there is one; empty stays empty.
std::string AppendBackslash(const std::string& S);
// For filesystem paths: a "/" is appended unless there is one; empty stays empty.
std::string AppendPathDelimiter(const std::string& S);
// The volume name of the volume that holds Path; false (Volume unchanged) when there is none.
bool GetUniqueVolumeNameForPath(const std::string& Path, std::string& Volume);
// The shortest mount point of a volume (of equally short ones the first mounted); false (Display
// unchanged) for a volume that is not mounted.
bool GetDisplayNameForVolume(const std::string& VolumeName, std::string& Display);
// A UTC file time as local date and time ("yyyy.mm.dd hh:nn:ss"; the date alone at exactly midnight).
std::string FileTimeToText(int64_t FileTime);
// Writes Text as UTF-16 little-endian code units, without byte-order mark or terminator, into a new or
// truncated file; raises EFCreateError when the file cannot be created and EInOutError when writing fails.
void WriteStringToFile(const std::string& FileName, const std::string& Text);

// The subsystem's log: a UTF-8 text file written line by line.
class TLogFile {
public:
  TLogFile() = default;
  ~TLogFile() { Close(); }
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  bool IsOpen() const { return FFile != nullptr; }
  // Writes S and a CR LF, then flushes; raises EInOutError on a write error.
  void WriteLine(const std::string& S);
  void Close();

private:
  friend bool OpenLogFile(const std::string& FileName, TLogFile& Log);
  FILE* FFile = nullptr;
  std::string FFileName;
};

// Opens FileName as Log: an existing file is appended to after one empty line, a missing one is created.
// Answers whether that worked; never raises for an open error, raises EInOutError when the empty line
// cannot be written.
bool OpenLogFile(const std::string& FileName, TLogFile& Log);
