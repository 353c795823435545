// pallaston-cli config check: every problem of the settings file, before the night's run finds it.

#include <iostream>

#include "cli/cli_config_check.h"
#include "cli/command.h"
#include "config/u_settings.h"
#include "util/hardlink_protection.h"

namespace {
// Loads the file strictly through CheckSettingsFile and prints each problem prefixed with the
// path. It then prints the snapshot provider chosen for each planned volume, and the hard-link
// warning if there is one. Only problems decide the exit status, so provider lines and the warning
// alone still return 0.
int RunConfigCheck(const TCliContext& Context) {
  if (!Context.Args.empty()) {
    CliError("config check takes no arguments");
    return 2;
  }
  TSettings settings;
  std::vector<TJobPlan> plans;
  const std::vector<TSettingsProblem> problems = CheckSettingsFile(Context.ConfigPath, settings, &plans);
  for (const TSettingsProblem& p : problems) std::cout << Context.ConfigPath << ": " << FormatProblem(p) << "\n";
  // Volumes with an empty Provider print nothing here; the reason a volume cannot be served
  // arrives among the problems.
  for (const TJobPlan& job : plans)
    for (const TSourceVolumePlan& volume : job.Volumes)
      if (!volume.Provider.empty())
        std::cout << Context.ConfigPath << ": job \"" << job.Description << "\": snapshot of " << volume.MountPoint
                  << " by " << volume.Provider << "\n";
  if (const std::string warning = HardlinkProtectionWarning(); !warning.empty())
    std::cout << Context.ConfigPath << ": warning: " << warning << "\n";
  if (problems.empty()) {
    // The counts come from the settings CheckSettingsFile loaded, for example "no problems found
    // (2 computers, 5 copy jobs)".
    std::cout << Context.ConfigPath << ": no problems found (" << settings.Computerlist().Count() << " computers, "
              << settings.CopyFileList().Count() << " copy jobs)\n";
    return 0;
  }
  // Exactly one gives "1 problem"; any other count, such as 3, gives "3 problems".
  std::cout << Context.ConfigPath << ": " << problems.size() << (problems.size() == 1 ? " problem" : " problems") << "\n";
  return 1;
}

// The help text lists what the check reports. The status promise (0 only with no problem) rests on
// RunConfigCheck returning 1 whenever problems is non-empty.
TCliCommandRegistration registration(
    {"config check", "",
     "reads the settings strictly and reports every problem (status 0 only when there is none)\n"
     "Reports, each with its section and key: unknown sections and keys, keys and sections given more than\n"
     "once (only the first is read), values that are no number or\n"
     "otherwise not valid (and what is used instead), malformed GUIDs, IP and MAC addresses that do not\n"
     "parse, copy jobs whose computer is missing, source entries that are relative or do not exist, source\n"
     "volumes no snapshot provider can serve (and why; otherwise the provider each job gets), target folders that are missing or lie on the\n"
     "filesystem of \"/\" (unless AllowLocalTarget=1), and a settings file, its folder, the writers folder or\n"
     "a writer definition that someone other than root (or the caller) can change; numbers out of range\n"
     "(each with the value used instead), an unreadable SMTPCAFile with mail on, a Wake-on-LAN job whose\n"
     "computer has no usable MAC or broadcast address. A malformed GUID does not stop the check. Warns when\n"
     "the kernel does not protect hard links (fs.protected_hardlinks=0).\n"
     "Status: 0 no problem, 1 problems found, 2 wrong command line.",
     RunConfigCheck});
}  // namespace
