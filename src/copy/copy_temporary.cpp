#include "copy/copy_temporary.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {
// A fixed buffer: a signal handler can neither allocate nor take a lock.
char GPath[PATH_MAX];
std::atomic<bool> GRegistered{false};
}  // namespace

void RegisterCopyTemporary(const std::string& Path) {
  GRegistered.store(false);
  if (Path.size() >= sizeof(GPath)) return;
  std::memcpy(GPath, Path.c_str(), Path.size() + 1);
  GRegistered.store(true);
}

void ForgetCopyTemporary() { GRegistered.store(false); }

void UnlinkCopyTemporaryFromSignal() {
  if (GRegistered.exchange(false)) ::unlink(GPath);
}
