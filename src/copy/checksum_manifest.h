#pragma once
// The checksum file of a target folder, "pallaston.sha256": one line per kept copy in the format of
// sha256sum, so that `sha256sum -c pallaston.sha256` in the folder checks every copy on any machine.
// Above each such line a comment (sha256sum skips lines that begin with "#") records what this program
// knows of the copy: when it was completed and its inode (and, on a line "# mode" below it, the mode the
// source had; a file written before that line existed lacks it, and older programs skip it). The inode is how the manifest knows its copies
// again after a crash: a copy renamed (NAME to NAME.STAMP) keeps it, an unfinished new copy has another.
//
// A new copy is announced as pending (its checksum and the inode of its temporary) before it takes its
// final name, so that the next run, finding NAME with that inode, knows the rename happened and lists it;
// finding another, drops the announcement. The file never lists a copy that is not complete.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

struct TManifestEntry {
  std::string Name;   // file name in the folder
  std::string Hash;   // 64 hexadecimal digits; empty when this program made the copy but never knew its checksum
  std::string Stamp;  // completion time, YYYY-MM-DD_HHMMSS local time; empty when not known
  ino_t Inode = 0;    // 0 for a line that another program wrote (no comment of ours above it)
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
  // A new copy of Entry.Name whose temporary has Entry.Inode.
  void SetPending(const TManifestEntry& Entry) { FPending[Entry.Name] = Entry; }
  const std::map<std::string, TManifestEntry>& Pending() const { return FPending; }

  // Brings the listing of Name and its generations in line with the folder: each such file is listed
  // with what the manifest knows of its inode (a pending copy that took its name is taken over, a renamed
  // copy keeps its checksum under the new name); files it knows nothing of and listed names that are
  // gone are left out. Reads names and inode data only. Answers whether anything changed.
  bool Reconcile(int Folder, const std::string& Name);

 private:
  std::map<std::string, TManifestEntry> FEntries;
  std::map<std::string, TManifestEntry> FPending;
  std::vector<std::string> FProblems;
};

// The name as sha256sum writes it: a name holding "\" or a line break is escaped and its line begins
// with "\"; answers whether it was escaped.
bool EscapeChecksumName(const std::string& Name, std::string& Escaped);
