#include "support/pid_namespace_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "support/child_processes.h"
#include "util/pid_namespace.h"

namespace {

[[noreturn]] void InitMain(const std::function<int()>& Body, int Go) {
  // Our own /proc, as a container has: its pids are those of this namespace.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    _exit(120);
  const pid_t body = fork();
  if (body == 0) {
    // Held until the test has found it: a quick Body must not be gone (and reaped) before.
    char c;
    if (read(Go, &c, 1) != 1) _exit(124);
    close(Go);
    _exit(Body());
  }
  close(Go);
  if (body < 0) _exit(121);
  // Process 1 adopts whatever Body leaves behind; it stays until the test kills it.
  for (;;) {
    if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) pause();
  }
}

int PidFd(pid_t Pid) { return static_cast<int>(syscall(SYS_pidfd_open, Pid, 0)); }

}  // namespace

TPidNamespaceChild::TPidNamespaceChild(const std::function<int()>& Body) {
  int fds[2], go[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  if (pipe2(go, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  FHelper = fork();
  if (FHelper == 0) {
    close(fds[0]);
    close(go[1]);
    // A test program that dies takes the namespace with it: the helper dies with it, the init with the helper.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWPID) != 0) _exit(122);
    const pid_t init = fork();
    if (init == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      InitMain(Body, go[0]);
    }
    const int32_t pid = init;
    if (write(fds[1], &pid, sizeof(pid)) != sizeof(pid)) _exit(123);
    if (init > 0) waitpid(init, nullptr, 0);
    _exit(0);
  }
  close(fds[1]);
  close(go[0]);
  int32_t init = 0;
  if (FHelper > 0 && read(fds[0], &init, sizeof(init)) == sizeof(init) && init > 0) {
    // The helper reaps the init only once it has ended: until then the pid is surely the init's.
    FInitFd.Reset(PidFd(init));
    if (FInitFd.Valid()) FInit = init;
  }
  close(fds[0]);
  // Body is process 2 of the namespace, the first child of its init.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (FInit > 0 && !FBody && std::chrono::steady_clock::now() < deadline) {
    for (pid_t child : ChildProcessesOf(FInit)) {
      TFileDescriptor fd(PidFd(child));
      // Checked once the descriptor is open: it then names this very process.
      if (fd.Valid() && PidInOwnNamespace(child) == 2) {
        FBody = child;
        FBodyFd = std::move(fd);
        break;
      }
    }
    if (!FBody) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (write(go[1], "g", 1) != 1) FBody = 0;
  close(go[1]);
}

TPidNamespaceChild::~TPidNamespaceChild() {
  KillAll();
  if (FHelper > 0) waitpid(FHelper, nullptr, 0);
}

void TPidNamespaceChild::KillBody() {
  if (FBodyFd.Valid()) syscall(SYS_pidfd_send_signal, FBodyFd.Fd(), SIGKILL, nullptr, 0);
  WaitForBodyEnd(20);
}

bool TPidNamespaceChild::WaitForBodyEnd(int Seconds) {
  if (!FBodyFd.Valid()) return true;
  // Ended, and reaped by the init: until then it is a zombie that /proc still shows with its start time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  while (syscall(SYS_pidfd_send_signal, FBodyFd.Fd(), 0, nullptr, 0) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void TPidNamespaceChild::KillAll() {
  // The namespace ends with its process 1: the kernel kills every other process in it.
  if (FInitFd.Valid()) syscall(SYS_pidfd_send_signal, FInitFd.Fd(), SIGKILL, nullptr, 0);
  FInitFd.Close();
}

std::string ReadLineWithin(int Fd, int Seconds) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p {Fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::string();
    char c;
    if (read(Fd, &c, 1) != 1) return std::string();
    if (c == '\n') return line;
    line += c;
  }
}
