/*
 * Builds, once, the table of keys that config get and set accept, and resolves a typed Section.Key
 * against it. Int, Of and Numbered fill the rows: ranged whole numbers, other kinds, and keys that
 * end in a computer, job or list-entry number. ResolveSettingsKey compares section and name in
 * lower case and takes the first matching row in table order.
 */
#include "config/settings_keys.h"

#include <climits>

#include "config/u_email.h"
#include "config/u_programm.h"
#include "copy/copy_data.h"
#include "util/textcase.h"

namespace {
// The upper bound for counts and times with no limit of their own is the largest signed 32-bit
// value.
constexpr int64_t kAny = INT32_MAX;

TSettingsKey Int(const char* Section, const char* Name, const char* Default, int64_t Min, int64_t Max) {
  return {Section, Name, TKeyKind::Integer, Default, Min, Max};
}
TSettingsKey Of(const char* Section, const char* Name, TKeyKind Kind, const char* Default) {
  return {Section, Name, Kind, Default};
}
TSettingsKey Numbered(TSettingsKey Key) {
  Key.Numbered = true;
  return Key;
}

std::vector<TSettingsKey> MakeKeys() {
  std::vector<TSettingsKey> keys = {
      Numbered(Of("Destinations", "Name", TKeyKind::Text, "")),
      Numbered(Of("Destinations", "IP", TKeyKind::Address, "0.0.0.0")),
      Numbered(Of("Destinations", "MAC", TKeyKind::Mac, "00:00:00:00:00:00")),
      Numbered(Of("Destinations", "BC", TKeyKind::IPv4, "0.0.0.255")),
      Numbered(Int("Destinations", "Port", "7", 0, 65535)),
      Numbered(Of("Copyfile", "Description", TKeyKind::Text, "")),
      Numbered(Of("Copyfile", "DestinationGUID", TKeyKind::Computer, "")),
      Numbered(Of("Copyfile", "DestinationPath", TKeyKind::Path, "")),
      Numbered(Of("Copyfile", "WOL", TKeyKind::Switch, "0")),
      Numbered(Of("Copyfile", "Shutdownfile", TKeyKind::Switch, "0")),
      Numbered(Of("Copyfile", "ShutdownDestination", TKeyKind::Switch, "0")),
  };
  // The job retention rows follow kKeepKeys, so they stay in step with the keep policy's key list;
  // their empty default stands for the [Program] value.
  for (const char* keep : kKeepKeys) keys.push_back(Numbered(Of("Copyfile", keep, TKeyKind::Keep, "")));
  // Like the retention values: a job's own, or absent for the [Program] value.
  keys.push_back(Numbered(Of("Copyfile", "BootTestDays", TKeyKind::Keep, "")));
  const std::vector<TSettingsKey> program = {
      Int("Program", "CopyBufferSize", "8192", kMinCopyBufferSize, kMaxCopyBufferSize),
      Of("Program", "LastOpenDirectory", TKeyKind::Text, ""),
      Int("Program", "TimeOutWOL", "60", 0, kAny),
      Int("Program", "TimeOutStartUp", "120", 0, kAny),
      Int("Program", "GWSource", "20", 0, kAny),
      Int("Program", "GWDestination", "20", 0, kAny),
      Int("Program", "Language", "0", 0, 1),
      Of("Program", "SaveLog", TKeyKind::Switch, "0"),
      Int("Program", "KeepLogs", "30", 0, kAny),
  };
  keys.insert(keys.end(), program.begin(), program.end());
  // The program-wide retention rows default to 0 and sit between the two groups in kKeepKeys
  // order, which is the order the table lists them.
  for (const char* keep : kKeepKeys) keys.push_back(Int("Program", keep, "0", 0, kAny));
  const std::vector<TSettingsKey> rest = {
      Of("Program", "VerifyAfterCopy", TKeyKind::Switch, "0"),
      Of("Program", "IndexDir", TKeyKind::Path, TProgramm::DefaultIndexDir),
      Int("Program", "ReadBackDays", "14", 0, kAny),
      Of("Program", "AllowLocalTarget", TKeyKind::Switch, "0"),
      Int("Program", "CopyStallTimeOut", "600", 1, kAny),
      {"Program", "SnapshotProvider", TKeyKind::Choice, TProgramm::DefaultSnapshotProvider, 0, 0,
       "auto|btrfs|reflink|libvirt|none"},
      Of("Program", "WritersDir", TKeyKind::Path, TProgramm::DefaultWritersDir),
      Of("Program", "SnapshotStateDir", TKeyKind::Path, TProgramm::DefaultSnapshotStateDir),
      Of("Program", "ShutdownCommand", TKeyKind::Text, TProgramm::DefaultShutdownCommand),
      Of("Program", "LibvirtURI", TKeyKind::Text, TProgramm::DefaultLibvirtURI),
      Of("Program", "MetricsFile", TKeyKind::Path, ""),
      Int("Program", "BootTestDays", "0", 0, kAny),
      Int("Program", "BootTestTimeOut", "300", 1, kAny),
      Int("Program", "BootTestMaxMemoryMiB", "4096", 64, kAny),
      Of("Program", "BootTestDir", TKeyKind::Path, TProgramm::DefaultBootTestDir),
      Of("EMail", "Active", TKeyKind::Switch, "0"),
      Of("EMail", "OwnName", TKeyKind::Text, TEMail::DefaultOwnName),
      Of("EMail", "OwnEMail", TKeyKind::Text, TEMail::DefaultOwnEMail),
      Of("EMail", "SuccessSubject", TKeyKind::Text, TEMail::DefaultSuccessSubject),
      Of("EMail", "FailedSubject", TKeyKind::Text, TEMail::DefaultFailedSubject),
      Int("EMail", "SuccessPriority", "2", 0, 4),
      Int("EMail", "FailedPriority", "4", 0, 4),
      Numbered(Of("EMail", "Recipient", TKeyKind::ListEntry, "")),
      Numbered(Of("EMail", "CC", TKeyKind::ListEntry, "")),
      Numbered(Of("EMail", "BCC", TKeyKind::ListEntry, "")),
      Of("EMail", "SMTPServer", TKeyKind::Address, TEMail::DefaultSMTPServer),
      Int("EMail", "SMTPPort", "25", 1, 65535),
      Of("EMail", "SMTPUser", TKeyKind::Text, ""),
      Of("EMail", "SMTPPass", TKeyKind::Password, ""),
      Of("EMail", "SMTPVerifyCertificate", TKeyKind::Switch, "1"),
      Of("EMail", "SMTPCAFile", TKeyKind::Path, ""),
      Of("EMail", "SMTPRequireTLS", TKeyKind::Switch, "1"),
  };
  keys.insert(keys.end(), rest.begin(), rest.end());
  return keys;
}

bool IsNumber(const std::string& Text) {
  // At most five digits, so stoi cannot overflow: "keepdaily12345" resolves, while
  // "keepdaily123456" falls through to unknown.
  return !Text.empty() && Text.size() <= 5 && Text.find_first_not_of("0123456789") == std::string::npos;
}
}  // namespace

std::string TSettingsKey::Display() const { return std::string(Section) + "." + Name + (Numbered ? "N" : ""); }

const std::vector<TSettingsKey>& SettingsKeys() {
  // The table is built on the first call and kept for the program's life, so the Key pointers
  // handed out in TResolvedKey stay valid.
  static const std::vector<TSettingsKey> keys = MakeKeys();
  return keys;
}

bool ResolveSettingsKey(const std::string& Text, TResolvedKey& Resolved, std::string& Error) {
  const size_t dot = Text.find('.');
  if (dot == std::string::npos) {
    Error = "\"" + Text + "\" is no key: write Section.Key, for example Program.KeepDaily or Copyfile.KeepDaily0";
    return false;
  }
  // Only the first dot splits, so "Program.a.b" looks for a name "a.b", which no row has.
  const std::string section = Utf8ToLower(Text.substr(0, dot));
  const std::string name = Utf8ToLower(Text.substr(dot + 1));
  for (const TSettingsKey& key : SettingsKeys()) {
    if (Utf8ToLower(key.Section) != section) continue;
    const std::string base = Utf8ToLower(key.Name);
    if (!key.Numbered) {
      if (name != base) continue;
      // Number -1 marks a key without a number.
      Resolved = {&key, key.Section, key.Name, -1};
      return true;
    }
    // A numbered key typed without its number gets an error with an example rather than "unknown";
    // for Copyfile the hint speaks of the job number.
    if (name == base) {
      Error = "\"" + Text + "\" needs the number of its " +
              (section == "copyfile" ? "job (as job set takes it, from 0): " : "entry (from 0): ") + key.Section +
              "." + key.Name + "0";
      return false;
    }
    // Example: "keepdaily12" against base "keepdaily" leaves "12", which matches; "keepdailyx"
    // does not, and the search goes on to later rows.
    if (name.compare(0, base.size(), base) != 0 || !IsNumber(name.substr(base.size()))) continue;
    const int32_t number = std::stoi(name.substr(base.size()));
    // The name is rebuilt from the table's spelling and the parsed number, so input case and
    // leading zeros are dropped: "copyfile.KEEPDAILY01" gives KeepDaily1 with Number 1.
    Resolved = {&key, key.Section, key.Name + std::to_string(number), number};
    return true;
  }
  Error = "unknown key \"" + Text + "\" (config get|set --help lists the keys; numbered keys such as "
          "Copyfile.KeepDaily0 take the number of their job)";
  return false;
}
