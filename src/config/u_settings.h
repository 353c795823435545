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

  // The pass phrase in use (from the key file, or the built-in one).
  const std::string& PassPhrase() const { return FEMail->PassPhrase(); }
  // "<settings file>.key".
  static std::string KeyFilename(const std::string& SettingsFilename);

  // Loads the four parts in order. A non-empty Filename becomes Filename(). A missing file is no error:
  // everything keeps its default. Raises EConvertError for a malformed GUID, ESettingsError when the
  // stored password cannot be processed or the key file cannot be read; the parts loaded before stay.
  void LoadFromFile(const std::string& Filename = "");
  // Writes the whole file at once (atomically); a non-empty Filename becomes Filename(). Raises
  // EIniFileException "In <path> kann nicht geschrieben werden" when the file cannot be written; the
  // file on disk is then unchanged.
  void SaveToFile(const std::string& Filename = "");

 private:
  void ReadPassPhrase();

  std::string FFilename;
  std::string FLogFolder;
  std::unique_ptr<TDestinationList> FComputerlist;
  std::unique_ptr<TCopyFileList> FCopyFileList;
  std::unique_ptr<TEMail> FEMail;
  std::unique_ptr<TProgramm> FProgramm;
  TShowMessage FOnShowMessage;
};
