#pragma once
// The block index of a copy at the destination: the SHA-256 of each fixed-size block of the copy, the whole
// file's checksum (the digest over those digests, see file_checksum.h; an index written before holds the
// plain SHA-256 of the copy there), and the identity of the copy it describes (size, modification and change times in
// nanoseconds, inode). With it the next copy of the file writes only the blocks that changed into a clone of
// this one. It lives beside the copy as a hidden file, ".NAME.pallaston.blocks", replaced whole.
//
// An index is believed only when it is intact (its own checksum) and the copy under NAME is still the one it
// describes: anything that changed NAME, a write, a restore by hand or another share at the same path, changes
// its change time or inode, and then the copy is made in full. A missing or damaged index costs one full copy,
// never a wrong one.
//
// Indexes are streamed: writing appends block digests as the copy goes, reading hands them out in order, so
// that memory does not grow with the file (4 KiB of index per GiB of copy).

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>

#include "util/file_descriptor.h"

using TBlockDigest = std::array<unsigned char, 32>;

// The block size every new index is written with.
constexpr uint32_t kIndexBlockSize = 1024 * 1024;

// What tells one copy from another without reading it.
struct TCopyIdentity {
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
  int64_t ChangedNs = 0;
  uint64_t Inode = 0;
  bool operator==(const TCopyIdentity&) const = default;
};
TCopyIdentity CopyIdentityOf(const struct stat& Stat);

// ".NAME.pallaston.blocks" (NAME shortened like the copy's temporaries for long names).
std::string BlockIndexName(const std::string& Name);

// The digest of a block of Size zero bytes.
TBlockDigest ZeroBlockDigest(size_t Size);

// Where an index file lies: an open folder and the file's name in it.
struct TIndexFile {
  int Folder = -1;
  std::string FileName;
};
// What the temporaries of the file Name in a target folder are named after: Name and this host's name. The
// folder may be a share that several hosts write, and a writer's process id tells whether it runs only on
// its own host: each host judges only its own temporaries there.
std::string ShareTemporaryBase(const std::string& Name);
// The index of the copy NAME beside it in the target folder Folder.
TIndexFile ShareIndexFile(int Folder, const std::string& Name);

// Writes a new index for Name into the open folder Folder: digests are appended while the copy goes on; the
// index takes its name only in Finish, once the copy it describes has its final name.
class TBlockIndexWriter {
 public:
  // The index beside the copy Name in the target folder Folder, its temporaries named after this host.
  TBlockIndexWriter(int Folder, const std::string& Name, uint32_t BlockSize = kIndexBlockSize);
  explicit TBlockIndexWriter(const TIndexFile& File, uint32_t BlockSize = kIndexBlockSize);
  ~TBlockIndexWriter();  // an unfinished index is removed
  TBlockIndexWriter(const TBlockIndexWriter&) = delete;
  TBlockIndexWriter& operator=(const TBlockIndexWriter&) = delete;

  uint32_t BlockSize() const { return FBlockSize; }
  // Empty while everything went well; else why the index will not be written (the copy is not hurt).
  const std::string& Error() const { return FError; }
  void Append(const TBlockDigest& Digest);
  // The block the next night's read-back starts at (kept in the header).
  void SetReadBackCursor(uint32_t Block) { FCursor = Block; }
  // Writes the header for the copy Identity with whole-file checksum WholeHash (of the block kind, which must
  // follow from the digests appended, or a plain SHA-256 of 64 hex digits), flushes the
  // index and gives it its name. Empty on success, else why not (no index is then left behind: the old one
  // is removed too, since it no longer describes NAME).
  std::string Finish(const TCopyIdentity& Identity, const std::string& WholeHash);
  // Before the copy takes its final name: the index, complete and flushed for the copy as it is under its
  // temporary name, takes the name AsName in its folder, where a run cut short after the rename finds it;
  // Finish then writes it for the final copy and renames it. Empty, or why not (Finish may still succeed).
  std::string Prepare(const TCopyIdentity& Identity, const std::string& WholeHash, const std::string& AsName);

 private:
  // TemporaryBase: what its temporaries are named after (see util/writer_temporary.h).
  TBlockIndexWriter(const TIndexFile& File, const std::string& TemporaryBase, uint32_t BlockSize);
  bool Flush();
  std::string WriteHeader(const TCopyIdentity& Identity, const std::string& WholeHash);

  int FFolder;
  std::string FName;
  std::string FTemporary;
  uint32_t FBlockSize;
  TFileDescriptor FFile;
  std::string FError;
  std::string FBuffer;
  uint64_t FCount = 0;
  uint32_t FCursor = 0;
  void* FContent;
  unsigned char FContentDigest[32] = {};
  bool FContentDone = false;  // SHA-256 over the digests, for the index's own checksum
};

// Reads the index of Name in the open folder Folder.
class TBlockIndexReader {
 public:
  // Opens and checks the index of the copy open as Copy (a descriptor of NAME): false (with Why) when
  // there is none, it is no regular file, it is damaged or of another format, or it is larger than an
  // index of Copy's size can be. Its size is judged before any of it is read, so an index of any size on
  // the share costs no more reading than one of NAME. Nothing is yet said about whether it describes Copy.
  bool Open(int Folder, const std::string& Name, int Copy, std::string& Why);
  // The same for the index in File (Copy -1: a place of this host's own, whose size is not judged).
  bool Open(const TIndexFile& File, int Copy, std::string& Why);
  bool Open(const TIndexFile& File, std::string& Why);
  // Whether the index describes the copy open as Copy (a descriptor of NAME); Why says what differs.
  bool Describes(int Copy, std::string& Why) const;

  uint32_t BlockSize() const { return FBlockSize; }
  uint64_t BlockCount() const { return FCount; }
  const TCopyIdentity& Identity() const { return FIdentity; }
  // The whole file's checksum as the manifest records it (of either kind).
  const std::string& WholeHash() const { return FWholeHash; }
  uint32_t ReadBackCursor() const { return FCursor; }
  // The digest of block Index; blocks are asked for in rising order (a block past the end: false).
  bool Digest(uint64_t Index, TBlockDigest& Digest);

 private:
  TFileDescriptor FFile;
  uint32_t FBlockSize = 0;
  uint64_t FCount = 0;
  uint32_t FCursor = 0;
  TCopyIdentity FIdentity;
  std::string FWholeHash;
  std::string FBuffer;
  uint64_t FBufferFirst = 0;  // index of the first digest in FBuffer
};
