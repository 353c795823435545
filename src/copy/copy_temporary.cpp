#include "copy/copy_temporary.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {
// A fixed buffer: a signal handler can neither allocate nor take a lock.
char GName[NAME_MAX + 1];
std::atomic<int> GFolder{-1};
std::atomic<bool> GRegistered{false};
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
