#pragma once
// The settings file: destination computers, copy jobs, program options and mail options, loaded once at
// start and written whole after every accepted change. Sections in load and save order: "Destinations",
// "Copyfile", "Program", "EMail".
//
// The SMTP password is enciphered with a pass phrase taken from the first line of a key file beside the
// settings file ("<settings file>.key"); without that file the program's built-in pass phrase is used,
// so passwords stored by earlier versions still load.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/ini_values.h"
#include "config/u_computers.h"
#include "config/u_copyfiles.h"
#include "config/u_email.h"
#include "config/u_programm.h"

class TSettings {
 public:
  TSettings();
  ~TSettings();
  TSettings(const TSettings&) = delete;
  TSettings& operator=(const TSettings&) = delete;

  // Path of the settings file last loaded or saved.
  const std::string& Filename() const { return FFilename; }
  // Folder of the saved run logs and the job log; empty for the settings file's folder. Set by the front
  // end (an installed program keeps its logs apart from its settings), never stored.
  const std::string& LogFolder() const { return FLogFolder; }
  void SetLogFolder(const std::string& Value) { FLogFolder = Value; }
  TDestinationList& Computerlist() { return *FComputerlist; }
  const TDestinationList& Computerlist() const { return *FComputerlist; }
  TCopyFileList& CopyFileList() { return *FCopyFileList; }
  const TCopyFileList& CopyFileList() const { return *FCopyFileList; }
  TProgramm& Programm() { return *FProgramm; }
  const TProgramm& Programm() const { return *FProgramm; }
  TEMail& EMail() { return *FEMail; }
  const TEMail& EMail() const { return *FEMail; }

  // Messages for the user raised while loading (a removed password, a cut-down list, an unreadable
  // file). The core shows no windows; the front end shows them.
  const TShowMessage& OnShowMessage() const { return FOnShowMessage; }
  void SetOnShowMessage(TShowMessage Value) { FOnShowMessage = std::move(Value); }

  // A load that never writes the file (for commands that only show): a stored password that cannot be
  // deciphered is left in the file.
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }

  // The last load found the file but could not read it (no access, not a regular file, too large); the
  // defaults then apply.
  bool ReadFailed() const { return FReadFailed; }

  // The pass phrase in use (from the key file, or the built-in one).
  const std::string& PassPhrase() const { return FEMail->PassPhrase(); }
  // "<settings file>.key".
  static std::string KeyFilename(const std::string& SettingsFilename);

  // Loads the four parts in order. A non-empty Filename becomes Filename(). A missing file is no error:
  // everything keeps its default. Raises EConvertError for a malformed GUID, ESettingsError when the
  // stored password cannot be processed or the key file cannot be read; the parts loaded before stay.
  // Running as root, a settings file, key file or folder that another user owns or can change raises
  // ESettingsError before anything is loaded: its commands and paths would run and write as root.
  void LoadFromFile(const std::string& Filename = "");
  // The four parts from an INI object already read, with the pass phrase of the last load (for a
  // strict check that reads a corrected copy of the file). Raises as LoadFromFile does.
  void LoadFromIni(TIniFile& Ini);
  // Writes the whole file at once (atomically); a non-empty Filename becomes Filename(). Raises
  // EIniFileException "In <path> kann nicht geschrieben werden" when the file cannot be written, and
  // (as root) ESettingsError for a file or folder that another user owns or can change; the file on
  // disk is then unchanged.
  void SaveToFile(const std::string& Filename = "");
  // For a change that keeps the file as its administrator wrote it. RememberLoaded(), right after
  // loading, takes note of what a save would write; SaveChanges() then writes into the file only the keys
  // whose value differs from that (the keys set, and the counts and entries renumbered), removes the keys
  // that are gone, and leaves every other line as it stands: comments, order, unknown keys, values that
  // read as their default, the file's line ends. The stored password is written only when
  // WritePassword. Keys in Always are written even when their value did not change (a value set on the
  // command line then stands in the file, not only as a default). Raises as SaveToFile does; without a
  // change the file is not written at all.
  void RememberLoaded();
  void SaveChanges(bool WritePassword, const std::vector<std::pair<std::string, std::string>>& Always = {});
  // What a save writes, into an INI object (of no file, or of the file to update).
  void SaveToIni(TIniFile& Ini) const;

  // The ESettingsError text for a settings or key file that root must not trust; empty when it may be
  // trusted or this process does not run as root.
  static std::string UntrustedReason(const std::string& SettingsFilename);

 private:
  void ReadPassPhrase();
  void CheckTrusted() const;

  std::string FFilename;
  std::string FLogFolder;
  std::unique_ptr<TDestinationList> FComputerlist;
  std::unique_ptr<TCopyFileList> FCopyFileList;
  std::unique_ptr<TEMail> FEMail;
  std::unique_ptr<TProgramm> FProgramm;
  TShowMessage FOnShowMessage;
  std::unique_ptr<TIniFile> FLoaded;  // RememberLoaded()
  bool FReadOnly = false;
  bool FReadFailed = false;
};
