#pragma once
// Settings files for the window tests: the snapshot service the main window registers keeps its records
// beside the file, not in the system's folder.

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <functional>

#include "config/u_settings.h"

inline void SeedSettingsFile(const QString& Path, const std::function<void(TSettings&)>& Fill = nullptr) {
  TSettings Settings;
  const QString State = QFileInfo(Path).dir().filePath(QStringLiteral("state"));
  Settings.Programm().SetSnapshotStateDir(State.toStdString());
  Settings.Programm().SetWritersDir(QFileInfo(Path).dir().filePath(QStringLiteral("writers.d")).toStdString());
  if (Fill) Fill(Settings);
  Settings.SaveToFile(Path.toStdString());
}
