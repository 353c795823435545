#pragma once
// A program as it runs in a container: in a PID namespace of its own, with its own /proc (in a mount
// namespace of its own that still sees the host's mounts, so the test's volumes and folders are there).
// The namespace's process 1 is a small init that starts Body as process 2 and then only reaps, so the
// namespace, and whatever Body left running in it, outlives Body until the object ends.

#include <sys/types.h>

#include <functional>
#include <string>

#include "util/file_descriptor.h"

class TPidNamespaceChild {
 public:
  explicit TPidNamespaceChild(const std::function<int()>& Body);
  ~TPidNamespaceChild();  // kills the whole namespace and reaps it
  TPidNamespaceChild(const TPidNamespaceChild&) = delete;
  TPidNamespaceChild& operator=(const TPidNamespaceChild&) = delete;

  bool Ok() const { return FInit > 0 && FBody > 0; }
  // Body's pid here (2 inside the namespace).
  pid_t BodyPid() const { return FBody; }
  // Kills Body only and waits (bounded) for its end; the namespace lives on.
  void KillBody();
  // Whether Body has ended (and been reaped) within Seconds.
  bool WaitForBodyEnd(int Seconds);
  // Kills the namespace's every process.
  void KillAll();

 private:
  pid_t FHelper = 0;  // our child, which made the namespace and waits for its init
  pid_t FInit = 0;    // the namespace's process 1, as seen here
  pid_t FBody = 0;
  TFileDescriptor FInitFd, FBodyFd;  // pidfds: a signal never reaches a later process of the same pid
};

// A line that Body writes into a pipe made before, read within Seconds; empty when none came. The pipe's
// write end stays open in the namespace's init as well: a Body that fails never ends a plain read.
std::string ReadLineWithin(int Fd, int Seconds);
