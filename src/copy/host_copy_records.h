#pragma once
// What this host knows of the copies it made of one file of one job (one key of host_block_index.h): each
// copy's completion stamp, its size and modification time as the share showed them, its checksum and the
// source's mode, and whether it was found damaged. Kept in IndexDir beside the block index as
// "<key>.copies", written by this host alone. The checksum file on the share can be damaged, set aside or
// written by anyone; these records are how this host still knows its own copies there, and which of them
// must not be trusted.

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class TChecksumManifest;

struct THostCopy {
  std::string Stamp;     // completion time, YYYY-MM-DD_HHMMSS (the suffix of its generation's name)
  int64_t Size = -1;
  int64_t Modified = 0;  // seconds
  std::string Hash;      // empty: not known
  mode_t Mode = 0;
  std::string Damage;    // why it is taken for damaged; empty: it is not
};

class THostCopies {
 public:
  // The records of Key in the index folder Folder; none when there are none or they cannot be read.
  void Load(int Folder, const std::string& Key);
  // Writes them whole (temporary, flush, rename); empty or why not.
  std::string Save(int Folder, const std::string& Key) const;

  const std::vector<THostCopy>& Copies() const { return FCopies; }
  // The record of the copy completed at Stamp with Size bytes.
  const THostCopy* Find(const std::string& Stamp, int64_t Size) const;
  // Records a copy (replacing the record of the same stamp).
  void Add(const THostCopy& Copy);
  // Marks Copy as damaged (recording it when it was not).
  void MarkDamaged(const THostCopy& Copy, const std::string& Why);
  // Takes back the damage of the copy completed at Stamp with Size bytes: it was read whole and holds what
  // this host recorded (Hash). False when there was none to take back.
  bool ClearDamage(const std::string& Stamp, int64_t Size, const std::string& Hash);
  // Forgets the copies whose stamps are not in Stamps (those that are no longer there).
  void KeepOnly(const std::set<std::string>& Stamps);

 private:
  std::vector<THostCopy> FCopies;
};

// "<key>.copies"
std::string HostCopiesFileName(const std::string& Key);

// The record of the copy File of Name in the share folder Folder as Manifest (reconciled) describes it, for
// marking it damaged; its size and time as the folder shows it. False when there is no such copy.
bool HostCopyOf(int Folder, const std::string& Name, const std::string& File, const TChecksumManifest& Manifest,
                THostCopy& Copy);

// Why Copies (or the mark on NAME) call File damaged; empty when they do not. Stamp is the copy's completion
// time (for NAME, its record's), Size its size.
std::string HostDamageOf(const THostCopies& Copies, const std::string& Stamp, int64_t Size);

// Lists again in Manifest the copies of Name in Folder that no record describes but that Copies do (this host
// made them: a checksum file set aside or lost forgot them), as this host's, with the checksum and mode it
// recorded; so the policy counts and prunes them again. A line for each goes to Notes.
void ListHostCopiesAgain(int Folder, const std::string& Name, const THostCopies& Copies, TChecksumManifest& Manifest,
                         std::vector<std::string>& Notes);
