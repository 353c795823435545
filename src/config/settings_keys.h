#pragma once
// The keys an administrator sets from the command line (`config get|set`), with the kind of value each
// takes, its default and its range: the same limits `config check` applies to a file written by hand.
// Keys of a computer or a job carry its number (IP0, KeepDaily1); lists and counts are not here, since
// they are changed through the commands that keep them whole (job set --source, computer add).

#include <cstdint>
#include <string>
#include <vector>

enum class TKeyKind {
  Integer,   // a whole number in [Min, Max]
  Switch,    // 0 or 1 (yes/no/true/false/on/off are taken and written as 1 or 0)
  Text,      // any one line
  Path,      // an absolute path; empty only where the default is empty
  Choice,    // one of Choices (letter case ignored, written in lower case)
  Address,   // an IPv4 address or a host name
  IPv4,      // an IPv4 address
  Mac,       // aa:bb:cc:dd:ee:ff or with "-"
  Computer,  // a computer of [Destinations], by name or GUID; stored as its GUID
  Password,  // the SMTP password: read from standard input, stored enciphered, never shown
  Keep,      // a job's retention value: a whole number of 0 or more, empty for the [Program] value
  ListEntry, // an entry of a numbered mail list (Recipient0, CC1, ...); the next number appends one
};

struct TSettingsKey {
  const char* Section;
  const char* Name;       // without the number of a computer, job or list entry
  TKeyKind Kind;
  const char* Default;    // as the man page gives it
  int64_t Min = 0;
  int64_t Max = 0;
  const char* Choices = "";  // for TKeyKind::Choice: the values separated by "|"
  bool Numbered = false;     // the key ends in the number of a computer, job or list entry

  // "Program.CopyBufferSize", "Copyfile.KeepDailyN".
  std::string Display() const;
};

// Every key that `config get|set` knows, in the order of the man page.
const std::vector<TSettingsKey>& SettingsKeys();

// A key of the command line, "Section.Key" (letter case ignored), resolved against the table.
struct TResolvedKey {
  const TSettingsKey* Key = nullptr;
  std::string Section;  // as the table writes it
  std::string Name;     // as the file holds it: "KeepDaily1"
  int32_t Number = -1;  // of a numbered key
};
// False, with Error set, for a key that is not in the table or lacks (or has a stray) number.
bool ResolveSettingsKey(const std::string& Text, TResolvedKey& Resolved, std::string& Error);
