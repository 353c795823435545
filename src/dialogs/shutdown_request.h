#pragma once
// The "Shutdown" buttons of the computer dialogs: the request runs on a thread of its own, and when it
// has ended a message box says how it went, so a command that fails (or never answers) is not mistaken
// for one that worked.

#include <QString>
#include <functional>
#include <string>

#include "remote/u_shutdown.h"

class QWidget;
class TBackgroundWork;

// The sentence the message box shows for a request to ComputerName.
QString ShutdownOutcomeText(const QString& ComputerName, const TShutdownOutcome& Outcome);

// Starts the request unless Work is busy (then false). Done runs first when it has ended, then the box.
bool StartShutdownRequest(TBackgroundWork& Work, QWidget* Parent, const QString& ComputerName,
                          const std::string& CommandTemplate, std::function<void()> Done);
