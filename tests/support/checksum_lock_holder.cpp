/*
 * Forks a process that takes the checksum lock and talks to its parent over two pipes. The child
 * writes "held" and later "released" on one pipe, and waits for one byte on the other before
 * releasing. Reap clears FPid, so once the child has been reaped, Release and Kill do nothing
 * more.
 */
#include "support/checksum_lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "copy/checksum_lock.h"
#include "support/pid_namespace_child.h"

TChecksumLockHolder::TChecksumLockHolder(const std::string& FolderPath) {
  int held[2], orders[2];
  // On any failure here FPid stays -1, so Ok is false and Kill returns at once.
  if (pipe2(held, O_CLOEXEC) != 0) return;
  if (pipe2(orders, O_CLOEXEC) != 0) {
    close(held[0]);
    close(held[1]);
    return;
  }
  FPid = fork();
  if (FPid == 0) {
    close(held[0]);
    close(orders[1]);
    const int folder = open(FolderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    TChecksumLock lock;
    if (folder < 0 || !lock.Acquire(folder).empty()) _exit(1);
    if (write(held[1], "held\n", 5) != 5) _exit(1);
    char order = 0;
    if (read(orders[0], &order, 1) != 1) _exit(1);
    lock.Release();
    if (write(held[1], "released\n", 9) != 9) _exit(1);
    _exit(0);
  }
  close(held[1]);
  close(orders[0]);
  FHeld.Reset(held[0]);
  FOrders.Reset(orders[1]);
  // A failed fork leaves FPid at -1 and skips the read. Otherwise the constructor waits up to the
  // 30 passed to ReadLineWithin for the child's first line.
  FOk = FPid > 0 && ReadLineWithin(FHeld.Fd(), 30) == "held";
}

bool TChecksumLockHolder::Release() {
  // The checks short-circuit: the byte is sent only while a child exists, and true also needs the
  // child to have exited with 0.
  return FPid > 0 && write(FOrders.Fd(), "r", 1) == 1 && ReadLineWithin(FHeld.Fd(), 30) == "released" && Reap() == 0;
}

void TChecksumLockHolder::Kill() {
  if (FPid <= 0) return;
  kill(FPid, SIGKILL);
  Reap();
}

int TChecksumLockHolder::Reap() {
  int status = -1;
  if (FPid > 0 && waitpid(FPid, &status, 0) == FPid) FPid = 0;
  // The result is -1 when no child was reaped or a signal ended it, as after Kill's SIGKILL.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
