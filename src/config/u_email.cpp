/*
 * Reads and writes the report mail options of the section "EMail", including the SMTP password,
 * which is deciphered on loading and enciphered anew on each save with FPassPhrase; the pass
 * phrase therefore has to be set before either call. Each list is stored as a count key plus
 * numbered keys. A stored password that fails to decipher with the pass phrase is dropped, and an
 * exception while handling it ends the load as ESettingsError.
 */
#include "config/u_email.h"

#include "config/inifile.h"
#include "config/u_cipher.h"

namespace {

const char kSection[] = "EMail";

// Replaces List entirely, so no entries of an earlier load remain.
void ReadList(const TIniFile& Ini, const std::string& CountKey, const std::string& Prefix,
              std::vector<std::string>& List, const TShowMessage& OnMessage) {
  const int32_t count = ReadCount(Ini, kSection, CountKey, kMaxListCount, OnMessage);
  List.clear();
  List.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) List.push_back(Ini.ReadString(kSection, Prefix + std::to_string(i), ""));
}

// Writes only the current entries. Keys of a longer earlier list, such as Recipient2 after
// shrinking from three to one, stay in the file but are not read, because the count decides how
// many are loaded.
void WriteList(TIniFile& Ini, const std::string& CountKey, const std::string& Prefix,
               const std::vector<std::string>& List) {
  Ini.WriteInteger(kSection, CountKey, static_cast<int32_t>(List.size()));
  for (size_t i = 0; i < List.size(); ++i) Ini.WriteString(kSection, Prefix + std::to_string(i), List[i]);
}

TEMailPriority ReadPriority(const TIniFile& Ini, const std::string& Key, int32_t Default) {
  // Only the low byte counts: a stored 258 loads as 2 (epNormal), and values from 5 to 255 pass
  // through as unnamed ordinals.
  return static_cast<TEMailPriority>(Ini.ReadInteger(kSection, Key, Default) & 0xFF);
}

}  // namespace

const char* const TEMail::PasswordRemovedMessage =
    "Das SMTP-Server-Passwort konnte nicht korrekt aus den Einstellungen gelesen werden. Es wird daher aus "
    "den Einstellungen entfernt.\n\rBitte tragen sie das SMTP-Server-Passwort in den Programmeinstellungen "
    "erneut korrkt ein.";
const char* const TEMail::PasswordUnusableMessage =
    "Das SMTP-Server-Passwort konnte nicht korrekt aus den Einstellungen gelesen werden.\n\rBitte tragen sie das "
    "SMTP-Server-Passwort in den Programmeinstellungen erneut korrkt ein.";
const char* const TEMail::PasswordErrorMessage =
    "SMTPPasswort konnte nicht entschlüsselt werden. Löschen Sie SMTPPass aus der INI-Datei.";

TEMail::TEMail() : FPassPhrase(kDefaultPassPhrase) {}

void TEMail::LoadFromIni(TIniFile* Ini, const TShowMessage& OnMessage, bool WriteBack) {
  if (!Ini) return;
  FOwnName = Ini->ReadString(kSection, "OwnName", DefaultOwnName);
  FOwnEMail = Ini->ReadString(kSection, "OwnEMail", DefaultOwnEMail);
  FSuccessSubject = Ini->ReadString(kSection, "SuccessSubject", DefaultSuccessSubject);
  FFailedSubject = Ini->ReadString(kSection, "FailedSubject", DefaultFailedSubject);
  FSuccessPriority = ReadPriority(*Ini, "SuccessPriority", 2);
  FFailedPriority = ReadPriority(*Ini, "FailedPriority", 4);

  ReadList(*Ini, "RecipientsCount", "Recipient", FRecipients, OnMessage);
  ReadList(*Ini, "BCCCount", "BCC", FBCC, OnMessage);
  ReadList(*Ini, "CCCount", "CC", FCC, OnMessage);

  FSMTPServer = Ini->ReadString(kSection, "SMTPServer", DefaultSMTPServer);
  FSMTPPort = Ini->ReadInteger(kSection, "SMTPPort", 25);
  FSMTPUser = Ini->ReadString(kSection, "SMTPUser", "");

  const std::string stored = Ini->ReadString(kSection, "SMTPPass", "");
  if (stored.empty()) {
    FSMTPPass.clear();
  } else {
    // The try also covers OnMessage and the write-back, so an exception from either of those turns
    // into ESettingsError as well.
    try {
      bool mismatch = false;
      FSMTPPass = DecipherPassword(stored, FPassPhrase, mismatch);
      if (mismatch) {
        FSMTPPass.clear();
        if (WriteBack) {
          Ini->WriteString(kSection, "SMTPPass", "");
          Ini->UpdateFile();
        }
        if (OnMessage) OnMessage(WriteBack ? PasswordRemovedMessage : PasswordUnusableMessage);
      }
    } catch (const std::exception&) {
      FSMTPPass.clear();
      // The load stops here, so the keys read after SMTPPass (Active and the TLS options) keep
      // their earlier values.
      throw ESettingsError(PasswordErrorMessage);
    }
  }

  FActive = Ini->ReadBool(kSection, "Active", false);
  FSMTPVerifyCertificate = Ini->ReadBool(kSection, "SMTPVerifyCertificate", true);
  FSMTPCAFile = Ini->ReadString(kSection, "SMTPCAFile", "");
  FSMTPRequireTLS = Ini->ReadBool(kSection, "SMTPRequireTLS", true);
}

void TEMail::SaveToIni(TIniFile* Ini) const {
  if (!Ini) return;
  Ini->WriteString(kSection, "OwnName", FOwnName);
  Ini->WriteString(kSection, "OwnEMail", FOwnEMail);
  Ini->WriteString(kSection, "SuccessSubject", FSuccessSubject);
  Ini->WriteString(kSection, "FailedSubject", FFailedSubject);
  Ini->WriteInteger(kSection, "SuccessPriority", static_cast<int32_t>(FSuccessPriority));
  Ini->WriteInteger(kSection, "FailedPriority", static_cast<int32_t>(FFailedPriority));
  WriteList(*Ini, "RecipientsCount", "Recipient", FRecipients);
  WriteList(*Ini, "BCCCount", "BCC", FBCC);
  WriteList(*Ini, "CCCount", "CC", FCC);
  Ini->WriteString(kSection, "SMTPServer", FSMTPServer);
  Ini->WriteInteger(kSection, "SMTPPort", FSMTPPort);
  Ini->WriteString(kSection, "SMTPUser", FSMTPUser);
  // An empty password still gives a non-empty stored value, 44 characters by the cipher's length
  // formula with L = 0, which deciphers back to empty. If no random seed can be had this throws,
  // and only the keys written above are updated.
  Ini->WriteString(kSection, "SMTPPass", EncipherPassword(FSMTPPass, FPassPhrase));
  Ini->WriteBool(kSection, "Active", FActive);
  Ini->WriteBool(kSection, "SMTPVerifyCertificate", FSMTPVerifyCertificate);
  Ini->WriteString(kSection, "SMTPCAFile", FSMTPCAFile);
  Ini->WriteBool(kSection, "SMTPRequireTLS", FSMTPRequireTLS);
}
