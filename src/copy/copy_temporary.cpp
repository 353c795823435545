#include "copy/copy_temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "copy/checksum_lock.h"
#include "util/process_start.h"
#include "util/regular_file_at.h"

namespace {
// A fixed buffer: a signal handler can neither allocate nor take a lock.
char GName[NAME_MAX + 1];
std::atomic<int> GFolder{-1};
std::atomic<bool> GRegistered{false};

constexpr size_t kRandomLetters = 6;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Who writes a temporary, as its name tells after the prefix: "<host>.<pid>.<start>.". A share reaches
// several hosts, and an flock taken on one of them is not seen on another (sshfs, and other shares that lock
// on the client only): so a temporary is judged only by the host that made it, by whether its writer
// process still runs.
std::string WriterMark() {
  return ChecksumHostName() + "." + std::to_string(getpid()) + "." + std::to_string(ProcessStartTime(getpid())) + ".";
}

// Reads a decimal number that ends at a dot at or after At; false for anything else.
bool NumberAt(const std::string& Text, size_t& At, unsigned long long& Value) {
  const size_t dot = Text.find('.', At);
  if (dot == std::string::npos || dot == At || dot - At > 19) return false;
  if (Text.find_first_not_of("0123456789", At) != dot) return false;
  Value = std::stoull(Text.substr(At, dot - At));
  At = dot + 1;
  return true;
}

bool SameFile(const struct stat& A, const struct stat& B) { return A.st_dev == B.st_dev && A.st_ino == B.st_ino; }

// True while Name in Folder is still the file open as Fd.
bool StillNamed(int Folder, const std::string& Name, int Fd) {
  struct stat byName {}, byFd {};
  return fstatat(Folder, Name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 && fstat(Fd, &byFd) == 0 &&
         SameFile(byName, byFd);
}
}  // namespace

void RegisterCopyTemporary(int Folder, const std::string& Name) {
  GRegistered.store(false);
  if (Name.size() >= sizeof(GName) || Name.find('/') != std::string::npos) return;
  std::memcpy(GName, Name.c_str(), Name.size() + 1);
  GFolder.store(Folder);
  GRegistered.store(true);
}

void ForgetCopyTemporary() { GRegistered.store(false); }

void UnlinkCopyTemporaryFromSignal() {
  if (GRegistered.exchange(false)) ::unlinkat(GFolder.load(), GName, 0);
}

// Built by appending (see BlockIndexName). Name is cut so that the writer's mark (a host name of at most 64
// letters and two numbers) and the random letters still fit into a name of 255 bytes.
std::string CopyTemporaryPrefix(const std::string& Name) {
  std::string prefix = ".";
  prefix.append(Name, 0, 140);
  return prefix += ".pallaston-";
}

namespace {
// A new temporary name of Name; empty (errno set) when no random letters could be had.
std::string NewTemporaryName(const std::string& Name) {
  unsigned char random[kRandomLetters];
  if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) return "";
  std::string name = CopyTemporaryPrefix(Name) + WriterMark();
  for (unsigned char r : random) name += kLetters[r % (sizeof(kLetters) - 1)];
  return name;
}
}  // namespace

int CreateCopyTemporary(int Folder, const std::string& Name, mode_t Mode, std::string& TemporaryName) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = NewTemporaryName(Name);
    if (name.empty()) return -1;
    // Registered first: a signal that comes before the file exists removes nothing.
    RegisterCopyTemporary(Folder, name);
    int fd = ::openat(Folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode);
    if (fd < 0) {
      int error = errno;
      ForgetCopyTemporary();
      if (error == EEXIST) continue;
      errno = error;
      return -1;
    }
    // A sweeper that opened the new file before the lock takes it for a leftover and removes it; then
    // this one starts again with another name.
    // A filesystem without locks (answers other than EWOULDBLOCK) keeps the file unlocked; its sweeper
    // cannot lock either and so removes nothing there.
    bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    if (locked && StillNamed(Folder, name, fd)) {
      TemporaryName = name;
      return fd;
    }
    ::close(fd);
    ForgetCopyTemporary();
  }
  errno = EEXIST;
  return -1;
}

int AdoptAsCopyTemporary(int Folder, const std::string& Name, const std::string& Existing, int Fd,
                         std::string& TemporaryName) {
  // Locked before it has the temporary's name: a sweeper never takes it for a leftover.
  if (flock(Fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return -1;
  if (!StillNamed(Folder, Existing, Fd)) {
    errno = ESTALE;
    return -1;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = NewTemporaryName(Name);
    if (name.empty()) return -1;
    // Registered first: a signal before the rename removes nothing, and the file keeps its old name.
    RegisterCopyTemporary(Folder, name);
    int renamed = ::renameat2(Folder, Existing.c_str(), Folder, name.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL) {
      // A filesystem that knows no RENAME_NOREPLACE (sshfs): a random name nobody has is taken.
      struct stat there {};
      if (fstatat(Folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) continue;
      renamed = ::renameat(Folder, Existing.c_str(), Folder, name.c_str());
    }
    if (renamed != 0) {
      const int error = errno;
      ForgetCopyTemporary();
      if (error == EEXIST) continue;
      errno = error;
      return -1;
    }
    TemporaryName = name;
    return 0;
  }
  errno = EEXIST;
  return -1;
}

std::vector<std::string> SweepStaleCopyTemporaries(int Folder, const std::string& Name) {
  std::vector<std::string> removed;
  // Only this host's own: another host's are that host's to judge (its writer may run there right now).
  const std::string prefix = CopyTemporaryPrefix(Name) + ChecksumHostName() + ".";
  int listFd = ::openat(Folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return removed;
  DIR* dir = fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return removed;
  }
  std::vector<std::string> candidates;
  while (dirent* e = readdir(dir)) {
    std::string entry = e->d_name;
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    size_t at = prefix.size();
    unsigned long long pid = 0, start = 0;
    if (!NumberAt(entry, at, pid) || !NumberAt(entry, at, start) || entry.size() != at + kRandomLetters ||
        entry.find_first_not_of(kLetters, at) != std::string::npos)
      continue;
    // Its writer runs still (perhaps through another mount of the same share, where the flock below
    // would not be seen).
    if (pid <= 0x7fffffff && ProcessRuns(static_cast<pid_t>(pid), start)) continue;
    candidates.push_back(entry);
  }
  closedir(dir);
  for (const std::string& entry : candidates) {
    // Opened (for the lock) only when it is a regular file: anything else under such a name is not ours.
    TRegularFileAt file = OpenRegularFileAt(Folder, entry, O_RDONLY);
    if (!file.File.Valid()) continue;
    const int fd = file.File.Fd();
    // A writer that is alive holds the lock (also one of another pid namespace of this machine); only a
    // regular file still under this name is removed, and only one of this account: a name alone is
    // anybody's to choose.
    if (file.Stat.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(Folder, entry, fd) &&
        ::unlinkat(Folder, entry.c_str(), 0) == 0)
      removed.push_back(entry);
  }
  return removed;
}
