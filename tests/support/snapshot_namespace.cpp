/*
 * Forks a child that enters the mount namespace of the snapshot behind DeviceObject and runs Body
 * there, leaving the parent's mounts untouched. The child writes Body's text into a pipe and
 * exits; the parent reads to end of file and reaps it.
 */
#include "support/snapshot_namespace.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "shadowcopy/service/snapshot_mounts.h"

std::string InSnapshotNamespace(const std::string& DeviceObject, const std::function<std::string()>& Body) {
  // The mount list is gathered before the fork, in the parent.
  const TSnapshotMounts mounts = SnapshotMountsOf(DeviceObject);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "error: pipe";
  pid_t pid = fork();
  if (pid < 0) return "error: fork";
  if (pid == 0) {
    close(out[0]);
    std::string error;
    std::string text = EnterSnapshotMountNamespace(mounts, error) ? Body() : "error: " + error;
    for (size_t done = 0; done < text.size();) {
      ssize_t n = write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // _exit skips the exit handlers and static destructors inherited from the parent.
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  // Read returns 0 only when the child's write end closes at its exit, since the parent closed its
  // own copy above.
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}
