/*
 * Checks a settings file strictly for `config check`. CheckSettingsFile reads the raw file into a
 * TIniFile and loads it into TSettings. If the loader throws a conversion error, it loads again
 * from a copy with malformed GUIDs zeroed. It then runs a fixed sequence of checks that each
 * append TSettingsProblem entries to one shared vector. Checks on the raw file catch repeated
 * keys, unread keys, replaced values and out-of-range numbers. Checks on the loaded settings look
 * at computers, jobs, the writers folder and mail, partly by statting the machine's filesystem.
 * The set of malformed GUID keys is handed to later checks so that one bad GUID is not also
 * reported as a missing computer or GUID.
 */
#include "cli/cli_config_check.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "config/inifile.h"
#include "config/settings_keys.h"
#include "copy/copy_data.h"
#include "config/u_settings.h"
#include "shadowcopy/service/snapshot_providers.h"
#include "shadowcopy/service/volumes.h"
#include "util/guid.h"
#include "util/textcase.h"

namespace {
// A key starting with ';' or '#' is treated as a comment line and skipped by every check; an empty
// key is never one.
bool IsComment(const std::string& Key) { return !Key.empty() && (Key[0] == ';' || Key[0] == '#'); }

// True when the INI parser accepts Value as an integer; the parsed number itself is discarded.
bool IsInteger(const std::string& Value) {
  int32_t ignored = 0;
  return TIniFile::TryParseInteger(Value, ignored);
}

// Case-insensitive prefix test, so numbered keys such as GUID3 or DestinationGUID0 both count as
// GUID keys.
bool IsGuidKey(const std::string& Key) {
  const std::string folded = Utf8ToLower(Key);
  return folded.rfind("guid", 0) == 0 || folded.rfind("destinationguid", 0) == 0;
}

bool HasWildcard(const std::string& Name) { return Name.find_first_of("*?") != std::string::npos; }

std::string FolderPart(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : Path.substr(0, slash);
}

std::string NamePart(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// The stored file against what loading and saving it again writes: keys the loader does not read, and
// values that it replaced by a default.
void CompareWithLoaded(const TIniFile& Stored, const TSettings& Settings, bool LoadedWhole,
                       std::vector<TSettingsProblem>& Problems) {
  // Rebuilds an INI in memory from the loaded settings by saving all four parts; a section or key
  // this save does not write is taken as one the loader does not read.
  TIniFile loaded("");
  Settings.Computerlist().SaveToIni(&loaded);
  Settings.CopyFileList().SaveToIni(&loaded);
  Settings.Programm().SaveToIni(&loaded);
  Settings.EMail().SaveToIni(&loaded);
  for (const std::string& section : Stored.ReadSections()) {
    // The nameless section, keys before any header, is skipped.
    if (section.empty()) continue;
    if (!loaded.SectionExists(section)) {
      Problems.push_back({section, "", "unknown section"});
      continue;
    }
    for (const std::string& key : Stored.ReadSection(section)) {
      if (IsComment(key)) continue;
      const std::string value = Stored.ReadString(section, key, "");
      // A malformed GUID is reported here and not again as unknown or changed; an empty value
      // falls through to the other checks.
      if (IsGuidKey(key)) {
        TGUID guid;
        if (!value.empty() && !TryStringToGUID(value, guid)) {
          Problems.push_back({section, key, "\"" + value + "\" is no GUID"});
          continue;
        }
      }
      if (!loaded.ValueExists(section, key)) {
        Problems.push_back({section, key, "unknown key (not read)"});
        continue;
      }
      // Values are compared only after a complete load, when the saved values are what the
      // settings hold; the SMTP password is never compared.
      if (!LoadedWhole || Utf8ToLower(key) == "smtppass") continue;
      const std::string used = loaded.ReadString(section, key, "");
      // Values equal up to letter case count as unchanged.
      if (Utf8ToLower(used) == Utf8ToLower(value)) continue;
      // A number replaced by another number is not reported here; only a non-number replaced by a
      // number, or any change to a non-numeric value, is.
      if (IsInteger(used) && !IsInteger(value))
        Problems.push_back({section, key, "\"" + value + "\" is not a number; " + used + " is used"});
      else if (!IsInteger(used))
        Problems.push_back({section, key, "\"" + value + "\" is not valid; \"" + used + "\" is used"});
    }
  }
}

// A key or section given twice: the reader takes the first and never looks at the second, so an edit
// appended at the end of a section would silently do nothing.
void CheckDuplicates(const TIniFile& Stored, std::vector<TSettingsProblem>& Problems) {
  // An empty Key in a duplicate marks a repeated section header rather than a repeated key.
  for (const TIniFile::TDuplicate& d : Stored.Duplicates()) {
    if (d.Key.empty()) {
      Problems.push_back({d.Section, "", "section given more than once; only the first is read"});
      continue;
    }
    if (IsComment(d.Key)) continue;
    // ReadString yields the first value, the one in use, which is shown beside the ignored one.
    Problems.push_back({d.Section, d.Key,
                        "given more than once; only the first value (\"" + Stored.ReadString(d.Section, d.Key, "") +
                            "\") is read, \"" + d.Value + "\" is ignored"});
  }
}

// Keys whose stored value is no GUID: reported once where they stand, not again for what follows from it.
using TKeySet = std::vector<std::string>;
// Entries are stored lowercased as "section/key", so Section and Key are folded the same way
// before the search.
bool Among(const TKeySet& Keys, const std::string& Section, const std::string& Key) {
  return std::find(Keys.begin(), Keys.end(), Utf8ToLower(Section + "/" + Key)) != Keys.end();
}

// The file as read, with every value that is no GUID where a GUID belongs replaced by the all-zero GUID,
// so that one mistyped GUID does not stop the reading of everything after it.
TKeySet WithoutMalformedGuids(const TIniFile& Stored, TIniFile& Copy) {
  // Copies every key of every section into Copy; only malformed GUID values are changed.
  TKeySet malformed;
  for (const std::string& section : Stored.ReadSections())
    for (const std::string& key : Stored.ReadSection(section)) {
      if (IsComment(key)) continue;
      std::string value = Stored.ReadString(section, key, "");
      TGUID guid;
      if (IsGuidKey(key) && !value.empty() && !TryStringToGUID(value, guid)) {
        malformed.push_back(Utf8ToLower(section + "/" + key));
        // The all-zero GUID parses, so the retried load gets past this key; later checks see a
        // null GUID, and Among keeps them from reporting it again.
        value = GUIDToString(GUID_NULL);
      }
      Copy.WriteString(section, key, value);
    }
  return malformed;
}

// Values that read as numbers but lie outside what the run can use, each with what it uses instead.
void CheckRanges(const TIniFile& Stored, std::vector<TSettingsProblem>& Problems) {
  // True only when the value is present and parses as an integer; missing or non-numeric values
  // are left to CompareWithLoaded.
  const auto stored = [&](const char* Section, const std::string& Key, int32_t& Value) {
    const std::string text = Stored.ReadString(Section, Key, "");
    return !text.empty() && TIniFile::TryParseInteger(text, Value);
  };
  const auto report = [&](const char* Section, const std::string& Key, int32_t Value, const std::string& Range,
                          const std::string& Used) {
    Problems.push_back({Section, Key, std::to_string(Value) + " is out of range (" + Range + "); " + Used + " is used"});
  };
  int32_t v = 0;
  // SaneCopyBufferSize returns its argument when that is in range; any other result is shown as
  // the value used.
  if (stored("Program", "CopyBufferSize", v) && SaneCopyBufferSize(v) != v)
    report("Program", "CopyBufferSize", v, std::to_string(kMinCopyBufferSize) + " .. " + std::to_string(kMaxCopyBufferSize),
           std::to_string(SaneCopyBufferSize(v)));
  if (stored("Program", "KeepLogs", v) && v < 0)
    report("Program", "KeepLogs", v, "0 keeps all", std::to_string(TProgramm::DefaultKeepLogs));
  if (stored("Program", "CopyStallTimeOut", v) && v < 1)
    report("Program", "CopyStallTimeOut", v, "seconds, at least 1", std::to_string(TProgramm::DefaultCopyStallTimeOut));
  if (stored("Program", "ReadBackDays", v) && v < 0)
    report("Program", "ReadBackDays", v, "nights, 0 turns the read-back off",
           std::to_string(TProgramm::DefaultReadBackDays));
  for (const char* key : {"TimeOutWOL", "TimeOutStartUp"})
    if (stored("Program", key, v) && v < 0) report("Program", key, v, "seconds, 0 or more", "0");
  for (const char* key : {"GWSource", "GWDestination"})
    if (stored("Program", key, v) && v < 0) report("Program", key, v, "GB, 0 or more", "0 (no warning)");
  // Only the low byte is checked: 2 is reported, while 257 has low byte 1 and passes.
  if (stored("Program", "Language", v) && (v & 0xFF) > 1) report("Program", "Language", v, "0 German, 1 English", "0");
  // A switch reads any number but 0 as on.
  const auto flag = [&](const char* Section, const std::string& Key) {
    // Any number other than 0 or 1, for example 2, is reported with 1 as the value used.
    if (stored(Section, Key, v) && v != 0 && v != 1) report(Section, Key, v, "0 or 1", "1");
  };
  // The job count comes from the raw file; numbered switches are checked for jobs 0 to Count-1 but
  // never at or past kMaxListCount.
  const int32_t jobs = Stored.ReadInteger("Copyfile", "Count", 0);
  for (const TSettingsKey& key : SettingsKeys()) {
    if (key.Kind == TKeyKind::Switch && !key.Numbered) flag(key.Section, key.Name);
    if (key.Kind == TKeyKind::Switch && key.Numbered && key.Section == std::string("Copyfile"))
      for (int32_t i = 0; i < jobs && i < kMaxListCount; ++i) flag(key.Section, key.Name + std::to_string(i));
    // A relative folder would be taken from wherever the run was started.
    const std::string path = Stored.ReadString(key.Section, key.Name, "");
    // Only unnumbered path keys are checked here; the job's source and target paths are checked
    // through the loaded jobs in CheckJobs.
    if (key.Kind == TKeyKind::Path && !key.Numbered && !path.empty() && path[0] != '/')
      Problems.push_back({key.Section, key.Name, "\"" + path + "\" is not an absolute path"});
  }
  // Same low-byte test as Language: 5 is reported and normal priority is named as used.
  for (const char* key : {"SuccessPriority", "FailedPriority"})
    if (stored("EMail", key, v) && (v & 0xFF) > 4)
      report("EMail", key, v, "0 highest .. 4 lowest", "normal priority (2)");
}

// Each loaded computer is checked by its index i, with problems reported under numbered keys such
// as IP<i> and MAC<i>.
void CheckComputers(const TSettings& Settings, std::vector<TSettingsProblem>& Problems, const TKeySet& Malformed) {
  const TDestinationList& computers = Settings.Computerlist();
  for (int i = 0; i < computers.Count(); ++i) {
    const TDestination& d = *computers[i];
    const std::string n = std::to_string(i);
    // IPAddress may be an IPv4 address or a host name; BCAddress must be an IPv4 address.
    if (!ParsesAsIPv4(d.IPAddress()) && !IsHostName(d.IPAddress()))
      Problems.push_back({"Destinations", "IP" + n, "\"" + d.IPAddress() + "\" is neither an IPv4 address nor a host name"});
    if (!ParsesAsMac(d.MACAddress()))
      Problems.push_back({"Destinations", "MAC" + n, "\"" + d.MACAddress() + "\" is no MAC address (aa:bb:cc:dd:ee:ff)"});
    if (!ParsesAsIPv4(d.BCAddress()))
      Problems.push_back({"Destinations", "BC" + n, "\"" + d.BCAddress() + "\" is no IPv4 broadcast address"});
    // Port 0 passes here; WakeProblem refuses it only for computers that a job wakes.
    if (d.WOLPort() < 0 || d.WOLPort() > 65535)
      Problems.push_back({"Destinations", "Port" + n, std::to_string(d.WOLPort()) + " is no UDP port"});
    // A null GUID is reported only when it was not a malformed one zeroed by
    // WithoutMalformedGuids.
    if (IsNullGUID(d.GUID()) && !Among(Malformed, "Destinations", "GUID" + n)) Problems.push_back({"Destinations", "GUID" + n, "missing: no copy job can name this computer"});
    // Commands and the window find a computer by its name in any letter case: the second could never be chosen.
    for (int j = 0; j < i; ++j) {
      // Compares only with earlier computers, so each clash is reported once, on the later index;
      // an empty name is never compared.
      if (d.Computername().empty() || Utf8ToLower(computers[j]->Computername()) != Utf8ToLower(d.Computername())) continue;
      Problems.push_back({"Destinations", "Name" + n,
                          "\"" + d.Computername() + "\" is also the name of computer " + std::to_string(j) + " (\"" +
                              computers[j]->Computername() + "\"); names must differ in more than letter case"});
      // Stops at the first earlier match: three equal names give two reports, computer 1 against 0
      // and computer 2 against 0.
      break;
    }
  }
}

// A wake that cannot reach the computer: the job then waits for it in vain.
std::string WakeProblem(const TDestination& Computer) {
  // Returns the first reason found, checking in the order MAC, broadcast address, port; empty when
  // the wake could be sent.
  const std::string name = "computer \"" + Computer.Computername() + "\", which";
  const std::string mac = Utf8ToLower(Computer.MACAddress());
  // The all-zero and all-ones MACs parse but name no card; comparing the lowercased text also
  // catches "FF-FF-FF-FF-FF-FF".
  if (!ParsesAsMac(mac) || mac == "00:00:00:00:00:00" || mac == "00-00-00-00-00-00" || mac == "ff:ff:ff:ff:ff:ff" ||
      mac == "ff-ff-ff-ff-ff-ff")
    return name + " has no usable MAC address (\"" + Computer.MACAddress() + "\"): the wake packet reaches no network card";
  in_addr address {};
  if (inet_pton(AF_INET, Computer.BCAddress().c_str(), &address) != 1)
    return name + " has no usable broadcast address (\"" + Computer.BCAddress() + "\")";
  const uint32_t a = ntohl(address.s_addr);
  // "This network" (0.x.x.x) cannot be sent to; multicast and the reserved block reach no sleeping card.
  if ((a >> 24) == 0 || ((a >> 28) >= 0xE && a != 0xFFFFFFFFu))
    return name + " has no usable broadcast address (" + Computer.BCAddress() + "): the wake packet cannot be sent there";
  // Port 0 is refused here, unlike in CheckComputers, because the packet must actually be sent.
  if (Computer.WOLPort() <= 0 || Computer.WOLPort() > 65535)
    return name + " has no usable Wake-on-LAN port (" + std::to_string(Computer.WOLPort()) + ")";
  return std::string();
}

// Retention values below 0 load as 0 without changing the number's form, so the comparison with the
// loaded settings cannot see them (a value that is no number it reports itself).
void CheckKeepValues(const TIniFile& Stored, std::vector<TSettingsProblem>& Problems) {
  // Reports only negative integers; an absent or non-numeric value is skipped.
  auto check = [&](const std::string& Section, const std::string& Key) {
    int32_t value = 0;
    if (Stored.ValueExists(Section, Key) && TIniFile::TryParseInteger(Stored.ReadString(Section, Key, ""), value) &&
        value < 0)
      Problems.push_back({Section, Key, "\"" + std::to_string(value) + "\" is negative; 0 is used"});
  };
  // Every kKeepKeys key is checked once, unnumbered, under Program, and once per job under
  // Copyfile with the job index appended.
  for (const char* key : kKeepKeys) check("Program", key);
  const int32_t count = Stored.ReadInteger("Copyfile", "Count", 0);
  for (int32_t i = 0; i < count && i < kMaxListCount; ++i)
    for (const char* key : kKeepKeys) check("Copyfile", key + std::to_string(i));
}

// Walks the loaded jobs, reporting under each job's numbered keys; when Plans is given, one
// TJobPlan is appended per job in job order.
void CheckJobs(const TSettings& Settings, const TIniFile& Stored, std::vector<TSettingsProblem>& Problems,
               std::vector<TJobPlan>* Plans, const TKeySet& Malformed) {
  const TCopyFileList& jobs = Settings.CopyFileList();
  // Read from the raw file with default false, and passed to TargetFolderProblem for every job.
  const bool allowLocal = Stored.ReadBool("Program", "AllowLocalTarget", false);
  for (int i = 0; i < jobs.Count(); ++i) {
    const TCopyFile& job = *jobs[i];
    const std::string n = std::to_string(i);
    const TDestination* computer = Settings.Computerlist().Computer(job.DestinationGUID());
    // An unmatched GUID is reported unless it was malformed and zeroed, since that was already
    // reported.
    if (!computer && !Among(Malformed, "Copyfile", "DestinationGUID" + n))
      Problems.push_back({"Copyfile", "DestinationGUID" + n,
                          "job \"" + job.Description() + "\": no computer has the GUID " + GUIDToString(job.DestinationGUID())});
    // The wake is checked only for a job that wakes a computer that exists.
    if (computer && job.WOL()) {
      const std::string wake = WakeProblem(*computer);
      if (!wake.empty()) Problems.push_back({"Copyfile", "WOL" + n, "job \"" + job.Description() + "\" wakes " + wake});
    }
    if (job.Filenames().empty()) Problems.push_back({"Copyfile", "Filecount" + n, "job \"" + job.Description() + "\" has no source"});
    for (size_t j = 0; j < job.Filenames().size(); ++j) {
      const std::string& entry = job.Filenames()[j];
      const std::string key = "Filename" + n + "_" + std::to_string(j);
      struct stat st {};
      if (entry.empty() || entry[0] != '/') {
        Problems.push_back({"Copyfile", key, "\"" + entry + "\" is not an absolute path"});
      } else if (HasWildcard(NamePart(entry))) {
        if (stat(FolderPart(entry).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
          Problems.push_back({"Copyfile", key, "the folder " + FolderPart(entry) + " does not exist"});
      } else if (HasWildcard(FolderPart(entry))) {
        Problems.push_back({"Copyfile", key, "wildcards are allowed only in the file name"});
      } else if (stat(entry.c_str(), &st) != 0) {
        // errno still holds the failure of the stat call just made.
        Problems.push_back({"Copyfile", key, entry + " does not exist (" + std::strerror(errno) + ")"});
      }
    }
    // Entries that are not absolute or have no mount point give no plan; an empty Provider means
    // none fits and is reported under the job's Filecount key.
    std::vector<TSourceVolumePlan> volumes = PlanSnapshots(job, Settings.Programm());
    for (const TSourceVolumePlan& plan : volumes)
      if (plan.Provider.empty())
        Problems.push_back({"Copyfile", "Filecount" + n,
                            "job \"" + job.Description() + "\": no snapshot provider can serve " + plan.MountPoint + ": " + plan.Reason});
    // volumes is moved into the plan only after the loop above has read it.
    if (Plans) Plans->push_back({job.Description(), std::move(volumes)});
    const std::string target = TargetFolderProblem(job.DestinationPath(), allowLocal);
    if (!target.empty()) Problems.push_back({"Copyfile", "DestinationPath" + n, target});
  }
}

// An unset or absent writers folder is no problem; otherwise the folder, then each *.ini in it in
// sorted order, must pass OwnershipProblem.
void CheckWriters(const TSettings& Settings, std::vector<TSettingsProblem>& Problems) {
  const std::string& folder = Settings.Programm().WritersDir();
  struct stat st {};
  if (folder.empty() || lstat(folder.c_str(), &st) != 0) return;  // no writers: nothing to trust
  std::string problem = OwnershipProblem(folder);
  // A folder that fails is reported once, and its files are not looked at.
  if (!problem.empty()) {
    Problems.push_back({"Program", "WritersDir", problem});
    return;
  }
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // Only names longer than four characters that end in ".ini" are taken; a file named just
    // ".ini" is skipped.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ini") == 0) names.push_back(name);
  }
  closedir(dir);
  // readdir order is unspecified; sorting makes the order of the reports stable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    problem = OwnershipProblem(folder + "/" + name);
    if (!problem.empty()) Problems.push_back({"Program", "WritersDir", problem});
  }
}

// Only active mail is checked; an entry in any of Recipients, CC or BCC counts as a recipient.
void CheckMail(const TSettings& Settings, std::vector<TSettingsProblem>& Problems) {
  const TEMail& mail = Settings.EMail();
  if (!mail.Active()) return;
  if (mail.Recipients().empty() && mail.CC().empty() && mail.BCC().empty())
    Problems.push_back({"EMail", "RecipientsCount", "mail is active but has no recipient"});
  if (mail.SMTPServer().empty()) Problems.push_back({"EMail", "SMTPServer", "mail is active but names no server"});
  if (mail.SMTPPort() <= 0 || mail.SMTPPort() > 65535)
    Problems.push_back({"EMail", "SMTPPort", std::to_string(mail.SMTPPort()) + " is no TCP port"});
  // The mail would fail at its TLS handshake, and the run end with status 3.
  if (!mail.SMTPCAFile().empty() && access(mail.SMTPCAFile().c_str(), R_OK) != 0)
    Problems.push_back({"EMail", "SMTPCAFile", mail.SMTPCAFile() + " cannot be read (" + std::strerror(errno) +
                                                   "): the report mail fails"});
}
}  // namespace

// True only for dotted IPv4 text that inet_pton accepts; host names and IPv6 addresses fail.
bool ParsesAsIPv4(const std::string& Text) {
  in_addr address {};
  return inet_pton(AF_INET, Text.c_str(), &address) == 1;
}

// A host name as a resolver takes it: labels of letters, digits and hyphens, separated by dots.
bool IsHostName(const std::string& Text) {
  // Empty text or text longer than 253 characters fails; each label may have 1 to 63 characters.
  if (Text.empty() || Text.size() > 253) return false;
  size_t label = 0;
  for (char c : Text) {
    if (c == '.') {
      // An empty label, from a leading dot or from "a..b", fails.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (++label > 63) return false;
  }
  return label > 0 && !std::all_of(Text.begin(), Text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

bool ParsesAsMac(const std::string& Text) {
  // Six two-digit hex groups: the separator at index 2 must recur at 5, 8, 11 and 14, so mixed
  // separators such as "aa:bb-cc:dd:ee:ff" fail.
  if (Text.size() != 17) return false;
  const char separator = Text[2];
  if (separator != ':' && separator != '-') return false;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (i % 3 == 2) {
      if (Text[i] != separator) return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(Text[i]))) {
      return false;
    }
  }
  return true;
}

// Brackets, a space and ": " are added only where the parts before them are non-empty; a problem
// of the file itself is just its Text.
std::string FormatProblem(const TSettingsProblem& Problem) {
  std::string text;
  if (!Problem.Section.empty()) text += "[" + Problem.Section + "]";
  if (!Problem.Key.empty()) text += (text.empty() ? "" : " ") + Problem.Key;
  return text + (text.empty() ? "" : ": ") + Problem.Text;
}

// lstat is used so a symbolic link is refused itself rather than followed; the owner must be root
// or the effective user, and neither group nor others may write.
std::string OwnershipProblem(const std::string& Path) {
  struct stat st {};
  if (lstat(Path.c_str(), &st) != 0) return Path + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return Path + " is a symbolic link";
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return Path + " belongs to user " + std::to_string(st.st_uid) + ", not to root";
  // The permission bits are printed as four octal digits, for example 0664 for a group-writable
  // file.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Path + " can be changed by others (mode " + [&] {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return std::string(mode);
    }() + ")";
  return std::string();
}

// The tests run in order and the first failure is returned.
std::string TargetFolderProblem(const std::string& Folder, bool AllowLocalTarget) {
  if (Folder.empty()) return "no target folder";
  if (Folder[0] != '/') return "\"" + Folder + "\" is not an absolute path";
  struct stat st {};
  if (stat(Folder.c_str(), &st) != 0) return Folder + " is missing (" + std::strerror(errno) + ")";
  if (!S_ISDIR(st.st_mode)) return Folder + " is not a folder";
  struct stat root {};
  // The same device as "/" means the folder lies on the root filesystem; the test is skipped if
  // "/" cannot be statted.
  if (!AllowLocalTarget && stat("/", &root) == 0 && root.st_dev == st.st_dev)
    return Folder + " lies on the filesystem that holds \"/\" (a share that is not mounted?); "
           "AllowLocalTarget=1 in [Program] allows local targets";
  return std::string();
}

// byVolume is a std::map, so plans come out sorted by mount point, each holding its entries in job
// order.
std::vector<TSourceVolumePlan> PlanSnapshots(const TCopyFile& Job, const TProgramm& Program) {
  std::map<std::string, std::vector<std::string>> byVolume;
  for (const std::string& entry : Job.Filenames()) {
    if (entry.empty() || entry[0] != '/') continue;
    const std::string mount = MountPointOfPath(entry);
    if (!mount.empty()) byVolume[mount].push_back(entry);
  }
  std::vector<TSourceVolumePlan> plans;
  const std::string setting = Utf8ToLower(Program.SnapshotProvider());
  for (const auto& [mount, entries] : byVolume) {
    TSourceVolumePlan plan;
    plan.MountPoint = mount;
    plan.Entries = entries;
    TSnapshotRequest request;
    request.MountPoint = mount;
    request.HasScope = true;
    request.ScopeEntries = entries;
    std::string btrfsWhy, reflinkWhy, libvirtWhy;
    // Providers are tried in the fixed order btrfs, reflink, libvirt: with "auto" the first that
    // can serve wins; with a named provider only that one is tried.
    if (setting == "none") {
      plan.Provider = "none (live files)";
    } else if ((setting == "auto" || setting == "btrfs") && CanUseBtrfs(request, btrfsWhy)) {
      plan.Provider = "btrfs";
    } else if ((setting == "auto" || setting == "reflink") && CanUseReflink(request, reflinkWhy)) {
      plan.Provider = "reflink";
    } else if ((setting == "auto" || setting == "libvirt") && CanUseLibvirt(request, Program.LibvirtURI(), libvirtWhy)) {
      plan.Provider = "libvirt";
    } else {
      // For a named provider only its reason is kept; otherwise the three reasons are joined into
      // one text.
      plan.Reason = setting == "btrfs"     ? btrfsWhy
                    : setting == "reflink" ? reflinkWhy
                    : setting == "libvirt" ? libvirtWhy
                                           : btrfsWhy + "; " + reflinkWhy + "; libvirt: " + libvirtWhy;
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Failing to stat or read the file ends the check at once with that single problem; otherwise the
// ownership and password checks run, then the load and all other checks.
std::vector<TSettingsProblem> CheckSettingsFile(const std::string& Path, TSettings& Settings,
                                                std::vector<TJobPlan>* Plans) {
  std::vector<TSettingsProblem> problems;
  struct stat st {};
  if (stat(Path.c_str(), &st) != 0) {
    problems.push_back({"", "", Path + ": " + std::strerror(errno)});
    return problems;
  }
  TIniFile stored(Path);
  if (stored.ReadFailed()) {
    problems.push_back({"", "", Path + " cannot be read"});
    return problems;
  }
  std::string owner = OwnershipProblem(Path);
  if (!owner.empty()) problems.push_back({"", "", owner});
  const std::string folderOwner = OwnershipProblem(FolderPart(Path));
  // A folder ownership problem is reported only when the folder lacks the sticky bit.
  if (!folderOwner.empty() && lstat(FolderPart(Path).c_str(), &st) == 0 && !(st.st_mode & S_ISVTX))
    problems.push_back({"", "", "the folder of the settings file: " + folderOwner});
  // A file that others can read and that holds a non-empty SMTP password is reported.
  if (stored.ReadString("EMail", "SMTPPass", "") != "" && lstat(Path.c_str(), &st) == 0 && (st.st_mode & S_IROTH))
    problems.push_back({"EMail", "SMTPPass", Path + " can be read by every user and holds the SMTP password"});

  std::vector<std::string> messages;
  // Loader messages are collected rather than shown and are added as problems of the file once
  // loading ends.
  Settings.SetOnShowMessage([&](const std::string& Text) { messages.push_back(Text); });
  Settings.SetReadOnly(true);
  bool whole = true;
  TKeySet malformed;
  try {
    Settings.LoadFromFile(Path);
  } catch (const EConvertError&) {
    // A GUID that is no GUID: reported where it stands; the rest is read from a copy without it.
    TIniFile copy("");
    malformed = WithoutMalformedGuids(stored, copy);
    // Messages from the failed first load are dropped, so only the retry's messages appear.
    messages.clear();
    try {
      Settings.LoadFromIni(copy);
    } catch (const std::exception& e) {
      // whole false makes CompareWithLoaded skip comparing values, since the settings hold only
      // part of the file.
      whole = false;
      problems.push_back({"", "", std::string("loading stopped: ") + e.what()});
    }
  } catch (const std::exception& e) {
    whole = false;
    problems.push_back({"", "", std::string("loading stopped: ") + e.what()});
  }
  for (const std::string& m : messages) problems.push_back({"", "", m});
  // The raw-file checks run first and the checks on the loaded settings after them, so problems
  // appear in that order.
  CheckDuplicates(stored, problems);
  CompareWithLoaded(stored, Settings, whole, problems);
  CheckRanges(stored, problems);
  CheckKeepValues(stored, problems);
  CheckComputers(Settings, problems, malformed);
  CheckJobs(Settings, stored, problems, Plans, malformed);
  CheckWriters(Settings, problems);
  CheckMail(Settings, problems);
  return problems;
}
