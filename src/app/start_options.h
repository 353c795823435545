#pragma once
// What the command line of the window program asks for.

#include <QString>
#include <QStringList>

struct TStartOptions {
  QString SettingsFile;      // --config PATH, else the program's path with ".ini" appended
  bool Automaticmode = false;  // "/A" in any letter case
  QString Error;             // a malformed command line ("--config" without a path)
};

// Arguments without the program name. ExecutablePath is the full path of the running program.
TStartOptions ParseStartOptions(const QStringList& Arguments, const QString& ExecutablePath);
