/*
 * Runs one job at a time on a std::thread and hands its end back to the owning object through a
 * queued call. After the work, the thread touches only the shared TOwner, under its mutex. The
 * destructor and Abandon clear that owner's pointer, so a late end reaches nothing. FBusy spans
 * from Start to Finished or Abandon. The busy cursor is set in Start and restored once by
 * whichever of Finished, Abandon or the destructor sees FBusy still true.
 */
#include "dialogs/background_work.h"

#include <QApplication>
#include <QCursor>

TBackgroundWork::TBackgroundWork(QObject* Parent) : QObject(Parent) {}

// The pointer is cleared under the lock before the join, so the thread's last step cannot queue a
// call to an object being destroyed.
TBackgroundWork::~TBackgroundWork() {
  if (FOwner) {
    std::lock_guard<std::mutex> Guard(FOwner->Mutex);
    FOwner->Work = nullptr;
  }
  if (FThread.joinable()) FThread.join();
  if (FBusy) QApplication::restoreOverrideCursor();
}

bool TBackgroundWork::Start(const QString& Description, std::function<void()> Work, std::function<void()> Done) {
  if (FBusy) return false;
  if (FThread.joinable()) FThread.join();
  FBusy = true;
  FDescription = Description;
  FDone = std::move(Done);
  FOwner = std::make_shared<TOwner>();
  FOwner->Work = this;
  QApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
  FThread = std::thread([Owner = FOwner, Work = std::move(Work)] {
    try {
      Work();
    } catch (...) {
      // Work reports its own failures through what it captured; an escaped exception must not end the program.
    }
    std::lock_guard<std::mutex> Guard(Owner->Mutex);
    // The call is queued, so Finished and Done run on this object's thread, where widgets may be
    // touched. Holding the lock keeps the destructor from passing the check-and-post in between.
    if (Owner->Work) QMetaObject::invokeMethod(Owner->Work, &TBackgroundWork::Finished, Qt::QueuedConnection);
  });
  return true;
}

void TBackgroundWork::Abandon() {
  if (!FBusy) return;
  {
    std::lock_guard<std::mutex> Guard(FOwner->Mutex);
    FOwner->Work = nullptr;
  }
  FThread.detach();
  FDone = nullptr;
  FBusy = false;
  QApplication::restoreOverrideCursor();
}

void TBackgroundWork::Finished() {
  if (!FBusy) return;  // abandoned after its end was already on its way
  if (FThread.joinable()) FThread.join();
  FBusy = false;
  QApplication::restoreOverrideCursor();
  // Done is moved out before it runs, so a Done that calls Start again keeps the new FDone.
  std::function<void()> Done = std::move(FDone);
  FDone = nullptr;
  if (Done) Done();
  emit Ended();
}
