/*
 * Chooses the settings file and run-log folder from where the running program lies: a program in a
 * system binary folder uses the system paths, while any other keeps its files beside it. Folders
 * are compared through Normal, so relative paths, links and trailing slashes compare equal.
 */
#include "config/settings_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {
std::string Normal(const std::string& Folder) {
  std::error_code error;
  // weakly_canonical resolves links only in the part of the path that exists; errors are not
  // reported, and the result is compared as it is.
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(Folder, error), error);
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}
}  // namespace

std::string DefaultSettingsFile(const std::string& Beside) {
  struct stat st {};
  if (!Beside.empty() && stat(Beside.c_str(), &st) == 0) return Beside;
  return SystemSettingsFile;
}

std::string FolderOf(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return Path.substr(0, slash);
}

bool IsInstalledProgram(const std::string& ExecutablePath) {
  if (ExecutablePath.empty()) return false;
  const std::string folder = Normal(FolderOf(ExecutablePath));
  if (folder == "/usr/bin" || folder == "/usr/local/bin" || folder == "/usr/sbin" || folder == "/usr/local/sbin")
    return true;
#ifdef PALLASTON_INSTALL_BINDIR
  return folder == Normal(PALLASTON_INSTALL_BINDIR);
#else
  return false;
#endif
}

std::string RunLogFolder(const std::string& SettingsFile, const std::string& ExecutablePath) {
  const std::string settingsFolder = FolderOf(SettingsFile);
  if (!IsInstalledProgram(ExecutablePath)) return settingsFolder;
  // An installed program whose settings file sits in its own folder keeps its logs there as well.
  if (Normal(settingsFolder) == Normal(FolderOf(ExecutablePath))) return settingsFolder;
  return SystemLogFolder;
}

std::string RunningProgramPath() {
  char buffer[4096];
  // readlink writes no terminating null, so one byte is held back and the string is cut at n.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}
