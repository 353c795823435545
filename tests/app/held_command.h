#pragma once
// A shutdown command for tests that stays running until the test lets it go: it notes its start and
// the machine it was given, waits for a release file (at most a minute), and notes its end.

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

class THeldCommand {
public:
  THeldCommand() {
    const QString Script = FDir.filePath(QStringLiteral("shutdown.sh"));
    QFile File(Script);
    if (File.open(QIODevice::WriteOnly)) {
      File.write(QStringLiteral("#!/bin/sh\n"
                                "echo \"$1\" >> '%1/started'\n"
                                "i=0\n"
                                "while [ ! -e '%1/release' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                                "echo \"$1\" >> '%1/ended'\n")
                     .arg(FDir.path())
                     .toUtf8());
      File.close();
      File.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
  }
  ~THeldCommand() { Release(); }
  // The template for the settings' shutdown command.
  QString Template() const { return FDir.filePath(QStringLiteral("shutdown.sh")) + QStringLiteral(" {machine}"); }
  bool Started() const { return QFile::exists(FDir.filePath(QStringLiteral("started"))); }
  bool Ended() const { return QFile::exists(FDir.filePath(QStringLiteral("ended"))); }
  // The machines it was started for, one per line.
  QString Machines() const {
    QFile File(FDir.filePath(QStringLiteral("started")));
    return File.open(QIODevice::ReadOnly) ? QString::fromUtf8(File.readAll()) : QString();
  }
  void Release() {
    QFile File(FDir.filePath(QStringLiteral("release")));
    if (File.open(QIODevice::WriteOnly)) File.close();
  }

private:
  QTemporaryDir FDir;
};
