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

#include "shadowcopy/service/snapshot_record.h"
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

namespace {

enum class TTake { Taken, Busy, Failed };

// Opens (or makes) Name in the folder open as Dir and locks it without waiting. On a read-only folder an
// existing lock file is locked through a read-only descriptor: another run may hold it that way too.
TTake TakeLockFile(int Dir, const std::string& Name, TFileDescriptor& Fd, pid_t& Holder, std::string& Error) {
  // Never through a link, and only a plain file of ours: the lock file must not be a way to make us
  // open (or create) something elsewhere.
  const int flags = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  Fd.Reset(openat(Dir, Name.c_str(), O_RDWR | O_CREAT | flags, 0600));
  if (!Fd.Valid() && (errno == EROFS || errno == EACCES)) {
    const int why = errno;
    Fd.Reset(openat(Dir, Name.c_str(), O_RDONLY | flags));
    if (!Fd.Valid()) errno = why;
  }
  if (!Fd.Valid()) {
    Error = std::strerror(errno);
    return TTake::Failed;
  }
  struct stat st;
  if (fstat(Fd.Fd(), &st) != 0) {
    Error = std::strerror(errno);
    return TTake::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    Error = "not a regular file";
    return TTake::Failed;
  }
  if (!TrustedOwner(st.st_uid)) {
    Error = "belongs to another user (" + std::to_string(st.st_uid) + ")";
    return TTake::Failed;
  }
  // Whoever can open the file can hold its lock and so stop every run: such a file is replaced.
  if ((st.st_mode & 077) != 0) {
    if (std::string why = ReplaceOpenLockFile(Dir, Name, st); !why.empty()) {
      Error = why;
      return TTake::Failed;
    }
    Fd.Reset(openat(Dir, Name.c_str(), O_RDWR | flags));
    if (!Fd.Valid() || fstat(Fd.Fd(), &st) != 0) {
      Error = std::strerror(errno);
      return TTake::Failed;
    }
    if (!S_ISREG(st.st_mode) || !TrustedOwner(st.st_uid) || (st.st_mode & 077) != 0) {
      Error = "changed while it was replaced";
      return TTake::Failed;
    }
  }
  int rc;
  while ((rc = flock(Fd.Fd(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno != EWOULDBLOCK) {
      Error = std::strerror(errno);
      return TTake::Failed;
    }
    Holder = ReadHolder(Fd.Fd());
    return TTake::Busy;
  }
  const std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(Fd.Fd(), 0) != 0 || pwrite(Fd.Fd(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    // The lock holds all the same; only the id for the message of a second run is missing.
  }
  return TTake::Taken;
}

}  // namespace

TRunLock::TState TRunLock::TryAcquire(const std::string& SettingsFilename, const std::string& StateFolder) {
  Release();
  FHolderPid = 0;
  FError.clear();
  FFilename = LockFilename(SettingsFilename);
  const size_t slash = FFilename.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : FFilename.substr(0, slash));
  const std::string name = slash == std::string::npos ? FFilename : FFilename.substr(slash + 1);

  TFileDescriptor beside;
  std::string besideError;
  TTake besideTake = TTake::Failed;
  TFileDescriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) besideTake = TakeLockFile(dir.Fd(), name, beside, FHolderPid, besideError);
  else besideError = std::strerror(errno);
  if (besideTake == TTake::Busy) {
    FState = TState::Busy;
    return FState;
  }

  TFileDescriptor inState;
  std::string stateError = "no state folder";
  TTake stateTake = TTake::Failed;
  std::string stateName;
  if (!StateFolder.empty()) {
    struct stat settings {};
    TSnapshotStore store(StateFolder);
    if (stat(SettingsFilename.c_str(), &settings) != 0) {
      stateError = "the settings file: " + std::string(std::strerror(errno));
    } else if (store.Open(stateError)) {
      stateName = store.Folder() + "/run-" + std::to_string(static_cast<uint64_t>(settings.st_dev)) + "-" +
                  std::to_string(static_cast<uint64_t>(settings.st_ino)) + ".lock";
      TFileDescriptor stateDir(open(store.Folder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (stateDir.Valid())
        stateTake = TakeLockFile(stateDir.Fd(), stateName.substr(stateName.rfind('/') + 1), inState, FHolderPid,
                                 stateError);
      else stateError = std::strerror(errno);
    }
  }
  if (stateTake == TTake::Busy) {
    FFilename = stateName;
    FState = TState::Busy;
    return FState;
  }
  if (besideTake == TTake::Failed && stateTake == TTake::Failed) {
    FError = FFilename + ": " + besideError + (StateFolder.empty() ? "" : "; " + StateFolder + ": " + stateError);
    FState = TState::Failed;
    return FState;
  }
  // Named in messages: the file a second run finds busy.
  if (besideTake != TTake::Taken) FFilename = stateName;
  FFd = beside.Release();
  FStateFd = inState.Release();
  FState = TState::Acquired;
  return FState;
}

void TRunLock::Release() {
  for (int* fd : {&FFd, &FStateFd}) {
    if (*fd < 0) continue;
    // The id goes first, so nobody names a process that no longer runs.
    if (ftruncate(*fd, 0) != 0) {
    }
    close(*fd);
    *fd = -1;
  }
  if (FState == TState::Acquired) FState = TState::Unlocked;
}
