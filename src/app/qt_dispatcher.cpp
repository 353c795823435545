#include "app/qt_dispatcher.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

TQtDispatcher::TQtDispatcher(QObject* Parent) : QObject(Parent) {}

void TQtDispatcher::Synchronize(const std::function<void()>& Work) {
  if (QThread::currentThread() == thread()) {
    Work();
    return;
  }
  // Queued work ahead of this call runs first, as a blocking queued call joins the same queue.
  QMetaObject::invokeMethod(this, [&Work] { Work(); }, Qt::BlockingQueuedConnection);
}

void TQtDispatcher::Queue(std::function<void()> Work) {
  QMetaObject::invokeMethod(this, [Work = std::move(Work)] { Work(); }, Qt::QueuedConnection);
}

void TQtDispatcher::ProcessUntil(const std::function<bool()>& Done) {
  // The timer wakes the loop now and then, so a condition that changes without an event is seen too.
  QTimer Wake;
  Wake.start(20);
  while (!Done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}
