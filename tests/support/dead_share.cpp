/*
 * Runs a body in a grandchild behind a FUSE mount that nobody serves. The child unshares its mount
 * namespace and makes every mount private so the new mount does not reach other namespaces. It
 * then mounts FUSE over a /dev/fuse descriptor it keeps, forks the body, and waits with a
 * deadline. Setup errors reach the parent as text on a pipe; the parent reads until the child
 * closes its end, then reaps the child.
 */
#include "support/dead_share.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {
// Exit codes of the namespace process itself, above what a body uses.
constexpr int kSetupFailed = 200;

// Polls every 20 ms instead of blocking, so the deadline can end the wait. It returns -1 when
// waitpid fails and -2 once the deadline has passed.
int WaitWithLimit(pid_t Pid, std::chrono::steady_clock::time_point Deadline) {
  for (;;) {
    int status = 0;
    pid_t r = waitpid(Pid, &status, WNOHANG);
    if (r == Pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > Deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
}  // namespace

int WithDeadShare(const std::string& MountPoint, int LimitSeconds, const std::function<int()>& Body,
                  std::string* Error) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    close(report[0]);
    // Any text written to the pipe makes the parent answer -1, whatever the exit status.
    auto fail = [&](const char* What) {
      std::string text = std::string(What) + ": " + std::strerror(errno);
      if (write(report[1], text.data(), text.size()) < 0) {
      }
      _exit(kSetupFailed);
    };
    if (unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount --make-rprivate /");
    int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) fail("open /dev/fuse");
    std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
    // The fd= option hands the kernel this connection. Since nothing ever reads it, every request
    // on the mount waits.
    if (mount("pallaston-dead", MountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      fail("mount fuse");
    // Closing the report end before forking means the body never holds it, and the parent's read
    // ends with no text, which marks success.
    close(report[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(LimitSeconds);
    pid_t body = fork();
    if (body == 0) {
      // The body drops its copy so that only this process holds the connection, and closing it
      // here aborts every waiting call.
      close(fuse);
      _exit(Body());
    }
    int status = body < 0 ? kSetupFailed : WaitWithLimit(body, deadline);
    // The connection goes with its last descriptor: every call still waiting on the share returns.
    close(fuse);
    if (status == -2) {
      kill(body, SIGKILL);
      WaitWithLimit(body, std::chrono::steady_clock::now() + std::chrono::seconds(30));
      status = 124;
    }
    // A lazy detach does not fail on a busy mount.
    umount2(MountPoint.c_str(), MNT_DETACH);
    // A failed wait (-1) is reported as 200.
    _exit(status < 0 ? kSetupFailed : status);
  }
  close(report[1]);
  std::string setupError;
  char buffer[512];
  // This read blocks until the write end is closed: at 410 on success, or by _exit after a setup
  // failure.
  for (ssize_t n; (n = read(report[0], buffer, sizeof(buffer))) > 0;) setupError.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!setupError.empty()) {
    if (Error) *Error = setupError;
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
