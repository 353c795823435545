/*
 * Keeps, for each key, this host's records of the copies it made, as a text file with one line per
 * copy beside the block index. THostCopies loads that file (up to kMaxFile bytes and kMaxCopies
 * records) and keeps its records unique by stamp and sorted oldest first. It saves them whole
 * through ReplaceFileAt. HostCopyOf builds a record from the share folder and the checksum
 * manifest, and HostDamageOf reads a damage back. ListHostCopiesAgain puts copies back into the
 * manifest when a record's size and time still match the file on the share.
 */
#include "copy/host_copy_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "copy/checksum_lock.h"
#include "copy/checksum_manifest.h"
#include "copy/file_checksum.h"
#include "copy/generations.h"
#include "util/positioned_io.h"
#include "util/regular_file_at.h"
#include "util/writer_temporary.h"

namespace {
// Far more copies than any policy keeps of one file; the oldest records beyond go.
constexpr size_t kMaxCopies = 4096;
// A records file larger than this is not read at all, so Load then yields no records.
constexpr off_t kMaxFile = 4 * 1024 * 1024;
// The longest damage reason kept in a line; OneLine cuts anything beyond it.
constexpr size_t kMaxDamage = 400;


// "STAMP SIZE MODIFIED HASH|- MODE DAMAGE|-": the reason of a damage is the rest of the line.
bool ParseLine(const std::string& Line, THostCopy& Copy) {
  // For "STAMP 10 20 - 0644 -", Size is 10, Modified is 20, Hash is empty, Mode is 0644, and the
  // remaining " -" gives no damage.
  std::istringstream in(Line);
  std::string hash, mode, damage;
  long long size = -1, modified = 0;
  if (!(in >> Copy.Stamp >> size >> modified >> hash >> mode) || size < 0) return false;
  if (ParseGenerationStamp(Copy.Stamp) == -1 || (hash != "-" && !IsChecksum(hash))) return false;
  char* end = nullptr;
  // The mode is octal, must be fully consumed and must not exceed 0777. So "0644" passes, while
  // "0855" (stops at '8') and "1777" both fail.
  const unsigned long bits = std::strtoul(mode.c_str(), &end, 8);
  if (!end || *end != '\0' || bits > 0777) return false;
  std::getline(in, damage);
  // A damage field is required: a space followed by at least one character, with "-" meaning none.
  if (damage.size() < 2 || damage[0] != ' ') return false;
  Copy.Size = size;
  Copy.Modified = modified;
  Copy.Hash = hash == "-" ? "" : hash;
  Copy.Mode = static_cast<mode_t>(bits);
  Copy.Damage = damage == " -" ? "" : damage.substr(1);
  return true;
}

// One line, whatever the text holds.
std::string OneLine(const std::string& Text) {
  // Line breaks become spaces so a reason cannot split the line format. An empty reason, or "-",
  // which would read back as no damage, becomes "damaged".
  std::string line = Text.substr(0, kMaxDamage);
  std::replace_if(line.begin(), line.end(), [](char C) { return C == '\n' || C == '\r'; }, ' ');
  return line.empty() || line == "-" ? "damaged" : line;
}

// Within a second: a share may round the times it keeps.
bool SameTime(int64_t A, int64_t B) { return A >= B - 1 && A <= B + 1; }
}  // namespace

std::string HostCopiesFileName(const std::string& Key) { return Key + ".copies"; }

void THostCopies::Load(int Folder, const std::string& Key) {
  FCopies.clear();
  TRegularFileAt file = OpenRegularFileAt(Folder, HostCopiesFileName(Key), O_RDONLY);
  // A missing, unreadable or oversized file leaves no records.
  if (!file.File.Valid() || file.Stat.st_size > kMaxFile) return;
  std::string text(static_cast<size_t>(file.Stat.st_size), '\0');
  const ssize_t got = PreadFull(file.File.Fd(), text.data(), text.size(), 0);
  text.resize(got < 0 ? 0 : static_cast<size_t>(got));
  std::istringstream in(text);
  // Lines that do not parse are skipped. Each valid one goes through Add, so a later line with the
  // same stamp replaces an earlier one.
  for (std::string line; std::getline(in, line) && FCopies.size() < kMaxCopies;) {
    THostCopy copy;
    if (ParseLine(line, copy)) Add(copy);
  }
}

std::string THostCopies::Save(int Folder, const std::string& Key) const {
  std::string text;
  for (const THostCopy& c : FCopies) {
    char mode[16];
    // The mode is written as four octal digits, 0644 giving "0644", which ParseLine's octal parse
    // reads back.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.Mode & 0777));
    text += c.Stamp + " " + std::to_string(c.Size) + " " + std::to_string(c.Modified) + " " +
            (c.Hash.empty() ? "-" : c.Hash) + " " + mode + " " + (c.Damage.empty() ? "-" : OneLine(c.Damage)) + "\n";
  }
  const std::string name = HostCopiesFileName(Key);
  return ReplaceFileAt(Folder, name, name, text, 0600);
}

// Searches linearly, and a record matches only when both stamp and size agree.
const THostCopy* THostCopies::Find(const std::string& Stamp, int64_t Size) const {
  for (const THostCopy& c : FCopies)
    if (c.Stamp == Stamp && c.Size == Size) return &c;
  return nullptr;
}

void THostCopies::Add(const THostCopy& Copy) {
  // Records stay unique by stamp alone: a second record with the same stamp replaces the first,
  // whatever its size.
  auto same = std::find_if(FCopies.begin(), FCopies.end(), [&](const THostCopy& C) { return C.Stamp == Copy.Stamp; });
  if (same != FCopies.end()) *same = Copy;
  else FCopies.push_back(Copy);
  // Stamp strings sort as times, so the vector stays oldest first and the erase below drops the
  // oldest records beyond kMaxCopies.
  std::sort(FCopies.begin(), FCopies.end(), [](const THostCopy& A, const THostCopy& B) { return A.Stamp < B.Stamp; });
  if (FCopies.size() > kMaxCopies) FCopies.erase(FCopies.begin(), FCopies.end() - kMaxCopies);
}

void THostCopies::MarkDamaged(const THostCopy& Copy, const std::string& Why) {
  THostCopy damaged = Copy;
  // When a record already exists, it is used instead of the caller's copy, so its stored hash,
  // time and mode stay and only Damage changes.
  if (const THostCopy* known = Find(Copy.Stamp, Copy.Size)) damaged = *known;
  damaged.Damage = OneLine(Why);
  Add(damaged);
}

bool THostCopies::ClearDamage(const std::string& Stamp, int64_t Size, const std::string& Hash) {
  for (THostCopy& c : FCopies)
    if (c.Stamp == Stamp && c.Size == Size && !c.Damage.empty() && !Hash.empty() && c.Hash == Hash) {
      c.Damage.clear();
      return true;
    }
  return false;
}

void THostCopies::KeepOnly(const std::set<std::string>& Stamps) {
  FCopies.erase(std::remove_if(FCopies.begin(), FCopies.end(), [&](const THostCopy& C) { return !Stamps.count(C.Stamp); }),
                FCopies.end());
}

bool HostCopyOf(int Folder, const std::string& Name, const std::string& File, const TChecksumManifest& Manifest,
                THostCopy& Copy) {
  struct stat st {};
  // Only a regular file, reached without following a link, counts as a copy.
  if (fstatat(Folder, File.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  const TManifestEntry* entry = Manifest.Find(File);
  Copy = THostCopy();
  // NAME takes its stamp from its manifest entry, while a generation takes it from its own name.
  // With no stamp from either, the result is false.
  Copy.Stamp = File == Name ? (entry ? entry->Stamp : "") : GenerationStampOf(Name, File);
  if (Copy.Stamp.empty()) return false;
  Copy.Size = static_cast<int64_t>(st.st_size);
  Copy.Modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  // The hash is taken only from an entry not flagged Changed; otherwise it stays unknown (empty).
  Copy.Hash = entry && !entry->Changed ? entry->Hash : "";
  Copy.Mode = entry ? entry->Mode : 0;
  return true;
}

std::string HostDamageOf(const THostCopies& Copies, const std::string& Stamp, int64_t Size) {
  // An empty stamp yields no damage without searching the records.
  const THostCopy* copy = Stamp.empty() ? nullptr : Copies.Find(Stamp, Size);
  return copy ? copy->Damage : "";
}

void ListHostCopiesAgain(int Folder, const std::string& Name, const THostCopies& Copies, TChecksumManifest& Manifest,
                         std::vector<std::string>& Notes) {
  if (Copies.Copies().empty()) return;
  const std::string host = ChecksumHostName();
  auto listAgain = [&](const std::string& File, const THostCopy& Copy) {
    TManifestEntry entry;
    entry.Name = File;
    entry.Hash = Copy.Hash;
    entry.Stamp = Copy.Stamp;
    entry.Size = Copy.Size;
    entry.Modified = Copy.Modified;
    entry.Mode = Copy.Mode;
    entry.Host = host;
    Manifest.Set(entry);
    Notes.push_back("Listed " + File + " again as this host's copy: its records of the copies it made describe it");
  };
  for (const TGenerationFile& file : ListGenerationFiles(Folder, Name)) {
    // A generation the manifest already lists is left alone. Others are listed again only when a
    // record of the same stamp and size has a modification time within one second of the file's.
    if (Manifest.Find(file.FileName)) continue;
    const THostCopy* copy = Copies.Find(file.Stamp, static_cast<int64_t>(file.Size));
    if (copy && SameTime(copy->Modified, static_cast<int64_t>(file.Modified))) listAgain(file.FileName, *copy);
  }
  // NAME itself, when no record describes it: the newest copy of this host of just its size and time, that
  // no generation has taken.
  struct stat st {};
  // NAME is considered only when the manifest lacks it and it is a regular file.
  if (Manifest.Find(Name) || fstatat(Folder, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return;
  // Goes through the records newest first. It takes the first one with the same size and time
  // (within a second) whose NAME.STAMP file does not exist, because an existing generation already
  // holds that copy.
  for (auto it = Copies.Copies().rbegin(); it != Copies.Copies().rend(); ++it) {
    if (it->Size != static_cast<int64_t>(st.st_size) || !SameTime(it->Modified, static_cast<int64_t>(st.st_mtim.tv_sec)))
      continue;
    struct stat there {};
    if (fstatat(Folder, (Name + "." + it->Stamp).c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) continue;
    listAgain(Name, *it);
    return;
  }
}
