#pragma once
// The dispatcher of the window program: work from other threads reaches the user-interface thread
// through Qt's queued invocations, which keep their order.

#include <QObject>

#include "run/dispatcher.h"

class TQtDispatcher : public QObject, public TDispatcher {
  Q_OBJECT
public:
  explicit TQtDispatcher(QObject* Parent = nullptr);
  void Synchronize(const std::function<void()>& Work) override;
  void Queue(std::function<void()> Work) override;
  void ProcessUntil(const std::function<bool()>& Done) override;
};
