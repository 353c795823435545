#pragma once
// How work reaches the front end's main (user-interface) thread. The window program implements it with
// queued Qt invocations, the command line with a queue that its main loop drains.

#include <functional>

class TDispatcher {
public:
  virtual ~TDispatcher() = default;
  // Runs Work on the main thread and returns when it has run. Called on the main thread, it runs Work at once.
  virtual void Synchronize(const std::function<void()>& Work) = 0;
  // Runs Work on the main thread later, after everything queued before it.
  virtual void Queue(std::function<void()> Work) = 0;
  // On the main thread: runs what is queued until Done() answers true (the "process messages" wait of a run).
  virtual void ProcessUntil(const std::function<bool()>& Done) = 0;
};
