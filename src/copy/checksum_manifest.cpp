#include "copy/checksum_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "copy/file_checksum.h"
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
  if (!Entry.Hash.empty() && !IsChecksum(Entry.Hash)) return false;
  char* end = nullptr;
  Entry.Inode = static_cast<ino_t>(std::strtoull(inode.c_str(), &end, 10));
  return end && *end == '\0';
}

// "# blocks:SIZE:HEX  NAME": the line of a checksum of the block kind, a comment to sha256sum (NAME escaped the
// sha256sum way, but without the leading "\\": the kind says where the name begins).
constexpr const char* kBlocksLine = "# blocks:";
constexpr const char* kHeader =
    "# Checksums of the copies in this folder, made by pallaston.\n"
    "# Lines \"HEX  NAME\": the SHA-256 of the copy; check them here with: sha256sum -c pallaston.sha256\n"
    "# Lines \"# blocks:SIZE:HEX  NAME\": the SHA-256 over the SHA-256 of each block of SIZE bytes; check one with:\n"
    "#   split -b SIZE --filter='sha256sum | head -c 64 | tr a-f A-F | basenc --base16 -d' NAME | sha256sum\n"
    "# or all with: pallaston-cli verify --folder .\n";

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
  // The record that the "# identity" and "# mode" lines right below it belong to; skipped: the record
  // above was left out (not kept), and so are they.
  TManifestEntry* last = nullptr;
  bool skipped = false;
  int number = 0;
  auto take = [&](const std::string& Line) {
    ++number;
    TManifestEntry* record = nullptr;
    bool skip = false;
    if (Line.empty()) {
    } else if (Line.rfind(kBlocksLine, 0) == 0) {
      // A checksum of the block kind, listed where sha256sum does not read it.
      const std::string body = Line.substr(2);
      std::string name;
      const size_t gap = body.find("  ");
      if (gap == std::string::npos || !IsChecksum(body.substr(0, gap)) || ChecksumBlockSize(body.substr(0, gap)) == 0 ||
          !Unescape(body.substr(gap + 2), name) || name.empty())
        problem("line " + std::to_string(number) + " is damaged");
      else if (kept(name))
        listed[name] = body.substr(0, gap);
    } else if (Line[0] == '#') {
      std::string kind;
      TManifestEntry entry;
      if (Line.rfind("# copy ", 0) == 0 || Line.rfind("# pending ", 0) == 0 || Line.rfind("# held ", 0) == 0) {
        if (!ParseOurLine(Line, kind, entry)) problem("line " + std::to_string(number) + " is damaged");
        else if (kept(entry.Name)) record = &((kind == "pending" ? FPending : FEntries)[entry.Name] = entry);
        else skip = true;
      } else if (Line.rfind(kIdentity, 0) == 0) {
        if (last ? !ParseIdentity(Line, *last) : !skipped) problem("line " + std::to_string(number) + " is damaged");
        record = last;
        skip = skipped;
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
        record = last;
      }
    } else {
      const bool escaped = Line[0] == '\\';
      const std::string body = escaped ? Line.substr(1) : Line;
      std::string name;
      if (body.size() < 67 || !IsChecksum(body.substr(0, 64)) || body[64] != ' ' || (body[65] != ' ' && body[65] != '*') ||
          !(escaped ? Unescape(body.substr(66), name) : (name = body.substr(66), true)))
        problem("line " + std::to_string(number) + " is damaged");
      else if (kept(name))
        listed[name] = body.substr(0, 64);
    }
    last = record;
    skipped = skip;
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
      TManifestEntry foreign;
      foreign.Name = name;
      foreign.Hash = hash;
      foreign.Foreign = true;
      FEntries[name] = foreign;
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
  std::string text = std::string(kHeader);
  for (const auto& [name, entry] : FEntries) {
    if (entry.Foreign) continue;  // a line nobody here can vouch for
    text += OurLine(entry.Held ? "held" : "copy", entry);
    text += ModeLine(entry);  // right below its record, which it belongs to
    text += MadeByLine("made-by", entry);
    if (entry.Hash.empty() || entry.Held) continue;
    std::string escaped;
    const bool prefix = EscapeChecksumName(entry.Name, escaped);
    // A checksum of the block kind is no line for sha256sum: it would call the copy damaged.
    const bool blocks = ChecksumBlockSize(entry.Hash) != 0;
    text += (blocks ? "# " : "") + std::string(prefix && !blocks ? "\\" : "") + entry.Hash + "  " + escaped + "\n";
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

bool DescribesFile(const TManifestEntry& Entry, const struct stat& Stat) {
  if (Entry.Size < 0) return Entry.Inode != 0 && Entry.Inode == Stat.st_ino;
  // A second either way: a share may round a time it keeps in whole seconds, or in two (FAT).
  const int64_t modified = static_cast<int64_t>(Stat.st_mtim.tv_sec);
  return Entry.Size == static_cast<int64_t>(Stat.st_size) && Entry.Modified >= modified - 1 &&
         Entry.Modified <= modified + 1;
}

bool TChecksumManifest::Reconcile(int Folder, const std::string& Name, std::vector<std::string>* Notes,
                                  const std::function<std::string(int Folder, const std::string& File,
                                                                  const std::string& Like)>& Checksum) {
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
    const std::string hash = Checksum ? Checksum(Folder, Name, own->Hash) : "";
    if (!hash.empty() && hash == own->Hash) {
      take(*own, Name, st, true);
    } else {
      // The two may be of two kinds (a run of an earlier version ended): read again for the other.
      const std::string other = !Checksum || ChecksumBlockSize(own->Hash) == ChecksumBlockSize(pending.Hash)
                                    ? hash
                                    : Checksum(Folder, Name, pending.Hash);
      if (other.empty() || other != pending.Hash) {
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
