/*
 * Writes and reads the hidden block index of a copy: a 120-byte header followed by one 32-byte
 * SHA-256 per block. TBlockIndexWriter streams digests into a temporary and hashes them as they
 * arrive. It then seals the header over its fields and that running hash, and renames the
 * temporary into place, optionally first under an interim name through Prepare and then again in
 * Finish. TBlockIndexReader bounds the index's size by the copy's and checks the layout and the
 * seal over all digests before any digest is used. It then serves digests through a window that
 * moves forward 64 KiB at a time; CopyIdentityOf and Describes tie an index to the exact copy it
 * was written for.
 */
#include "copy/block_index.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "copy/checksum_lock.h"
#include "copy/file_checksum.h"
#include "copy/sha256_stream.h"
#include "util/positioned_io.h"
#include "util/regular_file_at.h"
#include "util/writer_temporary.h"

namespace {
// Layout (little-endian): magic, block size, the read-back cursor (block), block count, size, modification ns, change ns, inode,
// whole-file SHA-256, the index's own SHA-256 over the fields before it and the digests' SHA-256; then one
// 32-byte digest per block.
constexpr char kMagic[8] = {'P', 'L', 'B', 'I', 'D', 'X', '0', '1'};
// Field offsets follow from these sizes: block size at 8, cursor at 12, count at 16, size at 24,
// modification at 32, change at 40, inode at 48 and the whole-file digest at 56; kSealed is 88, so
// the seal lies at 88 and the header ends at 120.
constexpr size_t kSealed = 8 + 4 + 4 + 8 + 8 + 8 + 8 + 8 + 32;  // the fields the seal covers
constexpr size_t kHeaderSize = kSealed + 32;
// 2048 digests of 32 bytes each make the 65536-byte buffers that the writer flushes and the reader
// fills.
constexpr size_t kBufferDigests = 2048;  // 64 KiB of digests per read or write
// Open treats a block size outside this range as damage; the minimum also sets the largest index a
// copy's size allows.
constexpr uint32_t kMinBlockSize = 4096;
constexpr uint32_t kMaxBlockSize = 64u * 1024 * 1024;

// Appends the Bytes lowest bytes of Value, lowest first: Put(s, 1048576, 4) adds 00 00 10 00.
void Put(std::string& To, uint64_t Value, int Bytes) {
  for (int i = 0; i < Bytes; ++i) To += static_cast<char>((Value >> (8 * i)) & 0xff);
}
// The reverse of Put: it walks from the last byte down, so the first byte ends up lowest, and
// those four bytes give 1048576 again.
uint64_t Get(const unsigned char* From, int Bytes) {
  uint64_t value = 0;
  for (int i = Bytes - 1; i >= 0; --i) value = (value << 8) | From[i];
  return value;
}

bool Sha256(const void* Data, size_t Size, unsigned char* Out) {
  unsigned int length = 0;
  return EVP_Digest(Data, Size, Out, &length, EVP_sha256(), nullptr) == 1 && length == 32;
}

// Always reads exactly 32 bytes and gives 64 lowercase hex digits, high nibble first.
std::string HexOf(const unsigned char* Bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 32; ++i) {
    text += kHex[Bytes[i] >> 4];
    text += kHex[Bytes[i] & 15];
  }
  return text;
}

// Whole ranges or nothing: a short read is an index cut short.
bool ReadAll(int Fd, void* Data, size_t Size, off_t Offset) {
  return PreadFull(Fd, Data, Size, Offset) == static_cast<ssize_t>(Size);
}
bool WriteAll(int Fd, const void* Data, size_t Size, off_t Offset) {
  return PwriteFull(Fd, Data, Size, Offset) == static_cast<ssize_t>(Size);
}

// For example, 2 s and 5 ns give 2000000005.
int64_t Nanoseconds(const timespec& Time) { return static_cast<int64_t>(Time.tv_sec) * 1000000000 + Time.tv_nsec; }
}  // namespace

// Describes treats any difference in these four values as another copy.
TCopyIdentity CopyIdentityOf(const struct stat& Stat) {
  return {static_cast<int64_t>(Stat.st_size), Nanoseconds(Stat.st_mtim), Nanoseconds(Stat.st_ctim),
          static_cast<uint64_t>(Stat.st_ino)};
}

// Built by appending: "." + a temporary inserts at the front, which GCC 12's optimizer takes for an
// overlapping copy (-Wrestrict).
std::string BlockIndexName(const std::string& Name) {
  // For example, "a.txt" gives ".a.txt.pallaston.blocks"; a longer name keeps its first 200 bytes,
  // so the result is at most 218 bytes.
  std::string name = ".";
  name.append(Name, 0, 200);
  return name += ".pallaston.blocks";
}

// Name is cut so that the host's name (at most 64 letters) and a writer temporary's numbers still fit into
// a name of 255 bytes.
std::string ShareTemporaryBase(const std::string& Name) { return Name.substr(0, 150) + "." + ChecksumHostName(); }

TIndexFile ShareIndexFile(int Folder, const std::string& Name) { return {Folder, BlockIndexName(Name)}; }

// Hashes Size zero bytes without a buffer; the digest starts zero-filled and is overwritten by the
// final step.
TBlockDigest ZeroBlockDigest(size_t Size) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  Sha256UpdateZeros(context, Size);
  TBlockDigest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest.data(), &length);
  EVP_MD_CTX_free(context);
  return digest;
}

// Temporaries are named after the index name plus this host's name, so hosts sharing the folder
// each clear only their own.
TBlockIndexWriter::TBlockIndexWriter(int Folder, const std::string& Name, uint32_t BlockSize)
    : TBlockIndexWriter(ShareIndexFile(Folder, Name), ShareTemporaryBase(BlockIndexName(Name)), BlockSize) {}

// Here the temporaries are named after the index's own file name, with no host part.
TBlockIndexWriter::TBlockIndexWriter(const TIndexFile& File, uint32_t BlockSize)
    : TBlockIndexWriter(File, File.FileName, BlockSize) {}

TBlockIndexWriter::TBlockIndexWriter(const TIndexFile& File, const std::string& TemporaryBase, uint32_t BlockSize)
    : FFolder(File.Folder), FName(File.FileName), FBlockSize(BlockSize),
      FContent(EVP_MD_CTX_new()) {
  auto* context = static_cast<EVP_MD_CTX*>(FContent);
  // Without a SHA-256 context no file is created: Append does nothing, and Finish fails and
  // removes the old index, as on any other failure.
  if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    FError = "SHA-256 is not available";
    return;
  }
  const std::string base = TemporaryBase;
  // Leftover temporaries of writers no longer running are cleared before a new one is made; the
  // predicate accepts only an exact match of this base.
  RemoveDeadWriterTemporaries(FFolder, [&](const std::string& Of) { return Of == base; });
  FTemporary = WriterTemporaryName(base);
  // O_EXCL fails rather than reuse an existing file of that name, O_NOFOLLOW refuses a symbolic
  // link there, and 0600 keeps the index to its owner.
  FFile.Reset(::openat(FFolder, FTemporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!FFile.Valid()) {
    FError = std::string("can't create the block index: ") + std::strerror(errno);
    return;
  }
  // With these 120 placeholder bytes in front, the first Flush writes them at offset 0 with the
  // digests right after; WriteHeader overwrites them at the end.
  FBuffer.assign(kHeaderSize, '\0');  // the header is written last, in its place
}

// This runs only while the file is still open. Finish, successful or not, closes it, so nothing is
// unlinked afterwards; after Prepare alone, FTemporary is the interim name, and that is removed.
TBlockIndexWriter::~TBlockIndexWriter() {
  if (FFile.Valid()) {
    FFile.Close();
    ::unlinkat(FFolder, FTemporary.c_str(), 0);
  }
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(FContent));
}

// After the first error, digests are dropped; the running hash takes each digest in append order,
// which is the order the seal covers.
void TBlockIndexWriter::Append(const TBlockDigest& Digest) {
  if (!FError.empty()) return;
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(FContent), Digest.data(), Digest.size());
  FBuffer.append(reinterpret_cast<const char*>(Digest.data()), Digest.size());
  ++FCount;
  // The first flush comes after 2045 digests, because the placeholder is in the buffer too: 120 +
  // 2045 × 32 = 65560 ≥ 65536.
  if (FBuffer.size() >= kBufferDigests * 32) Flush();
}

bool TBlockIndexWriter::Flush() {
  // The buffer ends at the last digest appended, so its start is that end minus its size. For the
  // first flush that is 2045 × 32 + 120 − 65560 = 0; the next, 2048 digests later, lands at 65560.
  const off_t at = FCount * 32 + kHeaderSize - static_cast<off_t>(FBuffer.size());
  if (!WriteAll(FFile.Fd(), FBuffer.data(), FBuffer.size(), at)) {
    // A short write that leaves errno at 0 is reported as no space.
    FError = std::string("can't write the block index: ") + std::strerror(errno ? errno : ENOSPC);
    return false;
  }
  FBuffer.clear();
  return true;
}

std::string TBlockIndexWriter::WriteHeader(const TCopyIdentity& Identity, const std::string& WholeHash) {
  if (!FError.empty()) return FError;
  if (!FFile.Valid()) return "the block index is closed";
  // The number of blocks the copy's size calls for, rounded up: 3 for 2.5 MiB at 1 MiB blocks, and
  // 0 for an empty copy.
  const uint64_t expected =
      Identity.Size <= 0 ? 0 : (static_cast<uint64_t>(Identity.Size) + FBlockSize - 1) / FBlockSize;
  if (FCount != expected)
    return "the block index has " + std::to_string(FCount) + " blocks, the copy " + std::to_string(expected);
  // The content digest can be finalized only once, so this flag lets Prepare and then Finish both
  // write a header from the same value. The last Flush puts any buffered digests, and for a short
  // index the placeholder too, into the file first.
  if (!FContentDone) {
    if (!Flush()) return FError;
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(FContent), FContentDigest, &length);
    FContentDone = true;
  }
  unsigned char whole[32];
  // WholeHash must yield 32 bytes through ChecksumDigest, or no header is written.
  if (!ChecksumDigest(WholeHash, whole)) return "no checksum of the whole copy";
  // A checksum of the block kind is the digest over these very digests: one that is not describes
  // another file.
  if (ChecksumBlockSize(WholeHash) != 0 &&
      (ChecksumBlockSize(WholeHash) != FBlockSize || std::memcmp(whole, FContentDigest, 32) != 0))
    return "the checksum of the whole copy does not follow from its block digests";

  // Built in the order of the offsets listed above; a block-kind checksum stored here equals
  // FContentDigest.
  std::string header(kMagic, sizeof(kMagic));
  Put(header, FBlockSize, 4);
  Put(header, FCursor, 4);
  Put(header, FCount, 8);
  Put(header, static_cast<uint64_t>(Identity.Size), 8);
  Put(header, static_cast<uint64_t>(Identity.ModifiedNs), 8);
  Put(header, static_cast<uint64_t>(Identity.ChangedNs), 8);
  Put(header, Identity.Inode, 8);
  header.append(reinterpret_cast<const char*>(whole), 32);
  // The seal input is the 88 header bytes followed by FContentDigest, 120 bytes in all; the
  // digests reach the seal only through their hash.
  std::string sealed = header;
  sealed.append(reinterpret_cast<const char*>(FContentDigest), 32);
  unsigned char seal[32];
  Sha256(sealed.data(), sealed.size(), seal);
  header.append(reinterpret_cast<const char*>(seal), 32);
  // The header goes to offset 0 over the placeholder, then fsync puts it on disk before the rename
  // that follows.
  if (!WriteAll(FFile.Fd(), header.data(), header.size(), 0) || fsync(FFile.Fd()) != 0)
    return std::string("can't write the block index: ") + std::strerror(errno ? errno : ENOSPC);
  return "";
}

std::string TBlockIndexWriter::Prepare(const TCopyIdentity& Identity, const std::string& WholeHash,
                                       const std::string& AsName) {
  if (std::string why = WriteHeader(Identity, WholeHash); !why.empty()) return why;
  if (::renameat(FFolder, FTemporary.c_str(), FFolder, AsName.c_str()) != 0)
    return std::string("can't name the block index: ") + std::strerror(errno);
  // Later header writes, the destructor and Finish's rename now act on the interim name, and the
  // file stays open for Finish to rewrite the header.
  FTemporary = AsName;
  // Makes the rename itself durable.
  fsync(FFolder);
  return "";
}

std::string TBlockIndexWriter::Finish(const TCopyIdentity& Identity, const std::string& WholeHash) {
  const std::string indexName = FName;
  // On any failure both names go: the temporary or interim name, and the existing index, which no
  // longer matches the copy under NAME.
  auto fail = [&](const std::string& Why) {
    FFile.Close();
    ::unlinkat(FFolder, FTemporary.c_str(), 0);
    ::unlinkat(FFolder, indexName.c_str(), 0);  // it described the copy that NAME no longer is
    return Why;
  };
  if (std::string why = WriteHeader(Identity, WholeHash); !why.empty()) return fail(why);
  // Closed before the rename, so from here on the destructor unlinks nothing.
  FFile.Close();
  if (::renameat(FFolder, FTemporary.c_str(), FFolder, indexName.c_str()) != 0) {
    // errno is saved first because the two unlinkat calls may change it.
    const int error = errno;
    ::unlinkat(FFolder, FTemporary.c_str(), 0);
    ::unlinkat(FFolder, indexName.c_str(), 0);
    return std::string("can't name the block index: ") + std::strerror(error);
  }
  fsync(FFolder);
  return "";
}

bool TBlockIndexReader::Open(int Folder, const std::string& Name, int Copy, std::string& Why) {
  return Open(ShareIndexFile(Folder, Name), Copy, Why);
}

bool TBlockIndexReader::Open(const TIndexFile& File, std::string& Why) { return Open(File, -1, Why); }

bool TBlockIndexReader::Open(const TIndexFile& File, int Copy, std::string& Why) {
  TRegularFileAt index = OpenRegularFileAt(File.Folder, File.FileName, O_RDONLY);
  if (!index.File.Valid()) {
    // A missing index is the ordinary case and gets a short reason; any other open failure says
    // the index is ignored.
    Why = index.Errno == ENOENT ? "it has no block index"
                                : "its block index cannot be read (" + index.Why + "); it is ignored";
    return false;
  }
  FFile = std::move(index.File);
  const struct stat& st = index.Stat;
  struct stat copy {};
  if (Copy >= 0 && fstat(Copy, &copy) != 0) {
    Why = std::string("it cannot be examined (") + std::strerror(errno) + ")";
    return false;
  }
  // At most one digest per smallest block of the copy: a larger file is ignored before it is read.
  const uint64_t most = kHeaderSize + (static_cast<uint64_t>(copy.st_size) + kMinBlockSize - 1) / kMinBlockSize * 32;
  if (Copy >= 0 && static_cast<uint64_t>(st.st_size) > most) {
    Why = "its block index (" + std::to_string(st.st_size) + " bytes) is too large for a copy of " +
          std::to_string(copy.st_size) + " bytes; it is ignored unread";
    return false;
  }
  unsigned char header[kHeaderSize];
  // A short file and a wrong magic give the same reason.
  if (!ReadAll(FFile.Fd(), header, sizeof(header), 0) || std::memcmp(header, kMagic, sizeof(kMagic)) != 0) {
    Why = "its block index is damaged";
    return false;
  }
  // The offsets match the writer's field order, with the 32-byte whole-file digest at 56.
  FBlockSize = static_cast<uint32_t>(Get(header + 8, 4));
  FCursor = static_cast<uint32_t>(Get(header + 12, 4));
  FCount = Get(header + 16, 8);
  FIdentity.Size = static_cast<int64_t>(Get(header + 24, 8));
  FIdentity.ModifiedNs = static_cast<int64_t>(Get(header + 32, 8));
  FIdentity.ChangedNs = static_cast<int64_t>(Get(header + 40, 8));
  FIdentity.Inode = Get(header + 48, 8);
  FWholeHash = HexOf(header + 56);
  // The count must follow from the recorded size, and the file must be exactly header plus
  // digests: a 3000000-byte copy at 1 MiB blocks gives 3 blocks and a 216-byte index.
  const bool sane = FBlockSize >= kMinBlockSize && FBlockSize <= kMaxBlockSize && FIdentity.Size >= 0 &&
                    FCount == (static_cast<uint64_t>(FIdentity.Size) + FBlockSize - 1) / FBlockSize &&
                    static_cast<uint64_t>(st.st_size) == kHeaderSize + FCount * 32;
  if (!sane) {
    Why = "its block index is damaged";
    return false;
  }
  // The seal is checked over the whole file before any digest is believed.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::string buffer(kBufferDigests * 32, '\0');
  bool read = true;
  // Reads the digests in 64 KiB steps; a short read ends the loop and marks the index damaged
  // below.
  for (uint64_t done = 0; done < FCount && read;) {
    const uint64_t step = std::min<uint64_t>(kBufferDigests, FCount - done);
    read = ReadAll(FFile.Fd(), buffer.data(), step * 32, static_cast<off_t>(kHeaderSize + done * 32));
    if (read) EVP_DigestUpdate(context, buffer.data(), step * 32);
    done += step;
  }
  unsigned char content[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, content, &length);
  EVP_MD_CTX_free(context);
  std::string sealed(reinterpret_cast<const char*>(header), kSealed);
  sealed.append(reinterpret_cast<const char*>(content), 32);
  unsigned char seal[32];
  Sha256(sealed.data(), sealed.size(), seal);
  // Reproduces the writer's seal from the 88 header bytes and the hash of the digests, so a
  // changed byte in either rejects the index.
  if (!read || std::memcmp(seal, header + kSealed, 32) != 0) {
    Why = "its block index is damaged";
    return false;
  }
  // The whole-file checksum is of the block kind when it is the digest over the digests; an index written
  // before holds the plain SHA-256 of the copy.
  if (std::memcmp(header + 56, content, 32) == 0) FWholeHash = BlockListChecksum(FBlockSize, content);
  // Checked only after the seal, so an intact index of another block size gets its own reason
  // rather than "damaged".
  if (FBlockSize != kIndexBlockSize) {
    Why = "its block index has another block size (" + std::to_string(FBlockSize) + " bytes)";
    return false;
  }
  // Clears the window so that a reader opened again serves no digests from an earlier file.
  FBuffer.clear();
  FBufferFirst = 0;
  return true;
}

bool TBlockIndexReader::Describes(int Copy, std::string& Why) const {
  struct stat st {};
  if (fstat(Copy, &st) != 0) {
    Why = std::string("it cannot be examined (") + std::strerror(errno) + ")";
    return false;
  }
  const TCopyIdentity now = CopyIdentityOf(st);
  // Why is set only on a mismatch, from the most telling difference down: a new inode means
  // another file, then a size change, otherwise only the times differ.
  if (now == FIdentity) return true;
  if (now.Inode != FIdentity.Inode)
    Why = "it is another file than the one its block index describes (replaced or restored)";
  else if (now.Size != FIdentity.Size)
    Why = "its size changed since its block index was written";
  else
    Why = "it was changed since its block index was written";
  return false;
}

bool TBlockIndexReader::Digest(uint64_t Index, TBlockDigest& Digest) {
  // Past the end, or before a successful Open, there is no digest.
  if (Index >= FCount || !FFile.Valid()) return false;
  const uint64_t have = FBuffer.size() / 32;
  // A miss refills the window starting at Index, so requests in rising order read each 64 KiB
  // once, while a request below the window rereads from there. For example, Index 5000 of 6000
  // loads digests 5000 to 5999: 32000 bytes at offset 120 + 160000.
  if (Index < FBufferFirst || Index >= FBufferFirst + have) {
    const uint64_t step = std::min<uint64_t>(kBufferDigests, FCount - Index);
    FBuffer.assign(step * 32, '\0');
    if (!ReadAll(FFile.Fd(), FBuffer.data(), FBuffer.size(), static_cast<off_t>(kHeaderSize + Index * 32))) {
      // An empty window makes the next request read again rather than serve stale bytes.
      FBuffer.clear();
      return false;
    }
    FBufferFirst = Index;
  }
  std::memcpy(Digest.data(), FBuffer.data() + (Index - FBufferFirst) * 32, 32);
  return true;
}
