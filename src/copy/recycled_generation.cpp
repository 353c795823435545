#include "copy/recycled_generation.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "copy/checksum_manifest.h"
#include "copy/copy_temporary.h"
#include "copy/destination_history.h"
#include "copy/generations.h"
#include "copy/host_block_index.h"

namespace {
// As the commit counts them (see CommitCopy): stamps this far ahead of the clock are of copies just made.
constexpr time_t kStampsAhead = 120;

// The records worth reading: Name's and its generations'; whoever writes the share could fill the checksum
// file with any number of others.
std::function<bool(const std::string&)> OfName(const std::string& Name) {
  return [Name](const std::string& File) { return File == Name || !GenerationStampOf(Name, File).empty(); };
}

bool Ours(const TManifestEntry* Entry, const std::string& Host) {
  return !Entry || Entry->Host.empty() || Entry->Host == Host;
}
}  // namespace

std::vector<TRecycleCandidate> GenerationsLetGo(int Folder, const std::string& Name, const TRetentionPolicy& Policy) {
  std::vector<TRecycleCandidate> letGo;
  TChecksumManifest manifest;
  if (!Policy.KeepsHistory() || !manifest.Load(Folder, nullptr, OfName(Name))) return letGo;
  manifest.Reconcile(Folder, Name);
  const std::string host = ChecksumHostName();
  // As the pruning after the commit counts them: the new copy, NAME (when this host made it) and this
  // host's generations.
  std::vector<time_t> times = {HistoryNow()};
  struct stat st {};
  const TManifestEntry* name = manifest.Find(Name);
  if (fstatat(Folder, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && Ours(name, host)) {
    const time_t time = name && !name->Stamp.empty() ? ParseGenerationStamp(name->Stamp) : -1;
    times.push_back(time == -1 ? HistoryNow() : time);
  }
  const size_t first = times.size();
  std::vector<const TManifestEntry*> entries;
  for (const TGenerationFile& file : ListGenerationFiles(Folder, Name)) {
    const TManifestEntry* entry = manifest.Find(file.FileName);
    if (!entry || entry->Held || entry->Hash.empty() || !Ours(entry, host)) continue;
    times.push_back(file.Time);
    entries.push_back(entry);
  }
  // The new copy's stamp comes after those of copies completed moments before it, as the commit gives it.
  for (size_t i = 1; i < times.size(); ++i)
    if (times[i] >= times[0] && times[i] < HistoryNow() + kStampsAhead) times[0] = times[i] + 1;
  const std::vector<bool> kept = RetainedCopies(Policy, times);
  // ListGenerationFiles answers oldest first.
  for (size_t i = first; i < times.size(); ++i)
    if (!kept[i]) letGo.push_back({entries[i - first]->Name, entries[i - first]->Hash});
  return letGo;
}

bool GenerationIndexTrusted(int HostFolder, const std::string& Key, const TRecycleCandidate& Generation,
                            const struct stat& Stat, TBlockIndexReader& Index, std::string& Why) {
  const std::string key = HostGenerationKey(Key, Generation.FileName);
  std::string mark;
  if (HostMark(HostFolder, key, THostMark::hmDamaged, mark)) {
    Why = "it was found damaged" + (mark.empty() ? std::string() : " (" + mark + ")");
    return false;
  }
  std::string why;
  if (!Index.Open(TIndexFile{HostFolder, HostIndexFileName(key)}, why)) {
    Why = why == "it has no block index" ? "this host keeps no block index of it" : why + " (on this host)";
    return false;
  }
  const TCopyIdentity& was = Index.Identity();
  // What every share keeps of a file: its checksum record, its size and its modification time to the second.
  if (Index.WholeHash() != Generation.Hash) Why = "its checksum record differs from its block index on this host";
  else if (was.Size != static_cast<int64_t>(Stat.st_size)) Why = "its size changed since its block index was written";
  else if (was.ModifiedNs / 1000000000 != static_cast<int64_t>(Stat.st_mtim.tv_sec))
    Why = "it was changed since its block index was written";
  else return true;
  return false;
}

std::string RecycleGeneration(int Folder, const std::string& Name, const TRecycleCandidate& Generation, int Fd,
                              const TChecksumLockWait& Wait, std::string& Temporary) {
  TChecksumLock lock;
  if (std::string e = lock.Acquire(Folder, Wait); !e.empty()) return e;
  TChecksumManifest manifest;
  std::string error;
  if (!manifest.Load(Folder, &error, HeldIn(Folder, Name)))
    return "Can't read " + std::string(TChecksumManifest::FileName) + ": " + error;
  manifest.Reconcile(Folder, Name);
  // Another host or job may have pruned or replaced it since it was chosen.
  const TManifestEntry* listed = manifest.Find(Generation.FileName);
  struct stat st {};
  if (!listed || listed->Hash != Generation.Hash || fstat(Fd, &st) != 0 || !DescribesFile(*listed, st))
    return "it is no longer the copy its checksum record describes";
  // No longer listed before it changes: a run killed from here on leaves a checksum file that checks.
  TManifestEntry held = *listed;
  held.Held = true;
  manifest.Set(held);
  auto save = [&] {
    if (std::string e = lock.Check(); !e.empty()) return e;
    return manifest.Save(Folder);
  };
  if (std::string e = save(); !e.empty()) return "Can't write " + std::string(TChecksumManifest::FileName) + ": " + e;
  if (AdoptAsCopyTemporary(Folder, Name, Generation.FileName, Fd, Temporary) != 0) {
    const std::string why = std::string("Can't rename it (") + std::strerror(errno) + ")";
    held.Held = false;
    manifest.Set(held);
    save();
    return why;
  }
  fsync(Folder);
  HistoryStep("recycled");
  manifest.Remove(Generation.FileName);
  // Should this fail, the record stays held, and the next look at the folder drops it: the file is gone.
  save();
  return "";
}

void AdoptGenerationIndexes(int Folder, const std::string& Name, int HostFolder, const std::string& Key, bool Promote) {
  TChecksumManifest manifest;
  if (!manifest.Load(Folder, nullptr, OfName(Name))) return;
  manifest.Reconcile(Folder, Name);
  auto hashOf = [&](const std::string& File) {
    TBlockIndexReader index;
    std::string why;
    return index.Open(TIndexFile{HostFolder, File}, why) ? index.WholeHash() : std::string();
  };
  const TManifestEntry* name = manifest.Find(Name);
  // Before a copy, only where the checksum file knows what NAME is: an index that may be NAME's stays.
  if (Promote && (!name || name->Hash.empty())) return;
  bool moved = false;
  for (const std::string& file : {HostIndexFileName(Key), HostNextIndexFileName(Key)}) {
    const std::string hash = hashOf(file);
    // Before a copy, an index that describes NAME as well (a second name of it that a cut-short run made)
    // stays NAME's: the last copy is built on.
    if (hash.empty() || (Promote && name->Hash == hash)) continue;
    for (const auto& [name, entry] : manifest.Entries()) {
      if (name == Name || entry.Hash != hash || GenerationStampOf(Name, name).empty()) continue;
      const std::string to = HostIndexFileName(HostGenerationKey(Key, name));
      moved |= ::renameat2(HostFolder, file.c_str(), HostFolder, to.c_str(), RENAME_NOREPLACE) == 0;
      break;
    }
  }
  if (Promote && hashOf(HostIndexFileName(Key)) != name->Hash &&
      hashOf(HostNextIndexFileName(Key)) == name->Hash)
    moved |= ::renameat(HostFolder, HostNextIndexFileName(Key).c_str(), HostFolder, HostIndexFileName(Key).c_str()) == 0;
  if (moved) fsync(HostFolder);
}

void ForgetGenerationIndexes(int HostFolder, const std::string& Key, const std::vector<std::string>& Generations) {
  for (const std::string& generation : Generations) {
    const std::string key = HostGenerationKey(Key, generation);
    ::unlinkat(HostFolder, HostIndexFileName(key).c_str(), 0);
    RemoveHostMark(HostFolder, key, THostMark::hmDamaged);
  }
  if (!Generations.empty()) fsync(HostFolder);
}
