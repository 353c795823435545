#pragma once
// Work that may take minutes (a shutdown request, a mail to a server that does not answer) runs on a
// thread of its own, so the window that started it keeps painting and taking clicks. While it runs the
// busy cursor shows; Done runs afterwards on the thread of the owning object, through its event queue.

#include <QObject>
#include <functional>
#include <thread>

class TBackgroundWork : public QObject {
  Q_OBJECT
public:
  explicit TBackgroundWork(QObject* Parent = nullptr);
  // Waits for work still running: it holds only copies of values, and its end is bounded by its own
  // time limits.
  ~TBackgroundWork() override;

  // Starts Work unless work is running already (then false, nothing started). Work must not touch
  // widgets; Done may.
  bool Start(std::function<void()> Work, std::function<void()> Done);
  bool Busy() const { return FBusy; }

private:
  void Finished();

  std::thread FThread;
  std::function<void()> FDone;
  bool FBusy = false;
};
