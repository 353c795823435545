/*
 * One handler for SIGINT, SIGTERM and SIGHUP counts them in atomics and, on the first, writes a
 * byte into a self-pipe so a main loop waiting on Fd() wakes. The state is file-level: the
 * constructor resets it and saves the old handlers, the destructor restores them and closes the
 * pipe.
 */
#include "run/interrupt_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "copy/copy_worker.h"

namespace {
constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, 3> GOld{};
std::atomic<int> GInterrupts{0};
std::atomic<int> GSignal{0};
const char* GExitText = "";
// The self-pipe: the handler writes a byte, the main loop wakes up.
int GPipe[2] = {-1, -1};

void OnInterrupt(int Signal) {
  // fetch_add returns the earlier count, so this branch runs from the second signal on and uses
  // only calls allowed in a handler; _exit skips destructors, and SIGTERM (15) ends with status
  // 143.
  if (GInterrupts.fetch_add(1) >= 1) {
    StopCopyWorkersFromSignal();
    ssize_t ignored = write(STDERR_FILENO, GExitText, strlen(GExitText));
    (void)ignored;
    _exit(128 + Signal);
  }
  GSignal.store(Signal);
  // write may change errno under the interrupted code.
  const int saved = errno;
  if (GPipe[1] >= 0) {
    ssize_t ignored = write(GPipe[1], "!", 1);
    (void)ignored;
  }
  errno = saved;
}
}  // namespace

TInterruptGuard::TInterruptGuard(const char* ExitText) {
  GExitText = ExitText ? ExitText : "";
  GInterrupts.store(0);
  GSignal.store(0);
  if (pipe2(GPipe, O_CLOEXEC | O_NONBLOCK) != 0) GPipe[0] = GPipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignals.size(); ++i) {
    sigaction(kSignals[i], nullptr, &GOld[i]);
    if (GOld[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &action, nullptr);
  }
}

TInterruptGuard::~TInterruptGuard() {
  for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &GOld[i], nullptr);
  for (int& fd : GPipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

int TInterruptGuard::Count() const { return GInterrupts.load(); }
int TInterruptGuard::Signal() const { return GSignal.load(); }
int TInterruptGuard::Fd() const { return GPipe[0]; }

void TInterruptGuard::Drain() const {
  char buffer[64];
  while (GPipe[0] >= 0 && read(GPipe[0], buffer, sizeof buffer) > 0) {
  }
}
