#include "cli/cli_dry_run.h"

#include <glob.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cli/cli_config_check.h"
#include "cli/run_report.h"
#include "config/inifile.h"
#include "config/keep_policy.h"
#include "copy/copy_room.h"
#include "config/u_settings.h"
#include "remote/u_ping.h"
#include "remote/u_wol.h"

namespace {
constexpr int64_t GB = int64_t(1) << 30;

std::string Size(int64_t Bytes) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f GB", static_cast<double>(Bytes) / static_cast<double>(GB));
  return buffer;
}

bool FreeSpace(const std::string& Path, int64_t& Free) {
  struct statvfs st {};
  if (statvfs(Path.c_str(), &st) != 0) return false;
  Free = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  return true;
}

// What an entry's files take: their bytes, what their copies need at the destination (a sparse file only
// its allocated blocks, as the copy judges it), and what copies of the same names already there hold.
struct TEntrySize {
  int64_t Bytes = 0;
  int64_t Needed = 0;
  int64_t Held = 0;
  int64_t Present = 0;  // files with a copy of the same name there
  int64_t Files = 0;
};

// Held counts a copy's blocks only where replacing it gives them back. With history the old copy stays as a generation, and what counts is that it is there.
void AddEntry(const std::string& Entry, const std::string& Destination, TEntrySize& Size) {
  glob_t matches {};
  if (glob(Entry.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
      struct stat st {};
      if (stat(matches.gl_pathv[i], &st) != 0 || !S_ISREG(st.st_mode)) continue;
      Size.Bytes += st.st_size;
      Size.Needed += FullCopyNeeds(st);
      ++Size.Files;
      const std::string path = matches.gl_pathv[i];
      struct stat old {};
      if (lstat((Destination + "/" + path.substr(path.rfind('/') + 1)).c_str(), &old) != 0 || !S_ISREG(old.st_mode))
        continue;
      ++Size.Present;
      Size.Held += FreedByRemoving(old);
    }
  }
  globfree(&matches);
}
}  // namespace

int DryRun(const TSettings& Settings, std::ostream& Out, TRunReport* Planned) {
  // Every line as it is known: the waits take minutes.
  Out << std::unitbuf;
  const TProgramm& program = Settings.Programm();
  int status = 0;
  const TCopyFileList& jobs = Settings.CopyFileList();
  for (int i = 0; i < jobs.Count(); ++i) {
    const TCopyFile& job = *jobs[i];
    bool ok = true;
    TJobReport jobPlan;
    jobPlan.Description = job.Description();
    // Each line that makes the job fail is also its planned reason.
    const auto failing = [&](const std::string& Line) {
      Out << Line;
      if (!jobPlan.Reason.empty()) jobPlan.Reason += '\n';
      jobPlan.Reason.append(Line, 2, Line.size() - 3);
      ok = false;
    };
    Out << "Job " << i << " \"" << job.Description() << "\":\n";
    const TDestination* computer = Settings.Computerlist().Computer(job.DestinationGUID());
    if (!computer) {
      failing("  computer: missing (no computer has the GUID of the job); the run would pass the job over\n");
      status = 1;
      if (Planned) Planned->Jobs.push_back(std::move(jobPlan));
      continue;
    }
    Out << "  computer: " << computer->Computername() << " (" << computer->IPAddress() << ")\n";
    if (job.WOL()) {
      try {
        WakeOnLan(computer->MACAddress(), computer->BCAddress(), computer->WOLPort());
        Out << "  wake: sent to " << computer->MACAddress() << " via " << computer->BCAddress() << ":"
            << computer->WOLPort() << "\n";
      } catch (const std::exception& e) {
        Out << "  wake: cannot send: " << e.what() << "\n";
      }
      TPing ping;
      ping.SetAddress(computer->IPAddress());
      ping.SetTimeout(1000);
      const auto start = std::chrono::steady_clock::now();
      bool answered = false;
      for (int attempt = 0; attempt < program.TimeOutWOL() && !answered; ++attempt) {
        answered = ping.Ping() > 0;
        if (!answered) std::this_thread::sleep_until(start + std::chrono::seconds(attempt + 1));
      }
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      if (answered) {
        Out << "  ping: answered after " << waited.count() << " s\n";
      } else {
        failing("  ping: no answer within " + std::to_string(program.TimeOutWOL()) + " s (TimeOutWOL)" +
                (ping.ErrorText().empty() ? "" : ": " + ping.ErrorText()) + "\n");
      }
    }
    // The target folder, waited for as the run does.
    const bool allowLocal = [&] {
      TIniFile ini(Settings.Filename());
      return ini.ReadBool("Program", "AllowLocalTarget", false);
    }();
    std::string target = TargetFolderProblem(job.DestinationPath(), allowLocal);
    const auto start = std::chrono::steady_clock::now();
    while (!target.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(program.TimeOutStartUp())) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      target = TargetFolderProblem(job.DestinationPath(), allowLocal);
    }
    if (target.empty()) {
      Out << "  target: " << job.DestinationPath() << " reachable\n";
    } else {
      failing("  target: not reachable within " + std::to_string(program.TimeOutStartUp()) + " s (TimeOutStartUp): " +
              target + "\n");
    }
    for (const TSourceVolumePlan& plan : PlanSnapshots(job, program)) {
      if (plan.Provider.empty()) {
        failing("  snapshot of " + plan.MountPoint + ": no provider can serve it: " + plan.Reason + "\n");
      } else {
        Out << "  snapshot of " << plan.MountPoint << ": " << plan.Provider << "\n";
      }
      jobPlan.Provider += (jobPlan.Provider.empty() ? "" : ", ") + plan.MountPoint + ": " +
                          (plan.Provider.empty() ? std::string("none") : plan.Provider);
      int64_t free = 0;
      if (FreeSpace(plan.MountPoint, free))
        Out << "  free on " << plan.MountPoint << ": " << Size(free)
            << (free < int64_t(program.GWSource()) * GB ? " (below GWSource, the report will warn)" : "") << "\n";
    }
    TEntrySize size;
    for (const std::string& entry : job.Filenames()) {
      const int64_t before = size.Files;
      AddEntry(entry, job.DestinationPath(), size);
      if (size.Files == before) {
        failing("  source " + entry + ": nothing to copy\n");
      }
    }
    const int64_t bytes = size.Bytes, files = size.Files;
    Out << "  size: " << files << " files, " << Size(bytes) << "\n";
    int64_t free = 0;
    if (target.empty() && FreeSpace(job.DestinationPath(), free)) {
      Out << "  free on target: " << Size(free);
      // Without history an old copy gives its place to the new one when that is the only way it fits; with
      // history a night whose last copies are there may write only their changed blocks into clones, which
      // the copy learns only as it reads. Neither is known here for sure, so both are a warning.
      const bool history = JobPolicy(program.Keep(), job.Keep()).KeepsHistory();
      const bool mayFit = history ? size.Present > 0 : free + size.Held >= size.Needed;
      if (free >= size.Needed) {
        if (free - size.Needed < int64_t(program.GWDestination()) * GB) {
          Out << " (below GWDestination after the copy, the report will warn)";
          jobPlan.FreeSpaceWarning = true;
        }
      } else if (mayFit) {
        Out << " - less than the job needs (" << Size(size.Needed) << "); "
            << (history ? "with history, copies that are there may take only their changed blocks"
                        : "the old copies there give their place to the new ones")
            << ", so the run may still fit";
        jobPlan.FreeSpaceWarning = true;
      } else {
        Out << " - not enough for the job";
        jobPlan.Reason += (jobPlan.Reason.empty() ? "" : "\n") + std::string("free on target: ") + Size(free) +
                          " - not enough for the job";
        ok = false;
      }
      jobPlan.DestinationFree = free;
      Out << "\n";
    }
    Out << "  " << (ok ? "would run" : "would fail") << "\n";
    if (!ok) status = 1;
    jobPlan.Succeeded = ok;
    jobPlan.Bytes = bytes;
    jobPlan.Files = files;
    if (Planned) Planned->Jobs.push_back(std::move(jobPlan));
  }
  const TEMail& mail = Settings.EMail();
  Out << "Mail: " << (mail.Active() ? "would be sent to " + std::to_string(mail.Recipients().size()) + " recipients via " +
                                          mail.SMTPServer() + ":" + std::to_string(mail.SMTPPort())
                                    : std::string("off"))
      << "\n";
  for (int i = 0; i < jobs.Count(); ++i)
    if (jobs[i]->ShutdownDestination())
      Out << "Shutdown: would ask " << Settings.Computerlist().GetComputername(jobs[i]->DestinationGUID()) << "\n";
  return status;
}
