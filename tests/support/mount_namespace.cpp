#include "support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {
std::atomic<bool> GEntered{false};
}

bool InPrivateMountNamespace() {
  if (GEntered.load()) return true;
  struct stat own {}, host {};
  if (stat("/proc/self/ns/mnt", &own) != 0 || stat("/proc/1/ns/mnt", &host) != 0) return false;
  return own.st_ino != host.st_ino || own.st_dev != host.st_dev;
}

bool EnterPrivateMountNamespace(std::string& Error) {
  if (GEntered.load()) return true;
  // Fails with EINVAL once a second thread shares our filesystem context: then only a caller that made
  // the namespace before its threads started can place mounts.
  if (unshare(CLONE_NEWNS) != 0) {
    Error = std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    return InPrivateMountNamespace();
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    Error = std::string("cannot detach the mount namespace from the host's: ") + std::strerror(errno);
    return false;
  }
  GEntered.store(true);
  return true;
}
