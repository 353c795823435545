#pragma once
// Work that may take minutes (a shutdown request, a mail to a server that does not answer) runs on a
// thread of its own, so the window that started it keeps painting and taking clicks. While it runs the
// busy cursor shows; Done runs afterwards on the thread of the owning object, through its event queue.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TBackgroundWork : public QObject {
  Q_OBJECT
public:
  explicit TBackgroundWork(QObject* Parent = nullptr);
  // Waits for work still running (it holds only copies of values, and its end is bounded by its own
  // time limits), unless it was abandoned.
  ~TBackgroundWork() override;

  // Starts Work unless work is running already (then false, nothing started). Work must not touch
  // widgets; Done may. Description names the work for the user ("Die Test-E-Mail").
  bool Start(const QString& Description, std::function<void()> Work, std::function<void()> Done);
  bool Busy() const { return FBusy; }
  const QString& Description() const { return FDescription; }
  // The program ends without waiting: the running work is left to itself and its Done never runs. Its
  // thread touches nothing of this object once abandoned.
  void Abandon();

signals:
  // Running work has ended and Done has run.
  void Ended();

private:
  void Finished();

  // What the thread reaches when it ends: this object, or nothing once it is gone or has given up.
  struct TOwner {
    std::mutex Mutex;
    TBackgroundWork* Work = nullptr;
  };
  std::shared_ptr<TOwner> FOwner;
  std::thread FThread;
  std::function<void()> FDone;
  QString FDescription;
  bool FBusy = false;
};
