#include "copy/checksum_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  return end && *end == '\0';
}

// "# identity SIZE MODIFIED" right below the record it belongs to; earlier versions skip it.
constexpr const char* kIdentity = "# identity ";

bool ParseIdentity(const std::string& Line, TManifestEntry& Entry) {
  std::istringstream in(Line.substr(std::strlen(kIdentity)));
  long long size = -1, modified = 0;
  std::string rest;
  if (!(in >> size >> modified) || size < 0 || (in >> rest)) return false;
  Entry.Size = size;
  Entry.Modified = modified;
  return true;
}

std::string OurLine(const char* Kind, const TManifestEntry& Entry) {
  std::string escaped;
  EscapeChecksumName(Entry.Name, escaped);
  std::string line = std::string("# ") + Kind + " " + (Entry.Stamp.empty() ? "-" : Entry.Stamp) + " " +
                     std::to_string(Entry.Inode) + " " + (Entry.Hash.empty() ? "-" : Entry.Hash) + " " + escaped + "\n";
  if (Entry.Size >= 0) line += kIdentity + std::to_string(Entry.Size) + " " + std::to_string(Entry.Modified) + "\n";
  return line;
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
  std::istringstream in(text);
  std::string line;
  int number = 0;
  TManifestEntry* last = nullptr;  // the record an identity line right below belongs to
  while (std::getline(in, line)) {
    ++number;
    TManifestEntry* above = last;
    last = nullptr;
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::string kind;
      TManifestEntry entry;
      if (line.rfind("# copy ", 0) == 0 || line.rfind("# pending ", 0) == 0 || line.rfind("# held ", 0) == 0) {
        if (!ParseOurLine(line, kind, entry)) {
          FProblems.push_back("line " + std::to_string(number) + " is damaged");
          continue;
        }
        last = &((kind == "pending" ? FPending : FEntries)[entry.Name] = entry);
      } else if (line.rfind(kIdentity, 0) == 0) {
        if (!above || !ParseIdentity(line, *above)) FProblems.push_back("line " + std::to_string(number) + " is damaged");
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
  for (const auto& [name, hash] : listed) {
    auto ours = FEntries.find(name);
    if (ours == FEntries.end()) {
      FProblems.push_back(name + " is listed without a record of this program");
      TManifestEntry foreign;
      foreign.Name = name;
      foreign.Hash = hash;
      foreign.Foreign = true;
      FEntries[name] = foreign;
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
    if (entry.Foreign) continue;  // a line nobody here can vouch for
    text += OurLine(entry.Held ? "held" : "copy", entry);
    if (entry.Hash.empty() || entry.Held) continue;
    std::string escaped;
    const bool prefix = EscapeChecksumName(entry.Name, escaped);
    text += (prefix ? "\\" : "") + entry.Hash + "  " + escaped + "\n";
  }
  for (const auto& [name, entry] : FPending) text += OurLine("pending", entry);
  return ReplaceFileAt(Folder, FileName, std::string(".") + FileName, text, 0644);
}

const TManifestEntry* TChecksumManifest::Find(const std::string& Name) const {
  auto it = FEntries.find(Name);
  return it == FEntries.end() ? nullptr : &it->second;
}

bool DescribesFile(const TManifestEntry& Entry, const struct stat& Stat) {
  if (Entry.Size < 0) return Entry.Inode != 0 && Entry.Inode == Stat.st_ino;
  // A second either way: a share may round a time it keeps in whole seconds, or in two (FAT).
  const int64_t modified = static_cast<int64_t>(Stat.st_mtim.tv_sec);
  return Entry.Size == static_cast<int64_t>(Stat.st_size) && Entry.Modified >= modified - 1 &&
         Entry.Modified <= modified + 1;
}

bool TChecksumManifest::Reconcile(int Folder, const std::string& Name, std::vector<std::string>* Notes,
                                  const std::function<std::string(int Folder, const std::string& File)>& Checksum) {
  auto note = [&](const std::string& Text) {
    if (Notes) Notes->push_back(Text);
  };
  auto family = [&](const std::string& Entry) { return Entry == Name || !GenerationStampOf(Name, Entry).empty(); };
  // What the manifest knows of Name and its generations; all of it is listed anew below.
  std::vector<TManifestEntry> known;
  bool changed = false;
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    if (!family(it->first)) {
      ++it;
      continue;
    }
    if (!it->second.Foreign) known.push_back(it->second);
    it = FEntries.erase(it);
    changed = true;
  }
  TManifestEntry pending;
  bool hasPending = false;
  if (auto it = FPending.find(Name); it != FPending.end()) {
    pending = it->second;
    hasPending = true;
    FPending.erase(it);
    changed = true;
  }
  auto take = [&](TManifestEntry Entry, const std::string& File, const struct stat& St, bool Describes) {
    Entry.Name = File;
    // A generation carries its completion time in its name.
    if (File != Name) Entry.Stamp = GenerationStampOf(Name, File);
    Entry.Held = false;  // found complete under this name
    Entry.Changed = !Describes;
    // A record of an earlier version gets what tells the copy on every share.
    if (Describes && Entry.Size < 0) {
      Entry.Size = static_cast<int64_t>(St.st_size);
      Entry.Modified = static_cast<int64_t>(St.st_mtim.tv_sec);
    }
    FEntries[File] = Entry;
  };
  auto recordNamed = [&](const std::string& File) -> const TManifestEntry* {
    for (const TManifestEntry& entry : known)
      if (entry.Name == File) return &entry;
    return nullptr;
  };
  // A record of an earlier version knows its copy by inode, which a share like sshfs does not keep: under
  // its own name it is believed as that version would have believed it on a share that keeps them.
  auto describes = [&](const TManifestEntry& Entry, const std::string& File, const struct stat& St) {
    return DescribesFile(Entry, St) || (Entry.Size < 0 && Entry.Name == File);
  };

  // Records that turned out to describe a generation kept under another name than their own.
  std::vector<const TManifestEntry*> moved;
  for (const TGenerationFile& file : ListGenerationFiles(Folder, Name)) {
    struct stat st {};
    st.st_size = file.Size;
    st.st_mtim.tv_sec = file.Modified;
    st.st_ino = file.Inode;
    if (const TManifestEntry* own = recordNamed(file.FileName)) {
      take(*own, file.FileName, st, describes(*own, file.FileName, st));
      if (FEntries[file.FileName].Changed)
        note(file.FileName + " is not the copy " + FileName + " records (its size or modification time changed)");
      continue;
    }
    // Kept under this name after its record was written (a run ended in between), or a checksum file of
    // an earlier day put back: the record completed at this generation's time that describes it.
    for (const TManifestEntry& entry : known) {
      if (entry.Stamp != file.Stamp || !DescribesFile(entry, st)) continue;
      take(entry, file.FileName, st, true);
      moved.push_back(&entry);
      note("Listed " + file.FileName + " again: " + FileName + " knew it as " + entry.Name);
      break;
    }
  }

  struct stat st {};
  if (fstatat(Folder, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return changed;
  const TManifestEntry* own = recordNamed(Name);
  const bool ownDescribes = own && describes(*own, Name, st);
  // NAME's record describes a generation now, and not NAME (which a second name would share with it).
  if (own && !ownDescribes && std::find(moved.begin(), moved.end(), own) != moved.end()) own = nullptr;
  const bool pendingDescribes = hasPending && describes(pending, Name, st);
  if (pendingDescribes && ownDescribes && own->Hash != pending.Hash) {
    // The old copy looked just like the new one: which of the two is there only its bytes tell. A
    // checksum that may be the other's is never listed.
    const std::string hash = Checksum ? Checksum(Folder, Name) : "";
    if (!hash.empty() && hash == own->Hash) {
      take(*own, Name, st, true);
    } else {
      if (hash.empty() || hash != pending.Hash) {
        pending.Hash.clear();
        note(Name + ": an interrupted run leaves it unclear which copy it is; its checksum is not listed");
      }
      take(pending, Name, st, true);
    }
  } else if (pendingDescribes) {
    // The new copy took its name.
    take(pending, Name, st, true);
  } else if (own) {
    take(*own, Name, st, ownDescribes);
    if (!ownDescribes)
      note(Name + " is not the copy " + FileName + " records (its size or modification time changed): " +
           "written to or replaced at the destination");
  } else if (!known.empty() || hasPending) {
    note(Name + " has no record in " + FileName + " (the file was replaced or put back)");
  }
  return changed;
}
