#include "dialogs/background_work.h"

#include <QApplication>
#include <QCursor>

TBackgroundWork::TBackgroundWork(QObject* Parent) : QObject(Parent) {}

TBackgroundWork::~TBackgroundWork() {
  if (FThread.joinable()) FThread.join();
  if (FBusy) QApplication::restoreOverrideCursor();
}

bool TBackgroundWork::Start(std::function<void()> Work, std::function<void()> Done) {
  if (FBusy) return false;
  if (FThread.joinable()) FThread.join();
  FBusy = true;
  FDone = std::move(Done);
  QApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
  FThread = std::thread([this, Work = std::move(Work)] {
    try {
      Work();
    } catch (...) {
      // Work reports its own failures through what it captured; an escaped exception must not end the program.
    }
    QMetaObject::invokeMethod(this, &TBackgroundWork::Finished, Qt::QueuedConnection);
  });
  return true;
}

void TBackgroundWork::Finished() {
  if (FThread.joinable()) FThread.join();
  FBusy = false;
  QApplication::restoreOverrideCursor();
  std::function<void()> Done = std::move(FDone);
  FDone = nullptr;
  if (Done) Done();
}
