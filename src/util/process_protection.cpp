#include "util/process_protection.h"

#include <sys/prctl.h>
#include <sys/resource.h>

bool ProtectProcessMemory() {
  const struct rlimit noCore {0, 0};
  const bool limited = setrlimit(RLIMIT_CORE, &noCore) == 0;
  // Not dumpable also means: no ptrace by the same user, and /proc/PID owned by root.
  const bool hidden = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return limited && hidden;
}
