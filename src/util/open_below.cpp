#include "util/open_below.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
int OpenAt2(int Root, const std::string& Relative, uint64_t Resolve) {
  open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = Resolve | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = syscall(SYS_openat2, Root, Relative.c_str(), &how, sizeof(how));
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);  // EAGAIN: a rename raced the look-up
  }
}
}  // namespace

TOpenBelow OpenBelow(int Root, const std::string& Relative) {
  TOpenBelow result;
  std::string relative = Relative;
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  if (relative.empty()) relative = ".";
  result.Fd = OpenAt2(Root, relative, RESOLVE_NO_SYMLINKS);
  if (result.Fd >= 0 || errno != ELOOP) {
    if (result.Fd < 0) result.Reason = std::strerror(errno);
    return result;
  }
  result.ThroughLink = true;
  result.Fd = OpenAt2(Root, relative, RESOLVE_BENEATH);
  if (result.Fd < 0) {
    result.Reason = errno == EXDEV ? "a symbolic link on the way leads out of the snapshot"
                                   : std::string("a symbolic link on the way leads nowhere (") + std::strerror(errno) + ")";
    return result;
  }
  struct stat file {};
  if (fstat(result.Fd, &file) != 0) {
    result.Reason = std::strerror(errno);
    close(result.Fd);
    result.Fd = -1;
    return result;
  }
  // Every prefix of the path that is itself a link: its owner must be root or the file's owner.
  for (size_t at = relative.find('/');; at = relative.find('/', at + 1)) {
    std::string prefix = at == std::string::npos ? relative : relative.substr(0, at);
    struct stat link {};
    if (fstatat(Root, prefix.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
        link.st_uid != 0 && link.st_uid != file.st_uid) {
      result.Reason = "the symbolic link " + prefix + " of user " + std::to_string(link.st_uid) +
                      " leads to a file of user " + std::to_string(file.st_uid);
      close(result.Fd);
      result.Fd = -1;
      return result;
    }
    if (at == std::string::npos) break;
  }
  return result;
}
