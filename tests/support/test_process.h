#pragma once
// What every test program does first, before a test starts a thread.

#include <unistd.h>

#include <string>

#include "support/mount_namespace.h"

// Each test runs as a process of its own, beside others (ctest -j). A run of the program removes every
// snapshot of a killed owner that it finds on the mounted volumes, which would take away another test's
// snapshot while that test looks at it. So the volumes that a test mounts are kept in a mount namespace of
// its process (and of the programs it starts), out of the sight of every other test and of the host.
inline void KeepTheTestsMountsToItself() {
  std::string ignored;
  if (geteuid() == 0) EnterPrivateMountNamespace(ignored);
}
