/*
 * Rereads the raw SnapshotProvider from the file and compares it, lowered, with what the loaded
 * settings use. A difference means the loader replaced an unknown value, and it is reported once.
 */
#include "cli/cli_settings_check.h"

#include "cli/command.h"
#include "config/inifile.h"
#include "config/u_settings.h"
#include "util/textcase.h"

void WarnAboutReplacedSettings(const std::string& ConfigPath, const TSettings& Settings) {
  TIniFile ini(ConfigPath);
  const std::string stored = ini.ReadString("Program", "SnapshotProvider", "");
  if (!stored.empty() && Utf8ToLower(stored) != Settings.Programm().SnapshotProvider())
    CliError("SnapshotProvider=" + stored + " is unknown (auto, btrfs, reflink, libvirt or none); \"" +
             Settings.Programm().SnapshotProvider() + "\" is used");
}
