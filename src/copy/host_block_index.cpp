/*
 * Manages this host's private index folder and the small files kept in it. OpenHostIndexFolder
 * walks an absolute path one component at a time with openat and O_NOFOLLOW, creating each folder
 * if asked. It accepts the result only when the effective user owns it and no group or other
 * permission bit is set. Keys are SHA-256 hex digests of length-prefixed text, and the .blocks,
 * .next, .pending and .damaged names derive from them. Marks are written whole and read capped at
 * kMaxMark bytes; PublishBlockIndex copies a host index to the share through a writer temporary
 * and a rename.
 */
#include "copy/host_block_index.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "copy/block_index.h"
#include "util/positioned_io.h"
#include "util/writer_temporary.h"

namespace {
// The cap on a mark's text, applied both when it is written and when it is read.
constexpr size_t kMaxMark = 4096;

std::string MarkName(const std::string& Key, THostMark Mark) {
  return Key + (Mark == THostMark::hmPending ? ".pending" : ".damaged");
}
}  // namespace

TFileDescriptor OpenHostIndexFolder(const std::string& Path, std::string& Error, bool Create) {
  // The walk starts from "/", so only an absolute path can be followed.
  if (Path.empty() || Path[0] != '/') {
    Error = "\"" + Path + "\" is no absolute path";
    return TFileDescriptor();
  }
  TFileDescriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string sofar;
  size_t at = 1;
  // Handles one component per pass. For "/a//b/" the parts are "a", "", "b" and "", and the empty
  // ones are skipped.
  while (current.Valid() && at <= Path.size()) {
    size_t slash = Path.find('/', at);
    if (slash == std::string::npos) slash = Path.size();
    const std::string part = Path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    // ".." is refused rather than resolved, so each step only goes down into a folder just opened.
    if (part == "..") {
      Error = "\"" + Path + "\" holds \"..\"";
      return TFileDescriptor();
    }
    sofar += "/" + part;
    // EEXIST is accepted, so an existing folder is opened and checked exactly like a newly made
    // one.
    if (Create && mkdirat(current.Fd(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      Error = "cannot create " + sofar + " (" + std::strerror(errno) + ")";
      return TFileDescriptor();
    }
    // O_NOFOLLOW makes a symbolic link component fail to open. The fstatat below only chooses the
    // message for that failure.
    TFileDescriptor next(::openat(current.Fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) {
      // errno is saved first, because fstatat may overwrite it.
      const int error = errno;
      struct stat link {};
      const bool isLink = fstatat(current.Fd(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
      Error = "cannot open " + sofar + " (" + (isLink ? std::string("a symbolic link") : std::strerror(error)) + ")";
      return TFileDescriptor();
    }
    current = std::move(next);
  }
  struct stat st {};
  // This is also reached when opening "/" failed, since the loop then never ran.
  if (!current.Valid() || fstat(current.Fd(), &st) != 0) {
    Error = "cannot open " + Path + " (" + std::strerror(errno) + ")";
    return TFileDescriptor();
  }
  // (st_mode & 077) rejects any group or other bit. The message prints the three low octal digits,
  // so mode 0755 shows as "0755".
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    Error = Path + " is no private folder of this user (owner " + std::to_string(st.st_uid) + ", mode 0" +
            std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
            std::to_string(st.st_mode & 7) + "; 0700 expected)";
    return TFileDescriptor();
  }
  return current;
}

namespace {
std::string HexSha256(const std::string& text) {
  unsigned char digest[32];
  unsigned int length = 0;
  // SHA-256 yields 32 bytes, which become 64 lowercase hexadecimal digits, high nibble first.
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : digest) {
    key += kHex[byte >> 4];
    key += kHex[byte & 15];
  }
  return key;
}
}  // namespace

// Trailing slashes are dropped from the folder, but a lone "/" is kept. So job "j", folder "/t/"
// and name "f" hash the text "1:j2:/t1:f", the same as folder "/t".
std::string HostIndexKey(const std::string& Job, const std::string& TargetFolder, const std::string& Name) {
  std::string folder = TargetFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Lengths first: no two different triples give the same text.
  return HexSha256(std::to_string(Job.size()) + ":" + Job + std::to_string(folder.size()) + ":" + folder +
                   std::to_string(Name.size()) + ":" + Name);
}

// A key is 64 hexadecimal digits: a name after it cannot make the text of another pair.
std::string HostGenerationKey(const std::string& Key, const std::string& Generation) {
  return HexSha256(Key + "/" + Generation);
}

std::string HostIndexFileName(const std::string& Key) { return Key + ".blocks"; }

std::string HostNextIndexFileName(const std::string& Key) { return Key + ".next"; }

std::string SetHostMark(int Folder, const std::string& Key, THostMark Mark, const std::string& Text) {
  const std::string name = MarkName(Key, Mark);
  // Text is cut to kMaxMark bytes, so HostMark always reads it whole; mode 0600 keeps it private.
  return ReplaceFileAt(Folder, name, name, Text.substr(0, kMaxMark), 0600);
}

bool HostMark(int Folder, const std::string& Key, THostMark Mark, std::string& Text) {
  Text.clear();
  // O_NONBLOCK keeps a pipe planted under the mark's name from blocking the open, and O_NOFOLLOW
  // refuses a link.
  TFileDescriptor file(::openat(Folder, MarkName(Key, Mark).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Only ENOENT means there is no mark. Any other failure, such as a link (ELOOP) or EACCES,
  // counts as a mark with empty text.
  if (!file.Valid()) return errno != ENOENT;
  struct stat st {};
  // Something under the mark's name that is not a regular file still counts as a present mark,
  // with no text.
  if (fstat(file.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  Text.assign(static_cast<size_t>(std::min<off_t>(st.st_size, kMaxMark)), '\0');
  const ssize_t got = PreadFull(file.Fd(), Text.data(), Text.size(), 0);
  // A failed read leaves the text empty, but the mark still counts as present.
  Text.resize(got < 0 ? 0 : static_cast<size_t>(got));
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.pop_back();
  return true;
}

void RemoveHostMark(int Folder, const std::string& Key, THostMark Mark) {
  // The folder is flushed only when something was actually removed, so that removal survives a
  // crash.
  if (::unlinkat(Folder, MarkName(Key, Mark).c_str(), 0) == 0) fsync(Folder);
}

std::string PublishBlockIndex(int HostFolder, const std::string& HostFile, int Share, const std::string& ShareName) {
  // Every failure also removes ShareName from the share, and removes Temporary whenever it was
  // already created.
  auto fail = [&](const std::string& Temporary, const std::string& Why, int Error) {
    if (!Temporary.empty()) ::unlinkat(Share, Temporary.c_str(), 0);
    ::unlinkat(Share, ShareName.c_str(), 0);  // it described a copy that NAME no longer is
    return Why + " (" + std::strerror(Error) + ")";
  };
  TFileDescriptor from(::openat(HostFolder, HostFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.Valid()) return fail("", "can't read the block index on this host", errno);
  const std::string base = ShareTemporaryBase(ShareName);
  // Only dead writers' temporaries of this same base name are cleared; temporaries of other names
  // are left alone.
  RemoveDeadWriterTemporaries(Share, [&](const std::string& Of) { return Of == base; });
  const std::string temporary = WriterTemporaryName(base);
  // O_EXCL makes the temporary a fresh file; an existing file is never reused.
  TFileDescriptor to(::openat(Share, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to.Valid()) return fail("", "can't create the block index", errno);
  std::string buffer(64 * 1024, '\0');
  for (off_t at = 0;;) {
    // Offsets run from 0 in 64 KiB steps, and a read that returns 0 bytes ends the copy.
    const ssize_t got = PreadFull(from.Fd(), buffer.data(), buffer.size(), at);
    if (got < 0) return fail(temporary, "can't read the block index on this host", errno);
    if (got == 0) break;
    // A short write that leaves errno at 0 is reported as ENOSPC.
    if (PwriteFull(to.Fd(), buffer.data(), static_cast<size_t>(got), at) != got)
      return fail(temporary, "can't write the block index", errno ? errno : ENOSPC);
    at += got;
  }
  // The data is flushed before the rename, so after a crash ShareName cannot name a partly written
  // index.
  if (fsync(to.Fd()) != 0) return fail(temporary, "can't write the block index", errno);
  to.Close();
  if (::renameat(Share, temporary.c_str(), Share, ShareName.c_str()) != 0)
    return fail(temporary, "can't name the block index", errno);
  // Flushing the folder makes the rename itself durable.
  fsync(Share);
  return "";
}
