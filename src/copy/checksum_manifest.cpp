#include "copy/checksum_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "copy/generations.h"
#include "util/file_descriptor.h"
#include "util/regular_file_at.h"
#include "util/writer_temporary.h"

namespace {
// A manifest of a folder of a million copies is still far below this; a larger file is no manifest of ours.
constexpr off_t kMaxManifestSize = 64LL * 1024 * 1024;
// Longer than any line of ours (a name has at most 255 bytes, twice that escaped).
constexpr size_t kMaxLine = 4096;
// Problems beyond these are counted, not kept.
constexpr size_t kMaxProblems = 20;

bool IsHash(const std::string& Text) {
  if (Text.size() != 64) return false;
  for (char c : Text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool Unescape(const std::string& Text, std::string& Name) {
  Name.clear();
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] != '\\') {
      Name += Text[i];
      continue;
    }
    if (++i >= Text.size()) return false;
    if (Text[i] == '\\') Name += '\\';
    else if (Text[i] == 'n') Name += '\n';
    else if (Text[i] == 'r') Name += '\r';
    else return false;
  }
  return true;
}

// "# copy STAMP|- INODE HASH|- NAME", "# pending ..." and "# held ..." (NAME escaped the sha256sum way).
bool ParseOurLine(const std::string& Line, std::string& Kind, TManifestEntry& Entry) {
  std::istringstream in(Line.substr(2));
  std::string stamp, inode, hash;
  if (!(in >> Kind >> stamp >> inode >> hash)) return false;
  if (Kind != "copy" && Kind != "pending" && Kind != "held") return false;
  Entry.Held = Kind == "held";
  std::string rest;
  std::getline(in, rest);
  if (rest.size() < 2 || rest[0] != ' ') return false;
  if (!Unescape(rest.substr(1), Entry.Name) || Entry.Name.empty()) return false;
  Entry.Stamp = stamp == "-" ? "" : stamp;
  Entry.Hash = hash == "-" ? "" : hash;
  if (!Entry.Stamp.empty() && ParseGenerationStamp(Entry.Stamp) == -1) return false;
  if (!Entry.Hash.empty() && !IsHash(Entry.Hash)) return false;
  char* end = nullptr;
  Entry.Inode = static_cast<ino_t>(std::strtoull(inode.c_str(), &end, 10));
  return end && *end == '\0' && Entry.Inode != 0;
}

std::string OurLine(const char* Kind, const TManifestEntry& Entry) {
  std::string escaped;
  EscapeChecksumName(Entry.Name, escaped);
  return std::string("# ") + Kind + " " + (Entry.Stamp.empty() ? "-" : Entry.Stamp) + " " +
         std::to_string(Entry.Inode) + " " + (Entry.Hash.empty() ? "-" : Entry.Hash) + " " + escaped + "\n";
}
// "# mode 0640" below a record: its source's permission bits (nothing when not known).
std::string ModeLine(const TManifestEntry& Entry) {
  if (Entry.Mode == 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, "# mode %04o\n", static_cast<unsigned>(Entry.Mode & 0777));
  return text;
}

// Who made the copy; a host name holds no blank (see ChecksumHostName).
std::string MadeByLine(const char* Kind, const TManifestEntry& Entry) {
  if (Entry.Host.empty() || Entry.Host.find_first_of(" \n\r") != std::string::npos) return "";
  std::string escaped;
  EscapeChecksumName(Entry.Name, escaped);
  return std::string("# ") + Kind + " " + Entry.Host + " " + escaped + "\n";
}
}  // namespace

bool EscapeChecksumName(const std::string& Name, std::string& Escaped) {
  Escaped.clear();
  bool escaped = false;
  for (char c : Name) {
    if (c == '\\') Escaped += "\\\\";
    else if (c == '\n') Escaped += "\\n";
    else if (c == '\r') Escaped += "\\r";
    else {
      Escaped += c;
      continue;
    }
    escaped = true;
  }
  return escaped;
}

bool TChecksumManifest::Load(int Folder, std::string* Error, const std::function<bool(const std::string&)>& Keep) {
  FEntries.clear();
  FPending.clear();
  FProblems.clear();
  // Judged before it is opened: a device or a pipe under this name is never opened.
  TRegularFileAt file = OpenRegularFileAt(Folder, FileName, O_RDONLY);
  if (!file.File.Valid()) {
    if (file.Errno == ENOENT) return true;
    if (Error) *Error = std::string(FileName) + ": " + file.Why;
    return false;
  }
  if (file.Stat.st_size > kMaxManifestSize) {
    if (Error)
      *Error = std::string(FileName) + " is larger than any checksum file of this program (" +
               std::to_string(file.Stat.st_size) + " bytes)";
    return false;
  }
  int suppressed = 0;
  auto problem = [&](const std::string& Text) {
    if (FProblems.size() < kMaxProblems) FProblems.push_back(Text);
    else ++suppressed;
  };
  auto kept = [&](const std::string& Name) { return !Keep || Keep(Name); };
  // The checksum lines as sha256sum reads them, to hold them against our comments.
  std::map<std::string, std::string> listed;
  // "# made-by HOST NAME" and "# pending-by HOST NAME": who made a listed or a pending copy.
  std::map<std::string, std::string> madeBy, pendingBy;
  TManifestEntry* last = nullptr;  // the record a "# mode" line below it belongs to
  int number = 0;
  auto take = [&](const std::string& Line) {
    ++number;
    TManifestEntry* record = nullptr;
    if (Line.empty()) {
    } else if (Line[0] == '#') {
      std::string kind;
      TManifestEntry entry;
      if (Line.rfind("# copy ", 0) == 0 || Line.rfind("# pending ", 0) == 0 || Line.rfind("# held ", 0) == 0) {
        if (!ParseOurLine(Line, kind, entry)) problem("line " + std::to_string(number) + " is damaged");
        else if (kept(entry.Name)) record = &((kind == "pending" ? FPending : FEntries)[entry.Name] = entry);
      } else if (Line.rfind("# made-by ", 0) == 0 || Line.rfind("# pending-by ", 0) == 0) {
        const bool pending = Line[2] == 'p';
        const std::string rest = Line.substr(pending ? 13 : 10);
        const size_t space = rest.find(' ');
        std::string name;
        // A host as ChecksumHostName gives it: letters, digits, ".", "-" and "_" only.
        if (space == std::string::npos || space == 0 ||
            rest.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") < space ||
            !Unescape(rest.substr(space + 1), name) || name.empty())
          problem("line " + std::to_string(number) + " is damaged");
        else if (kept(name))
          (pending ? pendingBy : madeBy)[name] = rest.substr(0, space);
      } else if (Line.rfind("# mode ", 0) == 0 && last) {
        char* end = nullptr;
        const unsigned long mode = std::strtoul(Line.c_str() + 7, &end, 8);
        if (end && *end == '\0' && Line.size() > 7 && mode <= 0777) last->Mode = static_cast<mode_t>(mode);
        else problem("line " + std::to_string(number) + " is damaged");
      }
    } else {
      const bool escaped = Line[0] == '\\';
      const std::string body = escaped ? Line.substr(1) : Line;
      std::string name;
      if (body.size() < 67 || !IsHash(body.substr(0, 64)) || body[64] != ' ' || (body[65] != ' ' && body[65] != '*') ||
          !(escaped ? Unescape(body.substr(66), name) : (name = body.substr(66), true)))
        problem("line " + std::to_string(number) + " is damaged");
      else if (kept(name))
        listed[name] = body.substr(0, 64);
    }
    last = record;
  };
  // Read in pieces, a line at a time: a line longer than any of ours is damaged and not held.
  std::string line;
  bool tooLong = false;
  char buffer[65536];
  off_t total = 0;
  for (;;) {
    const ssize_t n = read(file.File.Fd(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // A file that someone keeps writing to while it is read ends the reading at the same limit.
    if (n < 0 || (total += n) > kMaxManifestSize) {
      if (Error)
        *Error = std::string(FileName) + ": " +
                 (n < 0 ? std::strerror(errno) : "it grows beyond any checksum file of this program while it is read");
      FEntries.clear();
      FPending.clear();
      return false;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        if (tooLong) {
          ++number;
          problem("line " + std::to_string(number) + " is damaged");
          last = nullptr;
        } else {
          take(line);
        }
        line.clear();
        tooLong = false;
      } else if (!tooLong) {
        line += buffer[i];
        if (line.size() > kMaxLine) {
          tooLong = true;
          line.clear();
        }
      }
    }
  }
  if (tooLong) problem("line " + std::to_string(number + 1) + " is damaged");
  else if (!line.empty()) take(line);
  for (const auto& [name, host] : madeBy)
    if (auto it = FEntries.find(name); it != FEntries.end()) it->second.Host = host;
  for (const auto& [name, host] : pendingBy)
    if (auto it = FPending.find(name); it != FPending.end()) it->second.Host = host;
  for (const auto& [name, hash] : listed) {
    auto ours = FEntries.find(name);
    if (ours == FEntries.end()) {
      problem(name + " is listed without a record of this program");
      FEntries[name] = {name, hash, "", 0};
    } else if (ours->second.Hash != hash) {
      problem(name + " is listed with another checksum than this program recorded");
    }
  }
  for (const auto& [name, entry] : FEntries)
    if (!entry.Hash.empty() && !entry.Held && !listed.count(name)) problem(name + " has a record but no checksum line");
  if (suppressed > 0) FProblems.push_back("and " + std::to_string(suppressed) + " more problems");
  return true;
}

std::string TChecksumManifest::Save(int Folder) const {
  std::string text =
      "# Checksums of the copies in this folder, made by pallaston. Check them here with: sha256sum -c " +
      std::string(FileName) + "\n";
  for (const auto& [name, entry] : FEntries) {
    if (entry.Inode == 0) continue;  // a line nobody here can vouch for
    text += OurLine(entry.Held ? "held" : "copy", entry);
    text += ModeLine(entry);  // right below its record, which it belongs to
    text += MadeByLine("made-by", entry);
    if (entry.Hash.empty() || entry.Held) continue;
    std::string escaped;
    const bool prefix = EscapeChecksumName(entry.Name, escaped);
    text += (prefix ? "\\" : "") + entry.Hash + "  " + escaped + "\n";
  }
  for (const auto& [name, entry] : FPending)
    text += OurLine("pending", entry) + ModeLine(entry) + MadeByLine("pending-by", entry);
  return ReplaceFileAt(Folder, FileName, std::string(".") + FileName, text, 0644);
}

std::string TChecksumManifest::SetAside(int Folder, std::string& Error) {
  for (int tries = 0; tries < 120; ++tries) {
    const std::string aside = std::string(FileName) + ".unusable-" + GenerationStamp(HistoryNow() + tries);
    if (renameat2(Folder, FileName, Folder, aside.c_str(), RENAME_NOREPLACE) == 0) {
      fsync(Folder);
      return aside;
    }
    if (errno == EEXIST) continue;
    if (errno == EINVAL) {
      // A filesystem that knows no RENAME_NOREPLACE: a name nothing has now.
      struct stat there {};
      if (fstatat(Folder, aside.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (renameat(Folder, FileName, Folder, aside.c_str()) == 0) {
        fsync(Folder);
        return aside;
      }
    }
    Error = std::strerror(errno);
    return "";
  }
  Error = "every name for setting it aside is taken";
  return "";
}

const TManifestEntry* TChecksumManifest::Find(const std::string& Name) const {
  auto it = FEntries.find(Name);
  return it == FEntries.end() ? nullptr : &it->second;
}

bool TChecksumManifest::Reconcile(int Folder, const std::string& Name) {
  // What the manifest knows, by inode: a pending new copy first, it is the newest.
  std::map<ino_t, TManifestEntry> known;
  auto family = [&](const std::string& Entry) { return Entry == Name || !GenerationStampOf(Name, Entry).empty(); };
  bool changed = false;
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    if (!family(it->first)) {
      ++it;
      continue;
    }
    if (it->second.Inode != 0) known.emplace(it->second.Inode, it->second);
    it = FEntries.erase(it);
    changed = true;
  }
  if (auto pending = FPending.find(Name); pending != FPending.end()) {
    known[pending->second.Inode] = pending->second;
    FPending.erase(pending);
    changed = true;
  }
  std::vector<std::pair<std::string, ino_t>> files;
  struct stat st {};
  if (fstatat(Folder, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    files.emplace_back(Name, st.st_ino);
  for (const TGenerationFile& file : ListGenerationFiles(Folder, Name)) files.emplace_back(file.FileName, file.Inode);
  for (const auto& [file, inode] : files) {
    auto it = known.find(inode);
    if (it == known.end()) continue;
    TManifestEntry entry = it->second;
    entry.Name = file;
    entry.Held = false;  // found complete under this name
    // A renamed copy carries its completion time in its name.
    if (file != Name) entry.Stamp = GenerationStampOf(Name, file);
    FEntries[file] = entry;
  }
  return changed;
}
