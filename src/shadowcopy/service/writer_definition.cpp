/*
 * Turns writer definition files into TWriterDefinition values. LoadWriterDefinitions lists the
 * folder's ini files and refuses the folder, or any single file, that another user could change.
 * It reads each remaining file and hands its text to ParseWriterDefinition. The parser walks the
 * text line by line, filling one [Writer] section and any number of [Component ...] sections, and
 * splits the Freeze and Thaw values with SplitCommandLine. Missing ids are derived by hashing the
 * writer name and the file name, so loading the same files again yields the same GUIDs.
 */
#include "shadowcopy/service/writer_definition.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Matches 1/yes/true/on and 0/no/false/off in any case; for anything else it returns false and
// leaves Result unchanged.
bool ParseBool(const std::string& Value, bool& Result) {
  const char* yes[] = {"1", "yes", "true", "on"};
  const char* no[] = {"0", "no", "false", "off"};
  for (const char* y : yes)
    if (strcasecmp(Value.c_str(), y) == 0) return Result = true, true;
  for (const char* n : no)
    if (strcasecmp(Value.c_str(), n) == 0) return Result = false, true;
  return false;
}

uint64_t Fnv1a(const std::string& Text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : Text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Packs two hashes into a GUID: the top 32 bits of A give Data1, bits 16 to 31 give Data2, the low
// 12 bits give Data3 with its top nibble set to 8, and B's bytes fill Data4 from the highest down.
// For A = 0x0123456789ABCDEF this gives Data1 0x01234567, Data2 0x89AB and Data3 0x8DEF.
TGUID GuidFromHash(uint64_t A, uint64_t B) {
  TGUID g;
  g.Data1 = static_cast<uint32_t>(A >> 32);
  g.Data2 = static_cast<uint16_t>(A >> 16);
  g.Data3 = static_cast<uint16_t>((A & 0x0FFF) | 0x8000);  // marks a derived id
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(B >> (8 * (7 - i)));
  return g;
}

// Definition files run commands as root: only files that no other user can change are read.
bool IsTrustedFile(int Fd, std::string& Why) {
  // fstat works on the descriptor already opened, so the checks apply to the very file that is
  // read afterwards, not to whatever the path names later.
  struct stat st {};
  if (fstat(Fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Why = "is no regular file";
    return false;
  }
  if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    Why = "can be changed by another user (it must belong to this user and not be group- or world-writable)";
    return false;
  }
  return true;
}

}  // namespace

// Keeps one state for the open quote. Inside double quotes a backslash takes the next character
// literally, inside single quotes it stays as it is, and outside quotes it escapes the next
// character. A quote or escape marks a word as started, so "" yields an empty word. Example: a 'b
// c' "d\"e" gives a, b c and d"e.
bool SplitCommandLine(const std::string& Line, std::vector<std::string>& Words) {
  Words.clear();
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < Line.size(); ++i) {
    char c = Line[i];
    if (quote) {
      if (c == quote) quote = 0;
      else if (c == '\\' && quote == '"' && i + 1 < Line.size()) word += Line[++i];
      else word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
    } else if (c == '\\' && i + 1 < Line.size()) {
      word += Line[++i];
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) Words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote) return false;
  if (inWord) Words.push_back(word);
  return true;
}

bool ParseWriterDefinition(const std::string& Text, const std::string& FileName, TWriterDefinition& Definition,
                           std::string& Error) {
  // Builds into a local value, so Definition is left untouched on every failure.
  TWriterDefinition d;
  d.FileName = FileName;
  bool hasWriterId = false, hasInstanceId = false, inWriter = false, hasWriter = false;
  TWriterComponentDefinition* component = nullptr;
  std::istringstream lines(Text);
  std::string raw;
  int number = 0;
  // While lines are read, Error names the file and the line; number is set back to 0 before the
  // final checks, so their errors name the file only.
  auto fail = [&](const std::string& Why) {
    Error = FileName + (number ? ", line " + std::to_string(number) : std::string()) + ": " + Why;
    return false;
  };
  while (std::getline(lines, raw)) {
    ++number;
    std::string line = Trim(raw);
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line = Trim(line.substr(3));
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return fail("unterminated section name");
      std::string section = Trim(line.substr(1, line.size() - 2));
      inWriter = strcasecmp(section.c_str(), "Writer") == 0;
      component = nullptr;
      if (inWriter) {
        hasWriter = true;
      } else if (strncasecmp(section.c_str(), "Component", 9) == 0) {
        d.Components.emplace_back();
        component = &d.Components.back();
        component->Name = Trim(section.substr(9));
      } else {
        return fail("unknown section [" + section + "]");
      }
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("\"key=value\" expected");
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    auto is = [&](const char* Name) { return strcasecmp(key.c_str(), Name) == 0; };
    if (inWriter) {
      if (is("Name")) d.Name = value;
      else if (is("WriterId")) {
        if (!TryStringToGUID(value, d.WriterId)) return fail("WriterId is no GUID ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})");
        hasWriterId = true;
      } else if (is("InstanceId")) {
        if (!TryStringToGUID(value, d.InstanceId)) return fail("InstanceId is no GUID");
        hasInstanceId = true;
      } else if (is("Freeze") || is("Thaw")) {
        std::vector<std::string> words;
        if (!SplitCommandLine(value, words)) return fail("unterminated quote in the command");
        (is("Freeze") ? d.FreezeCommand : d.ThawCommand) = words;
      } else if (is("FreezeTimeout") || is("ThawTimeout")) {
        int seconds = 0;
        try {
          size_t used = 0;
          // The whole value must be consumed, so "60s" is rejected; bad text and out-of-range
          // numbers both end as 0 and so fail the 1 to 86400 check.
          seconds = std::stoi(value, &used);
          if (used != value.size()) seconds = 0;
        } catch (...) {
          seconds = 0;
        }
        if (seconds < 1 || seconds > 86400) return fail(key + " must be a number of seconds from 1 to 86400");
        (is("FreezeTimeout") ? d.FreezeTimeoutSeconds : d.ThawTimeoutSeconds) = seconds;
      } else {
        return fail("unknown key \"" + key + "\" in [Writer]");
      }
    } else if (component) {
      if (is("LogicalPath")) component->LogicalPath = value;
      else if (is("Name")) component->Name = value;
      else if (is("Caption")) component->Caption = value;
      else if (is("Selectable")) {
        if (!ParseBool(value, component->Selectable)) return fail("Selectable must be yes or no");
      } else if (is("File")) {
        TWriterFileSpec f;
        // Splits at the first two bars: "/var/lib/libvirt/images|web01*.qcow2|no" gives that path,
        // filespec web01*.qcow2 and Recursive false. With one bar the flag stays false; with none
        // the filespec becomes "*".
        size_t bar1 = value.find('|');
        size_t bar2 = bar1 == std::string::npos ? std::string::npos : value.find('|', bar1 + 1);
        f.Path = Trim(value.substr(0, bar1));
        if (bar1 != std::string::npos) f.Filespec = Trim(value.substr(bar1 + 1, bar2 == std::string::npos ? std::string::npos : bar2 - bar1 - 1));
        if (bar2 != std::string::npos && !ParseBool(Trim(value.substr(bar2 + 1)), f.Recursive))
          return fail("the recursive flag of File must be yes or no");
        if (f.Path.empty()) return fail("File needs a path");
        if (f.Filespec.empty()) f.Filespec = "*";
        component->Files.push_back(f);
      } else {
        return fail("unknown key \"" + key + "\" in a component");
      }
    } else {
      return fail("a key outside of a section");
    }
  }
  number = 0;
  if (!hasWriter) return fail("no [Writer] section");
  if (d.Name.empty()) return fail("the writer has no Name");
  for (const TWriterComponentDefinition& c : d.Components)
    if (c.Name.empty()) return fail("a component of \"" + d.Name + "\" has no Name");
  // Only one of the two commands is refused; a writer with neither is valid and runs no commands.
  if (d.FreezeCommand.empty() != d.ThawCommand.empty())
    return fail("Freeze and Thaw must be given together (a freeze is never left in place)");
  if (!hasWriterId) d.WriterId = GuidFromHash(Fnv1a("writer:" + d.Name), Fnv1a(d.Name + ":writer"));
  if (!hasInstanceId) {
    // Mixing the writer id text with FileName gives two files with the same writer different
    // instance ids; FileName here is the full path that LoadWriterDefinitions passes.
    std::string key = GUIDToString(d.WriterId) + ":" + FileName;
    d.InstanceId = GuidFromHash(Fnv1a("instance:" + key), Fnv1a(key + ":instance"));
  }
  Definition = std::move(d);
  return true;
}

std::vector<TWriterDefinition> LoadWriterDefinitions(const std::string& Folder, std::vector<std::string>& Errors) {
  std::vector<TWriterDefinition> result;
  DIR* dir = opendir(Folder.c_str());
  if (!dir) return result;  // no folder: no writers
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name[0] != '.' && strcasecmp(name.c_str() + name.size() - 4, ".ini") == 0)
      names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  struct stat folderStat {};
  // If the folder belongs to another user or is group- or world-writable, every file is skipped,
  // with an error only when there was something to skip; if stat fails, the check is passed over.
  if (stat(Folder.c_str(), &folderStat) == 0 && (folderStat.st_uid != geteuid() || (folderStat.st_mode & 022) != 0)) {
    if (!names.empty()) Errors.push_back(Folder + ": the writers folder can be changed by another user; its definitions are ignored");
    return result;
  }
  for (const std::string& name : names) {
    std::string path = Folder + "/" + name;
    // O_NOFOLLOW makes a symbolic link as the last path element fail to open, and it is reported
    // as unreadable.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      Errors.push_back(path + ": cannot be read");
      continue;
    }
    std::string why;
    if (!IsTrustedFile(fd, why)) {
      close(fd);
      Errors.push_back(path + ": ignored, the file " + why);
      continue;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    TWriterDefinition d;
    std::string error;
    if (ParseWriterDefinition(text, path, d, error)) result.push_back(std::move(d));
    else Errors.push_back(error);
  }
  return result;
}
