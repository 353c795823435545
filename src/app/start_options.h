#pragma once
// What the command line of the window program asks for.

#include <QString>
#include <QStringList>

struct TStartOptions {
  QString SettingsFile;      // --config PATH, else the program's path with ".ini" appended when that file
                             // exists, else /etc/pallaston/pallaston.ini
  QString LogFolder;         // where saved run logs go (see RunLogFolder)
  bool Help = false;         // --help or -h: print the usage and end
  bool Version = false;      // --version: print the version and end
  bool Automaticmode = false;  // "/A" in any letter case
  QString Error;             // a malformed command line ("--config" without a path)
};

// Arguments without the program name. ExecutablePath is the full path of the running program.
TStartOptions ParseStartOptions(const QStringList& Arguments, const QString& ExecutablePath);

// The text printed for --help.
QString StartUsage();
