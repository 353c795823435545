#pragma once
// Options of the report mail: the section "EMail" of the settings file. The SMTP password is plain
// text in memory and enciphered only in the file.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/ini_values.h"

class TIniFile;

// Mail priority, stored by ordinal. The ordinal is what counts: 0 is the highest priority, 4 the
// lowest (the names run the other way). Loaded as the low byte of the stored number.
enum class TEMailPriority : uint8_t { epLowest = 0, epLower = 1, epNormal = 2, epHigher = 3, epHighest = 4 };

// A settings file that cannot be loaded for a reason other than a malformed value.
class ESettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TEMail {
 public:
  static constexpr const char* DefaultOwnName = "Pallaston";
  static constexpr const char* DefaultOwnEMail = "pallaston@example.org";
  static constexpr const char* DefaultSuccessSubject = "Pallaston-Backup erfolgreich abgeschlossen";
  static constexpr const char* DefaultFailedSubject = "Pallaston-Backup fehlgeschlagen";
  static constexpr const char* DefaultSMTPServer = "mail.example.org";

  // Shown when a stored password cannot be used and is removed from the file.
  static const char* const PasswordRemovedMessage;
  // Shown instead when the file is only read (it keeps the stored value).
  static const char* const PasswordUnusableMessage;
  // The load error when the stored password cannot be processed at all.
  static const char* const PasswordErrorMessage;

  // Every field starts at its default, so a load that stops early leaves usable values.
  TEMail();

  TEMailPriority SuccessPriority() const { return FSuccessPriority; }
  void SetSuccessPriority(TEMailPriority Value) { FSuccessPriority = Value; }
  const std::string& OwnName() const { return FOwnName; }
  void SetOwnName(const std::string& Value) { FOwnName = Value; }
  int32_t SMTPPort() const { return FSMTPPort; }
  void SetSMTPPort(int32_t Value) { FSMTPPort = Value; }
  const std::string& FailedSubject() const { return FFailedSubject; }
  void SetFailedSubject(const std::string& Value) { FFailedSubject = Value; }
  const std::string& SMTPPass() const { return FSMTPPass; }
  void SetSMTPPass(const std::string& Value) { FSMTPPass = Value; }
  const std::string& OwnEMail() const { return FOwnEMail; }
  void SetOwnEMail(const std::string& Value) { FOwnEMail = Value; }
  const std::string& SMTPUser() const { return FSMTPUser; }
  void SetSMTPUser(const std::string& Value) { FSMTPUser = Value; }
  std::vector<std::string>& Recipients() { return FRecipients; }
  const std::vector<std::string>& Recipients() const { return FRecipients; }
  void SetRecipients(const std::vector<std::string>& Value) { FRecipients = Value; }
  const std::string& SMTPServer() const { return FSMTPServer; }
  void SetSMTPServer(const std::string& Value) { FSMTPServer = Value; }
  const std::string& SuccessSubject() const { return FSuccessSubject; }
  void SetSuccessSubject(const std::string& Value) { FSuccessSubject = Value; }
  TEMailPriority FailedPriority() const { return FFailedPriority; }
  void SetFailedPriority(TEMailPriority Value) { FFailedPriority = Value; }
  std::vector<std::string>& CC() { return FCC; }
  const std::vector<std::string>& CC() const { return FCC; }
  void SetCC(const std::vector<std::string>& Value) { FCC = Value; }
  std::vector<std::string>& BCC() { return FBCC; }
  const std::vector<std::string>& BCC() const { return FBCC; }
  void SetBCC(const std::vector<std::string>& Value) { FBCC = Value; }
  bool Active() const { return FActive; }
  void SetActive(bool Value) { FActive = Value; }

  // Check the SMTP server's certificate against the system's trust store (key "SMTPVerifyCertificate",
  // default true).
  bool SMTPVerifyCertificate() const { return FSMTPVerifyCertificate; }
  void SetSMTPVerifyCertificate(bool Value) { FSMTPVerifyCertificate = Value; }
  // With a user name or password set, send only over an encrypted connection (key "SMTPRequireTLS",
  // default true); false allows an old internal server without STARTTLS.
  bool SMTPRequireTLS() const { return FSMTPRequireTLS; }
  void SetSMTPRequireTLS(bool Value) { FSMTPRequireTLS = Value; }
  // A certificate file (PEM) trusted in addition to the system's store; empty for none (key "SMTPCAFile").
  const std::string& SMTPCAFile() const { return FSMTPCAFile; }
  void SetSMTPCAFile(const std::string& Value) { FSMTPCAFile = Value; }

  // Pass phrase of the stored password; TSettings sets it from the key file before loading and saving.
  const std::string& PassPhrase() const { return FPassPhrase; }
  void SetPassPhrase(const std::string& Value) { FPassPhrase = Value; }

  // Reads the section "EMail"; nothing happens without an INI file. A stored password that does not
  // decipher is emptied, written back empty at once (the file is updated; with WriteBack false the file
  // is left as it is), and OnMessage is told. When the password cannot be processed at all the load
  // stops with ESettingsError (PasswordErrorMessage). OnMessage also hears of list counts that had to be
  // cut down.
  void LoadFromIni(TIniFile* Ini, const TShowMessage& OnMessage = nullptr, bool WriteBack = true);
  // Writes the section "EMail" in place; the password is enciphered anew on every save.
  void SaveToIni(TIniFile* Ini) const;

 private:
  TEMailPriority FSuccessPriority = TEMailPriority::epNormal;
  std::string FOwnName = DefaultOwnName;
  int32_t FSMTPPort = 25;
  std::string FFailedSubject = DefaultFailedSubject;
  std::string FSMTPPass;
  std::string FOwnEMail = DefaultOwnEMail;
  std::string FSMTPUser;
  std::vector<std::string> FRecipients;
  std::string FSMTPServer = DefaultSMTPServer;
  std::string FSuccessSubject = DefaultSuccessSubject;
  TEMailPriority FFailedPriority = TEMailPriority::epHighest;
  std::vector<std::string> FCC;
  std::vector<std::string> FBCC;
  bool FActive = false;
  bool FSMTPVerifyCertificate = true;
  bool FSMTPRequireTLS = true;
  std::string FSMTPCAFile;
  std::string FPassPhrase;
};
