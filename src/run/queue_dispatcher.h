#pragma once
// A main thread without a window system as the run's user-interface thread (the command line, tests):
// work from other threads waits in a queue that the main thread drains while a run goes on.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "run/dispatcher.h"

class TQueueDispatcher : public TDispatcher {
public:
  // The thread that creates the dispatcher is its main thread.
  TQueueDispatcher();

  void Synchronize(const std::function<void()>& Work) override;
  void Queue(std::function<void()> Work) override;
  void ProcessUntil(const std::function<bool()>& Done) override;

  // Called on the main thread at least every 100 ms while ProcessUntil waits (signal flags are looked
  // at there, since a signal handler may not touch the queue).
  void SetOnIdle(std::function<void()> Value) { FOnIdle = std::move(Value); }

private:
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FQueue;
  std::thread::id FMainThread;
  std::function<void()> FOnIdle;
};
