#pragma once
// Ctrl+C, SIGTERM and SIGHUP in a program that runs copy jobs (pallaston-cli run, the window program).
// The first such signal only asks: the handler notes it, and the program's main thread, told by Count()
// or by the descriptor Fd() becoming readable, ends the run in order (the running job stops, its snapshot
// and its partial copy are removed, no further job starts, the end-of-run steps follow). The second ends
// the program at once: the copy workers are told to stop (each removes its partial copy and ends; one
// stuck on a dead share is not waited for), the exit text goes to standard error, and the status is
// 128+N, as the shell expects of a program ended by signal N.

class TInterruptGuard {
public:
  // Installs the handlers until the guard goes, when the old ones come back. A signal that the caller
  // ignores (nohup, a background job) stays ignored. ExitText (a literal: it is read by the handler) is
  // what the second signal says on standard error. One guard at a time.
  explicit TInterruptGuard(const char* ExitText);
  ~TInterruptGuard();
  TInterruptGuard(const TInterruptGuard&) = delete;
  TInterruptGuard& operator=(const TInterruptGuard&) = delete;

  // The signals received since the guard was made, and the number of the last one (0: none).
  int Count() const;
  int Signal() const;
  // Readable once a signal has arrived, for a main loop that waits on descriptors; Drain empties it.
  int Fd() const;
  void Drain() const;
};
