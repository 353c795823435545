/*
 * Synchronize runs work at once on the main thread, and from any other thread queues it and blocks
 * until the main thread has run it, passing on its exception; ProcessUntil is the main thread's
 * loop that runs queued items one by one.
 */
#include "run/queue_dispatcher.h"

#include <chrono>
#include <exception>

TQueueDispatcher::TQueueDispatcher() : FMainThread(std::this_thread::get_id()) {}

void TQueueDispatcher::Synchronize(const std::function<void()>& Work) {
  if (std::this_thread::get_id() == FMainThread) {
    Work();
    return;
  }
  // The caller waits for done, so the queued item may hold these locals by reference.
  std::mutex doneLock;
  std::condition_variable doneSignal;
  bool done = false;
  std::exception_ptr error;
  Queue([&] {
    try {
      Work();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> guard(doneLock);
    done = true;
    doneSignal.notify_all();
  });
  std::unique_lock<std::mutex> guard(doneLock);
  doneSignal.wait(guard, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

void TQueueDispatcher::Queue(std::function<void()> Work) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FQueue.push_back(std::move(Work));
  }
  FWake.notify_all();
}

void TQueueDispatcher::ProcessUntil(const std::function<bool()>& Done) {
  while (!Done()) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> guard(FLock);
      // Done is looked at only between items, so the loop ends at most one item or about 100 ms
      // after it turns true.
      if (FQueue.empty()) FWake.wait_for(guard, std::chrono::milliseconds(100));
      if (!FQueue.empty()) {
        work = std::move(FQueue.front());
        FQueue.pop_front();
      }
    }
    // The work may itself wait here again (a run starts its next job from inside a job's end).
    if (work) work();
    if (FOnIdle) FOnIdle();
  }
}
