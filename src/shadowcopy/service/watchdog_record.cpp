/*
 * Writes and reads back key=value records of thaw watchdogs in a state folder, and uses them
 * before a freeze to end watchdogs whose owners have died. SaveWatchdogRecord writes a record
 * through ReplaceFileAt. FinishDeadWatchdogs lists the folder, parses each record with ReadRecord,
 * checks the owner and then the watchdog with FindProcess, and signals the watchdog through a
 * pidfd, so the signal cannot reach a process that later took the same pid. Every record of the
 * writer whose owner is gone is unlinked, whether or not a watchdog was found alive.
 */
#include "shadowcopy/service/watchdog_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "shadowcopy/service/snapshot_record.h"
#include "util/file_descriptor.h"
#include "util/guid.h"
#include "util/process_start.h"
#include "util/writer_temporary.h"

namespace {

const std::string Suffix = ".watchdog";

// Strict match: a name that is only ".watchdog" does not count.
bool EndsWith(const std::string& Text, const std::string& End) {
  return Text.size() > End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0;
}

// Only our own records of a folder nobody else can change are read: they name processes we signal.
bool ReadRecord(int Folder, const std::string& Name, TWatchdogRecord& Record) {
  // O_NOFOLLOW refuses a symlink put in place of a record. O_NONBLOCK keeps a FIFO from blocking
  // the open before fstat rejects it as not a regular file.
  TFileDescriptor fd(openat(Folder, Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd.Valid() || fstat(fd.Fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 022) != 0 || st.st_size > 65536)
    return false;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  // A short read, for example because the file shrank after fstat, rejects the record.
  if (read(fd.Fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  std::istringstream lines(text);
  std::string line;
  TWatchdogRecord r;
  try {
    while (std::getline(lines, line)) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      // Unknown keys are ignored and a repeated key keeps its last value, but a PidNamespace that
      // PidNamespaceFromText rejects voids the whole record.
      if (key == "Writer") r.Writer = value;
      else if (key == "Pid") r.Pid = static_cast<pid_t>(std::stol(value));
      else if (key == "StartTime") r.StartTime = std::stoull(value);
      else if (key == "OwnerPid") r.OwnerPid = static_cast<pid_t>(std::stol(value));
      else if (key == "OwnerStartTime") r.OwnerStartTime = std::stoull(value);
      else if (key == "PidNamespace" && !PidNamespaceFromText(value, r.PidNamespace)) return false;
      else if (key == "BootId") r.BootId = value;
    }
  } catch (...) {
    // std::stol and std::stoull throw on text that is not a number or is out of range, such as
    // "Pid=abc", and such a record counts as unreadable.
    return false;
  }
  // A missing Pid stays 0 and is refused, as is 1, so no record can steer the signalling at pid 0
  // or init.
  if (r.Pid <= 1) return false;
  Record = std::move(r);
  return true;
}

// True only if the pidfd became readable within Ms, which happens when the process ends. After an
// EINTR, poll starts again with the full Ms, so interruptions can stretch the wait.
bool WaitForEnd(int PidFd, int64_t Ms) {
  struct pollfd p {PidFd, POLLIN, 0};
  int n;
  while ((n = poll(&p, 1, static_cast<int>(Ms))) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// Every process of the session Sid (what the watchdog started lives in process groups of its own, but in
// its session).
void KillSession(pid_t Sid) {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not wholly numeric, such as "self", as well as pids 0 and 1.
    if (pid <= 1 || *end != '\0') continue;
    if (getsid(static_cast<pid_t>(pid)) == Sid) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  closedir(proc);
}

}  // namespace

// A random GUID plus the suffix, so names from different runs do not collide and
// FinishDeadWatchdogs can find them by suffix.
std::string NewWatchdogRecordName() { return GUIDToString(NewGUID()) + Suffix; }

std::string SaveWatchdogRecord(const std::string& Folder, const std::string& Name, const TWatchdogRecord& Record) {
  std::ostringstream text;
  std::string writer = Record.Writer;
  // A line break in the name would start a new key line in the record, so they become spaces and a
  // name such as "a\nPid=5" cannot set a Pid.
  for (char& c : writer)
    if (c == '\n' || c == '\r') c = ' ';
  text << "Writer=" << writer << "\nPid=" << Record.Pid << "\nStartTime=" << Record.StartTime
       << "\nOwnerPid=" << Record.OwnerPid << "\nOwnerStartTime=" << Record.OwnerStartTime << "\n";
  // Omitted when unknown, and ReadRecord then leaves PidNamespace at its default, as for old
  // records.
  if (Record.PidNamespace.Known()) text << "PidNamespace=" << PidNamespaceToText(Record.PidNamespace) << "\n";
  text << "BootId=" << Record.BootId << "\n";
  TFileDescriptor folder(open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // An empty answer means success, so an error always comes back as non-empty strerror text.
  if (!folder.Valid()) return std::strerror(errno);
  return ReplaceFileAt(folder.Fd(), Name, Name, text.str(), 0600);
}

std::vector<std::string> FinishDeadWatchdogs(const std::string& Folder, const std::string& Writer, int64_t BoundMs) {
  std::vector<std::string> lines;
  TFileDescriptor folder(open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The folder must pass the same owner and no-write-by-others rule as each record. A folder
  // anyone else could write yields no lines and no kills.
  if (!folder.Valid() || fstat(folder.Fd(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
    return lines;
  std::vector<std::string> names;
  // fdopendir consumes a duplicate, so closedir leaves folder open for the openat and unlinkat
  // calls. Names are gathered first so that unlinking cannot disturb readdir.
  if (DIR* dir = fdopendir(dup(folder.Fd()))) {
    while (dirent* e = readdir(dir))
      if (EndsWith(e->d_name, Suffix)) names.push_back(e->d_name);
    closedir(dir);
  }
  for (const std::string& name : names) {
    TWatchdogRecord r;
    // Unreadable records and records of other writers are left in place.
    if (!ReadRecord(folder.Fd(), name, r) || r.Writer != Writer) continue;
    // A living run's own watchdog, or one of a run we cannot see (it may well be living).
    if (FindProcess(r.OwnerPid, r.OwnerStartTime, r.BootId, r.PidNamespace) != TProcessPresence::Gone) continue;
    pid_t pid = 0;  // the watchdog's pid in our namespace
    TFileDescriptor pidfd;
    // Only a watchdog found Alive gets a pidfd. Otherwise nothing is signalled and the record is
    // just removed.
    if (FindProcess(r.Pid, r.StartTime, r.BootId, r.PidNamespace, &pid) == TProcessPresence::Alive)
      pidfd.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    // Checked after the descriptor is open: it then surely names the watchdog, not a later process of its pid.
    if (pidfd.Valid() && ProcessStartTime(pid) == r.StartTime) {
      // Read before the signal, while the watchdog surely still exists, so that its session is
      // known for the sweep below.
      const pid_t sid = getsid(pid);
      syscall(SYS_pidfd_send_signal, pidfd.Fd(), SIGTERM, nullptr, 0);
      std::string line = "Writer \"" + Writer + "\": the thaw watchdog " + std::to_string(pid) +
                         " of process " + std::to_string(r.OwnerPid) + ", which is gone, was ended before the freeze";
      // Example: with BoundMs 30000 it waits 30 s; if the watchdog is still there, it and its
      // session are killed and up to 5 s more are waited.
      if (!WaitForEnd(pidfd.Fd(), BoundMs)) {
        syscall(SYS_pidfd_send_signal, pidfd.Fd(), SIGKILL, nullptr, 0);
        // Only a real session other than our own is swept, so this process and its session are
        // never killed.
        if (sid > 1 && sid != getsid(0)) KillSession(sid);
        WaitForEnd(pidfd.Fd(), 5000);
        // BoundMs / 1000 truncates, so 1500 ms is reported as "1 s".
        line += " (killed: it did not stop within " + std::to_string(BoundMs / 1000) + " s)";
      }
      lines.push_back(line);
    }
    // Removed whether the watchdog was ended, was already gone or failed the start-time check.
    unlinkat(folder.Fd(), name.c_str(), 0);
  }
  return lines;
}
