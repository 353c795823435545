#include "util/writer_temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "util/process_start.h"

std::string WriterTemporaryName(const std::string& Name) {
  static std::atomic<unsigned long long> next{0};
  // Asked anew each time: a child made by fork is another writer.
  return Name + "." + std::to_string(getpid()) + "." + std::to_string(ProcessStartTime(getpid())) + "." +
         std::to_string(next.fetch_add(1)) + ".tmp";
}

namespace {
// Splits "<name>.<pid>.<start>.<n>.tmp"; false for any other name.
bool SplitTemporaryName(const std::string& Entry, std::string& Name, long long& Pid, unsigned long long& Start) {
  const std::string suffix = ".tmp";
  if (Entry.size() <= suffix.size() || Entry.compare(Entry.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  // The three numbers before ".tmp", each after a dot.
  size_t end = Entry.size() - suffix.size(), dots[3];
  for (int i = 0; i < 3; ++i) {
    if (end == 0) return false;
    size_t dot = Entry.rfind('.', end - 1);
    if (dot == std::string::npos || dot + 1 == end) return false;
    for (size_t k = dot + 1; k < end; ++k)
      if (Entry[k] < '0' || Entry[k] > '9') return false;
    dots[i] = dot;
    end = dot;
  }
  Name = Entry.substr(0, dots[2]);
  Pid = std::stoll(Entry.substr(dots[2] + 1, dots[1] - dots[2] - 1));
  Start = std::stoull(Entry.substr(dots[1] + 1, dots[0] - dots[1] - 1));
  return !Name.empty() && Pid > 0;
}
}  // namespace

int RemoveDeadWriterTemporaries(int Folder, const std::function<bool(const std::string& Name)>& Matches) {
  int listFd = openat(Folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return 0;
  DIR* dir = fdopendir(listFd);
  if (!dir) {
    close(listFd);
    return 0;
  }
  std::vector<std::string> dead;
  while (dirent* e = readdir(dir)) {
    std::string entry = e->d_name, name;
    long long pid = 0;
    unsigned long long start = 0;
    try {
      if (!SplitTemporaryName(entry, name, pid, start) || !Matches(name)) continue;
    } catch (const std::exception&) {
      continue;  // numbers too long for a pid or a start time: not ours
    }
    if (ProcessStartTime(static_cast<pid_t>(pid)) != start) dead.push_back(entry);
  }
  closedir(dir);
  // In a folder that others can write, a name says nothing about who made the file: there only this
  // account's own files are taken for its writers' leftovers.
  struct stat folder {};
  const bool shared = fstat(Folder, &folder) != 0 || folder.st_uid != geteuid() ||
                      ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0);
  int removed = 0;
  for (const std::string& entry : dead) {
    struct stat st {};
    if (fstatat(Folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        (!shared || st.st_uid == geteuid()) && unlinkat(Folder, entry.c_str(), 0) == 0)
      ++removed;
  }
  return removed;
}

std::string ReplaceFileAt(int Folder, const std::string& Name, const std::string& TemporaryBase,
                          const std::string& Text, mode_t Mode) {
  // A temporary that a killed writer left beside the file goes now; a running writer's stays.
  RemoveDeadWriterTemporaries(Folder, [&](const std::string& Base) { return Base == TemporaryBase; });
  const std::string temporary = WriterTemporaryName(TemporaryBase);
  const int fd = openat(Folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode);
  if (fd < 0) return temporary + ": " + std::strerror(errno);
  std::string error;
  size_t done = 0;
  while (done < Text.size()) {
    const ssize_t n = write(fd, Text.data() + done, Text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "nothing written";
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (error.empty() && fchmod(fd, Mode) != 0) error = std::strerror(errno);
  if (error.empty() && fsync(fd) != 0) error = std::strerror(errno);
  if (close(fd) != 0 && error.empty()) error = std::strerror(errno);
  if (error.empty() && renameat(Folder, temporary.c_str(), Folder, Name.c_str()) != 0) error = std::strerror(errno);
  if (!error.empty()) {
    unlinkat(Folder, temporary.c_str(), 0);
    return error;
  }
  // The rename itself has to reach the disk too.
  fsync(Folder);
  return std::string();
}
