#pragma once
// A worker thread in the manner the copy engine and the snapshot worker expect: created suspended or
// running, started once, asked to terminate by a flag that the work polls, joined by its owner.

#include <atomic>
#include <thread>

class TThread {
public:
  explicit TThread(bool CreateSuspended);
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  // A derived class must call WaitFor() in its own destructor: once the derived part is gone the
  // thread may no longer run its Execute.
  virtual ~TThread();

  // Starts the work of a thread created suspended; later calls do nothing.
  void Start();
  void Resume() { Start(); }
  // Asks the work to stop at its next look at Terminated().
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  // True once Execute has returned (or thrown).
  bool Finished() const { return FFinished.load(); }
  bool Started() const { return FStarted; }
  bool CreateSuspended() const { return FCreateSuspended; }
  // Blocks until Execute has returned; safe to call more than once and from the thread itself (then a no-op).
  void WaitFor();

protected:
  // The base cannot start the thread in its own constructor (the derived part does not exist yet), so a
  // thread created "not suspended" is started by the derived constructor's last statement: Start().
  virtual void Execute() = 0;

private:
  void Run();

  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  bool FStarted = false;
  bool FCreateSuspended;
};
