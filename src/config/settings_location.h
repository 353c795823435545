#pragma once
// Where the settings file and the saved run logs are when the command line names no settings file.
//
// A copy of the program that carries its settings beside it (a folder of its own, a build tree) keeps
// working as before; an installed program reads the system-wide file and writes its logs where the
// system keeps logs.

#include <string>

inline constexpr const char* SystemSettingsFile = "/etc/pallaston/pallaston.ini";
inline constexpr const char* SystemLogFolder = "/var/log/pallaston";

// Beside when that file exists, else SystemSettingsFile.
std::string DefaultSettingsFile(const std::string& Beside);

// The folder of ExecutablePath ("." when it has none).
std::string FolderOf(const std::string& Path);

// Whether the program at ExecutablePath lies in a folder of installed programs (/usr/bin,
// /usr/local/bin or the install prefix this program was built for).
bool IsInstalledProgram(const std::string& ExecutablePath);

// The folder for saved run logs and the job log: the settings file's folder when that is the program's
// own folder or the program is not installed; SystemLogFolder for an installed program.
std::string RunLogFolder(const std::string& SettingsFile, const std::string& ExecutablePath);

// The path of the running program (/proc/self/exe); empty when it cannot be read.
std::string RunningProgramPath();
