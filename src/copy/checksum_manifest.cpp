#include "copy/checksum_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "copy/generations.h"
#include "util/file_descriptor.h"
#include "util/writer_temporary.h"

namespace {
// A manifest of a folder of a million copies is still far below this; a larger file is no manifest of ours.
constexpr off_t kMaxManifestSize = 256LL * 1024 * 1024;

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

bool TChecksumManifest::Load(int Folder, std::string* Error) {
  FEntries.clear();
  FPending.clear();
  FProblems.clear();
  TFileDescriptor fd(openat(Folder, FileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return true;
    if (Error) *Error = std::string(FileName) + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd.Fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxManifestSize) {
    if (Error) *Error = std::string(FileName) + " is not a regular file of a sane size";
    return false;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.Fd(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (Error) *Error = std::string(FileName) + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // The checksum lines as sha256sum reads them, to hold them against our comments.
  std::map<std::string, std::string> listed;
  // "# made-by HOST NAME" and "# pending-by HOST NAME": who made a listed or a pending copy.
  std::map<std::string, std::string> madeBy, pendingBy;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::string kind;
      TManifestEntry entry;
      if (line.rfind("# copy ", 0) == 0 || line.rfind("# pending ", 0) == 0 || line.rfind("# held ", 0) == 0) {
        if (!ParseOurLine(line, kind, entry)) {
          FProblems.push_back("line " + std::to_string(number) + " is damaged");
          continue;
        }
        (kind == "pending" ? FPending : FEntries)[entry.Name] = entry;
      } else if (line.rfind("# made-by ", 0) == 0 || line.rfind("# pending-by ", 0) == 0) {
        const bool pending = line[2] == 'p';
        const std::string rest = line.substr(pending ? 13 : 10);
        const size_t space = rest.find(' ');
        std::string name;
        // A host as ChecksumHostName gives it: letters, digits, ".", "-" and "_" only.
        if (space == std::string::npos || space == 0 ||
            rest.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") < space ||
            !Unescape(rest.substr(space + 1), name) || name.empty()) {
          FProblems.push_back("line " + std::to_string(number) + " is damaged");
          continue;
        }
        (pending ? pendingBy : madeBy)[name] = rest.substr(0, space);
      }
      continue;
    }
    const bool escaped = line[0] == '\\';
    const std::string body = escaped ? line.substr(1) : line;
    std::string name;
    if (body.size() < 67 || !IsHash(body.substr(0, 64)) || body[64] != ' ' ||
        (body[65] != ' ' && body[65] != '*') || !(escaped ? Unescape(body.substr(66), name) : (name = body.substr(66), true))) {
      FProblems.push_back("line " + std::to_string(number) + " is damaged");
      continue;
    }
    listed[name] = body.substr(0, 64);
  }
  for (const auto& [name, host] : madeBy)
    if (auto it = FEntries.find(name); it != FEntries.end()) it->second.Host = host;
  for (const auto& [name, host] : pendingBy)
    if (auto it = FPending.find(name); it != FPending.end()) it->second.Host = host;
  for (const auto& [name, hash] : listed) {
    auto ours = FEntries.find(name);
    if (ours == FEntries.end()) {
      FProblems.push_back(name + " is listed without a record of this program");
      FEntries[name] = {name, hash, "", 0};
    } else if (ours->second.Hash != hash) {
      FProblems.push_back(name + " is listed with another checksum than this program recorded");
    }
  }
  for (const auto& [name, entry] : FEntries)
    if (!entry.Hash.empty() && !entry.Held && !listed.count(name))
      FProblems.push_back(name + " has a record but no checksum line");
  return true;
}

std::string TChecksumManifest::Save(int Folder) const {
  std::string text =
      "# Checksums of the copies in this folder, made by pallaston. Check them here with: sha256sum -c " +
      std::string(FileName) + "\n";
  for (const auto& [name, entry] : FEntries) {
    if (entry.Inode == 0) continue;  // a line nobody here can vouch for
    text += OurLine(entry.Held ? "held" : "copy", entry);
    text += MadeByLine("made-by", entry);
    if (entry.Hash.empty() || entry.Held) continue;
    std::string escaped;
    const bool prefix = EscapeChecksumName(entry.Name, escaped);
    text += (prefix ? "\\" : "") + entry.Hash + "  " + escaped + "\n";
  }
  for (const auto& [name, entry] : FPending) text += OurLine("pending", entry) + MadeByLine("pending-by", entry);
  return ReplaceFileAt(Folder, FileName, std::string(".") + FileName, text, 0644);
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
