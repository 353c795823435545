#pragma once
// The checksum file of a target folder, "pallaston.sha256": one line per kept copy. A copy's checksum is the
// SHA-256 over its block digests (file_checksum.h), listed as a comment to sha256sum, "# blocks:SIZE:HEX  NAME",
// which standard tools check on any machine (the file's head says how); a copy recorded before has its plain
// SHA-256 in the format of sha256sum, which `sha256sum -c pallaston.sha256` in the folder checks.
// Above each such line comments (sha256sum skips lines that begin with "#") record what this program
// knows of the copy: when it was completed, and its size and modification time as the share showed them.
// Those, with the copy's name, are how the manifest knows its copies again, on every share: a network or
// FUSE share (sshfs) may show a file under a new inode number after a rename or whenever its cache forgot
// it, and keeps modification times in whole seconds only. A generation's name carries its completion time,
// so a copy renamed from NAME to NAME.STAMP is known by the record that was completed at STAMP. The inode
// is still written, for earlier versions of this program, which know copies by it alone; their records
// (without size and time) are known again by inode or name and given size and time on the next write.
// Further lines below a record: "# mode 0640", the mode the source had (for a restore), and "# made-by
// HOST NAME", the host whose run made the copy; files written before those lines existed lack them.
//
// A new copy is announced as pending (its checksum, size and time) before it takes its final name, so
// that the next run, finding NAME as the pending copy describes it, knows the rename happened and lists it;
// finding the old copy there, drops the announcement. The file never lists a copy that is not complete.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct TManifestEntry {
  std::string Name;   // file name in the folder
  std::string Hash;   // a checksum of either kind (file_checksum.h); empty when this program made the copy but never knew its checksum
  std::string Stamp;  // completion time, YYYY-MM-DD_HHMMSS local time; empty when not known
  ino_t Inode = 0;    // as the share showed it when recorded: no identity, only for earlier versions
  int64_t Size = -1;  // of the copy when recorded; -1 in a record of an earlier version
  int64_t Modified = 0;  // modification time of the copy in seconds, as the share showed it
  // A checksum line that another program wrote (no record of ours above it): nobody here vouches for it.
  bool Foreign = false;
  // Found by Reconcile under its recorded name, but its size or modification time is no longer the
  // recorded one: written to or replaced since. Its checksum stays its claim (verify finds the change);
  // as NAME it is kept without it when replaced. Not written to the file.
  bool Changed = false;
  // Still this program's copy, but for the moment not listed for sha256sum: it is being replaced or
  // pruned, and a run killed in the middle may have changed or removed it. The next look at the folder
  // (Reconcile) lists it again if it is still there.
  bool Held = false;
  // The permission bits the source had when the copy was made, for a restore (the share's own mode says
  // nothing: a CIFS mount shows what its options say); 0 when not recorded.
  mode_t Mode = 0;
  // The host whose run made the copy (a line "# made-by HOST NAME"); empty for a record written before
  // hosts were recorded. A host prunes only copies it made itself (or such old ones).
  std::string Host = "";
};

class TChecksumManifest {
 public:
  static constexpr const char* FileName = "pallaston.sha256";

  // Reads the folder's manifest; a missing one is an empty manifest. Problems lists lines that could not be
  // understood and listings that contradict each other (the file is then damaged); false only when it
  // exists and could not be read: no regular file, larger than any manifest of ours, or a read error.
  // Only records of names that Keep accepts are kept (all when not given), so that memory follows the
  // copies asked about, never the size of what someone wrote into the file.
  bool Load(int Folder, std::string* Error = nullptr, const std::function<bool(const std::string&)>& Keep = {});
  const std::vector<std::string>& Problems() const { return FProblems; }

  // Writes the manifest whole (temporary, flush, rename, flush of the folder); empty or why not.
  std::string Save(int Folder) const;
  // Renames a manifest that Load could not read out of the way (to "pallaston.sha256.unusable-STAMP"), so
  // that a new one can be written and the old one is still there to be looked at. Answers the new name,
  // or empty with Error set.
  static std::string SetAside(int Folder, std::string& Error);

  const TManifestEntry* Find(const std::string& Name) const;
  const std::map<std::string, TManifestEntry>& Entries() const { return FEntries; }
  void Set(const TManifestEntry& Entry) { FEntries[Entry.Name] = Entry; }
  void Remove(const std::string& Name) { FEntries.erase(Name); }
  // A new copy of Entry.Name, described by Entry (the size and time of its temporary).
  void SetPending(const TManifestEntry& Entry) { FPending[Entry.Name] = Entry; }
  const std::map<std::string, TManifestEntry>& Pending() const { return FPending; }
  void RemovePending(const std::string& Name) { FPending.erase(Name); }

  // Brings the listing of Name and its generations in line with the folder: each such file is listed
  // with the record that describes it (its own; for NAME a pending copy that took its name; for a
  // generation NAME.STAMP the record completed at STAMP, which a rename or a checksum file put back by
  // hand left under another name); files no record describes and listed names that are gone are left
  // out. Reads names and inode data only, unless NAME looks like both the copy it was and the pending one
  // (same size and time, other checksums: a run ended between announcing and recording the new copy):
  // then Checksum, when given, reads it to tell (a checksum of the kind of Like), else NAME is listed
  // without a checksum. Answers whether
  // anything changed; Notes (when given) gets a line for each copy listed again and each that is not the
  // copy its record describes.
  bool Reconcile(int Folder, const std::string& Name, std::vector<std::string>* Notes = nullptr,
                 const std::function<std::string(int Folder, const std::string& File, const std::string& Like)>&
                     Checksum = {});

 private:
  std::map<std::string, TManifestEntry> FEntries;
  std::map<std::string, TManifestEntry> FPending;
  std::vector<std::string> FProblems;
};

// The name as sha256sum writes it: a name holding "\" or a line break is escaped and its line begins
// with "\"; answers whether it was escaped.
bool EscapeChecksumName(const std::string& Name, std::string& Escaped);

// Whether Entry describes the file of Stat: its recorded size and modification time (to the second, which
// every share keeps); a record of an earlier version, which has neither, by its inode.
bool DescribesFile(const TManifestEntry& Entry, const struct stat& Stat);
