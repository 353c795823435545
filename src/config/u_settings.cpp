/*
 * Loads, saves and partly rewrites the settings file by handing one INI object to the four parts
 * in a fixed order: destinations, copy files, program, mail. Each load or save first rejects, when
 * running as root, a settings file or key file that UntrustedFileReason objects to. It then reads
 * the pass phrase from the key file, so the mail part can encipher or decipher the SMTP password.
 * RememberLoaded keeps an in-memory record of what a save would write, and SaveChanges compares
 * against it so that only changed, forced or removed keys touch the file.
 */
#include "config/u_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "config/inifile.h"
#include "config/u_cipher.h"
#include "util/textcase.h"
#include "util/trusted_file.h"

TSettings::TSettings()
    : FComputerlist(std::make_unique<TDestinationList>()),
      FCopyFileList(std::make_unique<TCopyFileList>()),
      FEMail(std::make_unique<TEMail>()),
      FProgramm(std::make_unique<TProgramm>()) {}

TSettings::~TSettings() = default;

std::string TSettings::KeyFilename(const std::string& SettingsFilename) { return SettingsFilename + ".key"; }

std::string TSettings::UntrustedReason(const std::string& SettingsFilename) {
  // Only root is checked, and an empty name is never untrusted. The key file is checked only when
  // the settings file passes, so just the first reason found is reported.
  if (geteuid() != 0 || SettingsFilename.empty()) return "";
  std::string reason = UntrustedFileReason(SettingsFilename);
  if (reason.empty()) reason = UntrustedFileReason(KeyFilename(SettingsFilename));
  if (reason.empty()) return "";
  return "Die Einstellungsdatei " + SettingsFilename + " wird nicht verwendet: " + reason +
         ". Einstellungsdatei, Schlüsseldatei (.key) und ihr Ordner müssen root gehören und dürfen nur für root "
         "beschreibbar sein.";
}

void TSettings::CheckTrusted() const {
  const std::string reason = UntrustedReason(FFilename);
  if (!reason.empty()) throw ESettingsError(reason);
}

void TSettings::ReadPassPhrase() {
  // With no settings file there is no key file beside it, so the built-in phrase applies.
  if (FFilename.empty()) {
    FEMail->SetPassPhrase(kDefaultPassPhrase);
    return;
  }
  const std::string keyFile = KeyFilename(FFilename);
  // O_NONBLOCK keeps open from blocking on a FIFO put in the key file's place; the S_ISREG check
  // below then rejects it.
  const int fd = open(keyFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // A missing key file, or a path part that is not a folder, is the normal case and selects the
  // built-in phrase. Any other open error reaches the throw below.
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    FEMail->SetPassPhrase(kDefaultPassPhrase);
    return;
  }
  // A key file that is there but unreadable must not fall back to the built-in pass phrase: the stored
  // password would then be judged damaged and removed from the file.
  const auto fail = [&] { return ESettingsError("Die Schlüsseldatei " + keyFile + " kann nicht gelesen werden."); };
  if (fd < 0) throw fail();
  std::string content;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[4096];
  // Reads until the first line end is in hand or 64 KiB is reached. EINTR retries and end of file
  // stops the loop; e.g. a 10-byte file without a line end takes one read of 10 and one of 0.
  while (ok && content.find('\n') == std::string::npos && content.size() < 65536) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) throw fail();
  std::string phrase = content.substr(0, content.find('\n'));
  // A fixed three-byte prefix and a trailing '\r' are dropped, so only the text of the first line
  // counts.
  if (phrase.compare(0, 3, "\xEF\xBB\xBF") == 0) phrase.erase(0, 3);
  if (!phrase.empty() && phrase.back() == '\r') phrase.pop_back();
  // An empty first line counts as no key: the built-in phrase is used, never an empty one.
  FEMail->SetPassPhrase(phrase.empty() ? std::string(kDefaultPassPhrase) : phrase);
}

void TSettings::LoadFromFile(const std::string& Filename) {
  // An empty argument reloads the file named before.
  if (!Filename.empty()) FFilename = Filename;
  // Cleared first, so a throw from the trust or key checks does not leave the previous load's
  // failure standing.
  FReadFailed = false;
  // Both checks run before the INI is parsed, so a rejected file loads nothing.
  CheckTrusted();
  ReadPassPhrase();
  TIniFile ini(FFilename);
  FReadFailed = ini.ReadFailed();
  if (FReadFailed && FOnShowMessage)
    FOnShowMessage("Die Einstellungsdatei " + FFilename +
                   " kann nicht gelesen werden. Es gelten die Voreinstellungen; gespeichert wird nicht.");
  LoadFromIni(ini);
}

void TSettings::LoadFromIni(TIniFile& Ini) {
  FComputerlist->LoadFromIni(&Ini, FOnShowMessage);
  FCopyFileList->LoadFromIni(&Ini, FOnShowMessage);
  FProgramm->LoadFromIni(&Ini);
  // The mail part gets !FReadOnly, so a read-only load does not alter a stored password it cannot
  // decipher.
  FEMail->LoadFromIni(&Ini, FOnShowMessage, !FReadOnly);
}

void TSettings::SaveToFile(const std::string& Filename) {
  if (!Filename.empty()) FFilename = Filename;
  CheckTrusted();
  // The phrase is read again so the password is enciphered with the key file as it is now, not as
  // it was at load.
  ReadPassPhrase();
  TIniFile ini(FFilename);
  SaveToIni(ini);
  ini.UpdateFile();
}

void TSettings::SaveToIni(TIniFile& Ini) const {
  FComputerlist->SaveToIni(&Ini);
  FCopyFileList->SaveToIni(&Ini);
  FProgramm->SaveToIni(&Ini);
  FEMail->SaveToIni(&Ini);
}

void TSettings::RememberLoaded() {
  // An INI with an empty name is tied to no file. It only collects what SaveToIni writes, as the
  // baseline for SaveChanges.
  FLoaded = std::make_unique<TIniFile>("");
  SaveToIni(*FLoaded);
}

void TSettings::SaveChanges(bool WritePassword, const std::vector<std::pair<std::string, std::string>>& Always) {
  CheckTrusted();
  ReadPassPhrase();
  // now holds what a full save would write; file is the file on disk, changed only key by key.
  TIniFile now("");
  SaveToIni(now);
  TIniFile file(FFilename);
  const auto isPassword = [](const std::string& Section, const std::string& Key) {
    // Names are compared in lower case, so e.g. [EMail] SMTPPass matches.
    return Utf8ToLower(Section) == "email" && Utf8ToLower(Key) == "smtppass";
  };
  for (const std::string& section : now.ReadSections())
    for (const std::string& key : now.ReadSection(section)) {
      const std::string value = now.ReadString(section, key, "");
      // The enciphered text differs on every save (its seed is new): only a password set is written.
      if (isPassword(section, key)) {
        if (WritePassword) file.WriteString(section, key, value);
        continue;
      }
      const bool always = std::any_of(Always.begin(), Always.end(), [&](const auto& A) {
        return Utf8ToLower(A.first) == Utf8ToLower(section) && Utf8ToLower(A.second) == Utf8ToLower(key);
      });
      // A key is skipped only when it is not forced, a baseline exists, and the baseline held the
      // same value. Without RememberLoaded every key is written.
      if (!always && FLoaded && FLoaded->ValueExists(section, key) && FLoaded->ReadString(section, key, "") == value)
        continue;
      file.WriteString(section, key, value);
    }
  // Keys the baseline had but the current state no longer writes, such as entries of a shortened
  // list, are deleted from the file.
  if (FLoaded)
    for (const std::string& section : FLoaded->ReadSections())
      for (const std::string& key : FLoaded->ReadSection(section))
        if (!now.ValueExists(section, key)) file.DeleteKey(section, key);
  // An unchanged file is not rewritten at all.
  if (file.Modified()) file.UpdateFile();
  // The baseline moves to what was just saved, so the next call compares against it.
  RememberLoaded();
}
