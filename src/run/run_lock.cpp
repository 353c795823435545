#include "run/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/file_descriptor.h"
#include "util/trusted_file.h"

namespace {

// The holder writes its id right after it has taken the lock; a reader that comes in between waits a
// moment for it.
pid_t ReadHolder(int Fd) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    char text[32] = {};
    const ssize_t n = pread(Fd, text, sizeof text - 1, 0);
    if (n > 0) {
      char* end = nullptr;
      const long pid = std::strtol(text, &end, 10);
      if (end != text && pid > 0) return static_cast<pid_t>(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// Puts a new file of mode 0600 in the place of the lock file Judged, which others can open; a process that
// holds the old one then holds nothing. Empty when done (or when another run has replaced it already).
std::string ReplaceOpenLockFile(int Dir, const std::string& Name, const struct stat& Judged) {
  const std::string fresh = Name + "." + std::to_string(getpid()) + ".new";
  TFileDescriptor fd(openat(Dir, fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Fd() < 0 || fchmod(fd.Fd(), 0600) != 0) {
    const int error = errno;
    if (fd.Fd() >= 0) unlinkat(Dir, fresh.c_str(), 0);
    return std::string("other users can open it, and no file may replace it: ") + std::strerror(error);
  }
  struct stat now {};
  const bool same = fstatat(Dir, Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == Judged.st_dev &&
                    now.st_ino == Judged.st_ino;
  if (same && renameat(Dir, fresh.c_str(), Dir, Name.c_str()) == 0) return std::string();
  const int error = errno;
  unlinkat(Dir, fresh.c_str(), 0);
  return same ? std::string("other users can open it, and it cannot be replaced: ") + std::strerror(error)
              : std::string();
}

}  // namespace

TRunLock::~TRunLock() { Release(); }

std::string TRunLock::LockFilename(const std::string& SettingsFilename) {
  std::string path = SettingsFilename;
  if (char* real = realpath(SettingsFilename.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  return path + ".lock";
}

TRunLock::TState TRunLock::TryAcquire(const std::string& SettingsFilename) {
  Release();
  FHolderPid = 0;
  FError.clear();
  FFilename = LockFilename(SettingsFilename);
  const size_t slash = FFilename.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : FFilename.substr(0, slash));
  const std::string name = slash == std::string::npos ? FFilename : FFilename.substr(slash + 1);
  auto fail = [&](const std::string& Why) {
    FError = FFilename + ": " + Why;
    FState = TState::Failed;
    return FState;
  };

  TFileDescriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Fd() < 0) return fail(std::strerror(errno));
  // Never through a link, and only a plain file of ours: the lock file must not be a way to make us
  // open (or create) something elsewhere.
  TFileDescriptor fd(openat(dir.Fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.Fd() < 0) return fail(std::strerror(errno));
  struct stat st;
  if (fstat(fd.Fd(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (!TrustedOwner(st.st_uid)) return fail("belongs to another user (" + std::to_string(st.st_uid) + ")");
  // Whoever can open the file can hold its lock and so stop every run: such a file is replaced.
  if ((st.st_mode & 077) != 0) {
    if (std::string why = ReplaceOpenLockFile(dir.Fd(), name, st); !why.empty()) return fail(why);
    fd.Reset(openat(dir.Fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Fd() < 0 || fstat(fd.Fd(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode) || !TrustedOwner(st.st_uid) || (st.st_mode & 077) != 0)
      return fail("changed while it was replaced");
  }

  int rc;
  while ((rc = flock(fd.Fd(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return fail(std::strerror(errno));
    FHolderPid = ReadHolder(fd.Fd());
    FState = TState::Busy;
    return FState;
  }
  const std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(fd.Fd(), 0) != 0 || pwrite(fd.Fd(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    // The lock holds all the same; only the id for the message of a second run is missing.
  }
  FFd = fd.Release();
  FState = TState::Acquired;
  return FState;
}

void TRunLock::Release() {
  if (FFd >= 0) {
    // The id goes first, so nobody names a process that no longer runs.
    if (ftruncate(FFd, 0) != 0) {
    }
    close(FFd);
    FFd = -1;
  }
  if (FState == TState::Acquired) FState = TState::Unlocked;
}
