#include "copy/checksum_lock.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "util/process_start.h"
#include "util/regular_file_at.h"

namespace {
// A lock file holds a few short lines; anything larger is no lock of ours and is judged by its age alone.
constexpr off_t kMaxLockSize = 4096;
constexpr const char* kChecksumFile = "pallaston.sha256";
// How often a waiter asks the share's clock whether a lock has grown stale, when its own clock does not
// say so already (the hosts' clocks may differ).
constexpr std::chrono::seconds kServerClockLook{15};

std::mutex GTimesLock;
TChecksumLock::TTimes GTimes;

// The pid namespace of this process: a process id says something only within it.
std::string PidNamespace() {
  char link[64] = {};
  const ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
}

std::string Clean(const std::string& Text) {
  std::string out;
  for (char c : Text)
    out += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'
               ? c
               : '_';
  return out.substr(0, 128);
}

std::string LocalTime(time_t Time) {
  struct tm local {};
  localtime_r(&Time, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

bool Before(const struct timespec& A, const struct timespec& B) {
  return A.tv_sec < B.tv_sec || (A.tv_sec == B.tv_sec && A.tv_nsec < B.tv_nsec);
}

bool Same(const struct timespec& A, const struct timespec& B) { return A.tv_sec == B.tv_sec && A.tv_nsec == B.tv_nsec; }

// Who holds a lock (or the breaker), as its file says.
struct TLockFile {
  bool Exists = false;
  bool Regular = false;
  std::string Text;  // the whole content, to tell later whether it is still the same lock
  struct timespec Modified {};
  bool Parsed = false;
  std::string Host, Boot, PidNs, Token;
  long long Pid = 0;
  unsigned long long Start = 0;
  long long Since = 0;

  std::string Holder() const {
    if (!Parsed) return "an unknown holder (the lock file names none)";
    return "process " + std::to_string(Pid) + " of host " + Host + ", since " + LocalTime(static_cast<time_t>(Since));
  }
};

void Parse(TLockFile& Lock) {
  std::istringstream in(Lock.Text);
  std::string line;
  bool header = false;
  while (std::getline(in, line)) {
    if (line == "pallaston checksum lock") {
      header = true;
      continue;
    }
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    try {
      if (key == "host") Lock.Host = Clean(value);
      else if (key == "boot") Lock.Boot = value;
      else if (key == "pidns") Lock.PidNs = value;
      else if (key == "token") Lock.Token = value;
      else if (key == "pid") Lock.Pid = std::stoll(value);
      else if (key == "start") Lock.Start = std::stoull(value);
      else if (key == "since") Lock.Since = std::stoll(value);
    } catch (const std::exception&) {
      return;
    }
  }
  Lock.Parsed = header && !Lock.Token.empty() && Lock.Pid > 0;
}

// Reads the lock file Name without following a link and without opening anything but a regular file.
TLockFile ReadLock(int Folder, const char* Name) {
  TLockFile lock;
  struct stat st {};
  if (fstatat(Folder, Name, &st, AT_SYMLINK_NOFOLLOW) != 0) return lock;
  lock.Exists = true;
  lock.Modified = st.st_mtim;
  if (!S_ISREG(st.st_mode)) return lock;
  lock.Regular = true;
  TFileDescriptor fd(openat(Folder, Name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) lock.Exists = false;
    return lock;
  }
  RefreshAttributes(fd.Fd());
  if (fstat(fd.Fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxLockSize) return lock;
  lock.Modified = st.st_mtim;
  char buffer[kMaxLockSize + 1];
  ssize_t n;
  size_t done = 0;
  while (done < sizeof buffer && (n = read(fd.Fd(), buffer + done, sizeof buffer - done)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lock;
    done += static_cast<size_t>(n);
  }
  lock.Text.assign(buffer, done);
  Parse(lock);
  return lock;
}

struct TIdentity {
  std::string Host = ChecksumHostName();
  std::string Boot = CurrentBootId();
  std::string PidNs = PidNamespace();
  pid_t Pid = getpid();
  unsigned long long Start = ProcessStartTime(getpid());
};

std::string Content(const TIdentity& Me, const std::string& Token) {
  return "pallaston checksum lock\nhost: " + Me.Host + "\nboot: " + Me.Boot + "\npidns: " + Me.PidNs +
         "\npid: " + std::to_string(Me.Pid) + "\nstart: " + std::to_string(Me.Start) +
         "\nsince: " + std::to_string(static_cast<long long>(time(nullptr))) + "\ntoken: " + Token + "\n";
}

std::string NewToken(const TIdentity& Me) {
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const long long t = static_cast<long long>(time(nullptr)) ^ reinterpret_cast<intptr_t>(&bytes);
    std::memcpy(bytes, &t, sizeof bytes);
  }
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  return std::to_string(Me.Pid) + "-" + std::to_string(Me.Start) + "-" + hex;
}

// Whether the lock's holder is a process of this very machine that no longer runs (its pid is free, or
// given to a process started at another time).
bool HolderGone(const TLockFile& Lock, const TIdentity& Me) {
  if (!Lock.Parsed || Lock.Boot.empty() || Lock.Boot != Me.Boot || Lock.PidNs.empty() || Lock.PidNs != Me.PidNs)
    return false;
  if (Lock.Pid <= 0 || Lock.Pid > 0x7fffffff) return false;
  return !ProcessRuns(static_cast<pid_t>(Lock.Pid), Lock.Start);
}

// Flushed to the server, so that a waiter on another host reads it; a share that cannot flush on request
// writes it on its own.
bool Flush(int Fd) { return fsync(Fd) == 0 || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP; }

bool WriteAll(int Fd, const std::string& Text) {
  size_t done = 0;
  while (done < Text.size()) {
    const ssize_t n = write(Fd, Text.data() + done, Text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether an exclusive create of Name in Folder that failed with errno failed because the name is taken.
// sshfs answers so with EPERM where another host made the file since this one last looked (its protocol
// knows no "exists"): then the name is there.
bool Taken(int Folder, const char* Name) {
  if (errno == EEXIST) return true;
  const int error = errno;
  struct stat there {};
  const bool taken = fstatat(Folder, Name, &there, AT_SYMLINK_NOFOLLOW) == 0;
  errno = error;
  return taken;
}

enum class TBreak { Removed, LetGo, NotStale, Busy, Failed };

// Removes the lock file that Judged describes, once this waiter holds the breaker and has found it still
// the very same file: a holder gone (Gone), or, by the share's clock, not refreshed for Stale.
TBreak BreakLock(int Folder, const TLockFile& Judged, bool Gone, const TIdentity& Me, std::chrono::milliseconds Stale,
                 std::string& Error) {
  TFileDescriptor breaker(
      openat(Folder, TChecksumLock::BreakerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
  if (!breaker.Valid()) {
    if (!Taken(Folder, TChecksumLock::BreakerName)) {
      Error = std::string(TChecksumLock::BreakerName) + ": " + std::strerror(errno);
      return TBreak::Failed;
    }
    // Another waiter takes the lock over right now, or one was killed doing so: its breaker goes on the
    // same terms as a lock (its time is never refreshed: it is held only for a moment).
    const TLockFile other = ReadLock(Folder, TChecksumLock::BreakerName);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const bool old = other.Exists && now.tv_sec - other.Modified.tv_sec >= static_cast<time_t>(Stale.count() / 1000);
    if (other.Exists && other.Regular && (HolderGone(other, Me) || old)) {
      const TLockFile again = ReadLock(Folder, TChecksumLock::BreakerName);
      if (again.Exists && again.Text == other.Text && Same(again.Modified, other.Modified))
        unlinkat(Folder, TChecksumLock::BreakerName, 0);
    }
    return TBreak::Busy;
  }
  struct TRemoveBreaker {
    int Folder;
    ~TRemoveBreaker() { unlinkat(Folder, TChecksumLock::BreakerName, 0); }
  } removeBreaker{Folder};
  struct stat mine {};
  if (!WriteAll(breaker.Fd(), Content(Me, NewToken(Me))) || !Flush(breaker.Fd()) || fstat(breaker.Fd(), &mine) != 0) {
    Error = std::string(TChecksumLock::BreakerName) + ": " + std::strerror(errno);
    return TBreak::Failed;
  }
  const TLockFile now = ReadLock(Folder, TChecksumLock::FileName);
  if (!now.Exists) return TBreak::LetGo;  // by its holder, meanwhile
  if (now.Text != Judged.Text || !Same(now.Modified, Judged.Modified)) return TBreak::NotStale;
  if (!Gone) {
    // The share's clock: the breaker was made just now.
    struct timespec limit = now.Modified;
    limit.tv_sec += static_cast<time_t>(Stale.count() / 1000);
    if (Before(mine.st_mtim, limit)) return TBreak::NotStale;
  }
  if (unlinkat(Folder, TChecksumLock::FileName, 0) != 0 && errno != ENOENT) {
    Error = std::string("cannot remove the stale lock ") + TChecksumLock::FileName + ": " + std::strerror(errno);
    return TBreak::Failed;
  }
  return TBreak::Removed;
}

std::string Seconds(std::chrono::milliseconds Time) {
  const long long ms = Time.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}
}  // namespace

std::string ChecksumHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return Clean(name);
}

TChecksumLock::TTimes TChecksumLock::Times() {
  std::lock_guard<std::mutex> guard(GTimesLock);
  return GTimes;
}

void TChecksumLock::SetTimes(const TTimes& Times) {
  std::lock_guard<std::mutex> guard(GTimesLock);
  GTimes = Times;
}

std::string TChecksumLock::Acquire(int Folder, const TChecksumLockWait& Wait) {
  Release();
  const TTimes times = Times();
  const TIdentity me;
  const std::string token = NewToken(me);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + times.Wait;
  auto lastServerLook = start - kServerClockLook;
  std::string waitedFor;  // the holder that a wait began for
  std::chrono::milliseconds pause{20};
  for (;;) {
    if (Wait.Stop && Wait.Stop()) return "stopped while waiting for the lock of " + std::string(kChecksumFile);
    TFileDescriptor fd(openat(Folder, FileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    if (fd.Valid()) {
      if (!WriteAll(fd.Fd(), Content(me, token)) || !Flush(fd.Fd())) {
        const std::string why = std::strerror(errno);
        fd.Close();
        unlinkat(Folder, FileName, 0);
        return "cannot write the lock " + std::string(FileName) + ": " + why;
      }
      FFolder = Folder;
      FFd = std::move(fd);
      FToken = token;
      StartRefresher();
      if (!waitedFor.empty() && Wait.Log) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        Wait.Log("Waited " + std::to_string(waited.count() + 1) + " s at most for the lock of " + kChecksumFile +
                 ", held by " + waitedFor);
      }
      return "";
    }
    if (!Taken(Folder, FileName)) return "cannot make the lock " + std::string(FileName) + ": " + std::strerror(errno);
    const TLockFile lock = ReadLock(Folder, FileName);
    // Let go just now: tried again soon, while there is time. Not at once: a share that caches names
    // (sshfs) may refuse the new file for a moment still, while the file itself is gone.
    if (!lock.Exists && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (lock.Exists && !lock.Regular)
      return std::string(FileName) + " in the target folder is not a file (a link or a folder?): " + kChecksumFile +
             " cannot be locked; remove it";
    const bool gone = HolderGone(lock, me);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const bool oldByOurClock = now.tv_sec - lock.Modified.tv_sec >= static_cast<time_t>(times.Stale.count() / 1000);
    const auto steady = std::chrono::steady_clock::now();
    if (lock.Exists && (gone || oldByOurClock || steady - lastServerLook >= kServerClockLook)) {
      lastServerLook = steady;
      std::string error;
      const TBreak broken = BreakLock(Folder, lock, gone, me, times.Stale, error);
      if (broken == TBreak::Failed) return error;
      if (broken == TBreak::LetGo) continue;
      if (broken == TBreak::Removed) {
        if (Wait.Log && lock.Parsed)
          Wait.Log("Took over the lock of " + std::string(kChecksumFile) + " that " + lock.Holder() + " left: " +
                   (gone ? "the process is gone" : "not refreshed since " + LocalTime(lock.Modified.tv_sec)));
        else if (Wait.Log)
          Wait.Log("Took over the lock of " + std::string(kChecksumFile) + " left without a holder's name, not refreshed since " +
                   LocalTime(lock.Modified.tv_sec));
        continue;
      }
    }
    if (waitedFor.empty() && Wait.Waiting)
      Wait.Waiting("Waiting up to " + Seconds(times.Wait) + " for the lock of " + kChecksumFile + ", held by " +
                   lock.Holder() + "...");
    if (waitedFor.empty()) waitedFor = lock.Holder();
    if (steady >= deadline)
      return std::string(kChecksumFile) + " was not free within " + Seconds(times.Wait) + ": its lock " + FileName +
             " is held by " + lock.Holder();
    // A waiter sleeps in short steps (a stop request is seen at once) and a little longer each round.
    const auto until = std::min(deadline, steady + pause);
    while (std::chrono::steady_clock::now() < until) {
      if (Wait.Stop && Wait.Stop()) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    }
    if (Wait.Alive) Wait.Alive();
    pause = std::min(pause * 2, std::chrono::milliseconds(500 + static_cast<int>(token.back() % 16) * 20));
  }
}

std::string TChecksumLock::Check() const {
  if (!FFd.Valid()) return "the lock of " + std::string(kChecksumFile) + " is not held";
  const TLockFile now = ReadLock(FFolder, FileName);
  if (!now.Exists) return "its lock " + std::string(FileName) + " was removed by another";
  if (now.Token != FToken) return "its lock was taken over by " + now.Holder();
  return "";
}

void TChecksumLock::Release() {
  StopRefresher();
  if (!FFd.Valid()) return;
  const bool mine = Check().empty();
  FFd.Close();
  if (mine) unlinkat(FFolder, FileName, 0);
  FFolder = -1;
  FToken.clear();
}

void TChecksumLock::StartRefresher() {
  const std::chrono::milliseconds every = Times().Refresh;
  FRefreshStop = false;
  const int fd = FFd.Fd();
  FRefresher = std::thread([this, every, fd] {
    std::unique_lock<std::mutex> guard(FRefreshLock);
    while (!FRefreshWake.wait_for(guard, every, [this] { return FRefreshStop; })) {
      guard.unlock();
      // Written, not touched: a write takes the time of the share's own clock, by which a waiter on another
      // host judges the lock, where a share may set a time asked for by this host's clock (sshfs does).
      // The byte is the one already there; flushed, so that the server has the new time now.
      if (pwrite(fd, "p", 1, 0) == 1) Flush(fd);
      guard.lock();
    }
  });
}

void TChecksumLock::StopRefresher() {
  if (!FRefresher.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(FRefreshLock);
    FRefreshStop = true;
  }
  FRefreshWake.notify_all();
  FRefresher.join();
}
