// pallaston-cli run: the whole run without a window.

#include <unistd.h>

#include <ctime>
#include <iostream>

#include "boottest/boot_test_slot.h"
#include "cli/cli_config_check.h"
#include "cli/cli_dry_run.h"
#include "cli/run_report.h"
#include "run/queue_dispatcher.h"
#include "cli/cli_log_view.h"
#include "cli/cli_settings_check.h"
#include "cli/command.h"
#include "config/u_settings.h"
#include "run/interrupt_signals.h"
#include "run/run_controller.h"
#include "run/run_lock.h"
#include "report/u_htmlresult.h"
#include "shadowcopy/service/linux_snapshot_service.h"
#include "util/journal_stream.h"
#include "util/textcase.h"

namespace {
// Every job succeeded, but the report mail, a shutdown request or the metrics file did not.
constexpr int kStatusEndOfRunFailed = 3;
// No job ran: without the run lock two runs could copy into the same targets at once.
constexpr int kStatusRunLockFailed = 1;

// The log says only "Theadende: ..." for a failed job; a cron mail or a journal reader also wants to
// know which job and which source entry, without the HTML report.
void PrintFailedJobs(const TResultInfoList& Results, const TCopyFileList& Jobs) {
  // One result per job, in job order; one record per source entry, in entry order.
  for (size_t k = 0; k < Results.Count(); ++k) {
    const TResultInfo& result = Results[k];
    if (result.Result()) continue;
    std::string text = "Job \"" + result.Description() + "\" fehlgeschlagen";
    if (!result.Comment().empty()) text += ": " + result.Comment();
    const std::vector<std::string>* entries =
        k < static_cast<size_t>(Jobs.Count()) ? &Jobs[static_cast<int>(k)]->Filenames() : nullptr;
    const size_t plain = text.size();
    for (size_t i = 0; i < result.SourceInfo().Count(); ++i) {
      const TSourceFileInfo& source = result.SourceInfo()[i];
      if (source.Result()) continue;
      std::string name = source.Filename();
      if (name.empty() && entries && i < entries->size()) name = (*entries)[i];
      text += "; " + name + (source.Comment().empty() ? "" : ": " + source.Comment());
    }
    if (text.size() == plain && result.Comment().empty()) text += " (der Grund steht im Log)";
    CliError(text);
  }
}

// The report of the finished run for --json and the metrics textfile.
TRunReport MakeRunReport(const TRunController& Controller, const TSettings& Settings, int ExitStatus) {
  TRunReport report;
  report.ExitStatus = ExitStatus;
  report.EndTime = static_cast<int64_t>(time(nullptr));
  report.Terminated = Controller.RunTerminated();
  report.EndOfRun = Controller.EndOfRunOutcomes();
  const TResultInfoList& results = Controller.ResultInfoList();
  for (size_t k = 0; k < results.Count(); ++k) {
    const TResultInfo& r = results[k];
    TJobReport job;
    job.Description = r.Description();
    job.Succeeded = r.Result();
    const std::vector<std::string>* entries =
        k < static_cast<size_t>(Settings.CopyFileList().Count()) ? &Settings.CopyFileList()[static_cast<int>(k)]->Filenames()
                                                                  : nullptr;
    std::vector<std::string> fallback;
    for (size_t i = 0; i < r.SourceInfo().Count(); ++i) {
      const TSourceFileInfo& source = r.SourceInfo()[i];
      if (source.GenerationsKept() > 0 || !source.PrunedGenerations().empty() || !source.Way().empty() ||
          !source.DamagedCopies().empty() || source.Verified() != 0)
        job.History.push_back({source.Filename(), source.GenerationsKept(), source.PrunedGenerations(), source.Way(),
                               source.BytesWritten(), source.BytesRead(), source.DamagedCopies(), source.Verified()});
      if (source.Result()) {
        job.Bytes += source.Filesize();
        job.Files += source.FileCount();
      } else if (source.Filename().empty() && entries && i < entries->size()) {
        fallback.push_back((*entries)[i] + (source.Comment().empty() ? "" : ": " + source.Comment()));
      }
    }
    // The same lines as the report mail's section on the failed jobs.
    if (!job.Succeeded) {
      std::vector<std::string> lines = FailureReasonLines(r, Controller.JobReasonLines(k));
      if (lines.empty()) lines = fallback;
      for (const std::string& line : lines) job.Reason += (job.Reason.empty() ? "" : "\n") + line;
    }
    // A job given up while it copied never counted its entries: what it wrote is what it copied.
    if (r.SourceInfo().Count() == 0) job.Bytes = r.BytesWritten();
    job.Duration = r.Duration();
    job.DestinationFree = r.DestinationFree();
    job.DestinationSize = r.DestinationSize();
    job.FreeSpaceWarning = r.FreeSpaceWarning();
    for (const TJobBootTest& test : Controller.BootTests()) {
      if (test.Job != k) continue;
      job.BootTested = true;
      job.BootTest = test.Result;
    }
    if (k < static_cast<size_t>(Settings.CopyFileList().Count())) {
      const TCopyFile& copyJob = *Settings.CopyFileList()[static_cast<int>(k)];
      if (Utf8ToLower(Settings.Programm().SnapshotProvider()) == "none") {
        job.Provider = "none";
      } else {
        for (const TSourceVolumePlan& plan : PlanSnapshots(copyJob, Settings.Programm()))
          job.Provider += (job.Provider.empty() ? "" : ", ") + plan.MountPoint + ": " +
                          (plan.Provider.empty() ? std::string("none") : plan.Provider);
      }
    }
    report.Jobs.push_back(std::move(job));
  }
  return report;
}

// --json PATH: "-" is standard output.
void WriteJsonResult(const std::string& Path, const TRunReport& Report) {
  const std::string json = RunReportJson(Report);
  if (Path == "-") {
    std::cout << json << std::flush;
    return;
  }
  const std::string error = WriteFileAtomically(Path, json, 0644);
  if (!error.empty()) CliError("the JSON result cannot be written: " + error);
}

const char kRootReason[] =
    "run needs root: it snapshots the source volumes and records the snapshots in the state folder, reads every "
    "source file whatever its owner, wakes and pings the destinations and writes into their shares; start it "
    "as root (sudo, or the systemd unit pallaston.service). run --dry-run shows what a run would do";

int RunRun(const TCliContext& Context) {
  bool dryRun = false;
  std::string jsonPath;
  for (size_t i = 0; i < Context.Args.size(); ++i) {
    const std::string& a = Context.Args[i];
    if (a == "--dry-run") {
      dryRun = true;
    } else if (a == "--json" && i + 1 < Context.Args.size()) {
      jsonPath = Context.Args[++i];
    } else if (a.rfind("--json=", 0) == 0) {
      jsonPath = a.substr(7);
    } else {
      CliError(a == "--json" ? "--json needs a path (\"-\" for standard output)" : "run takes no arguments but --dry-run and --json PATH: \"" + a + "\"");
      return 2;
    }
  }
  // Said at once, not after a minute of waiting for a ping that an unprivileged process cannot send.
  if (!dryRun && geteuid() != 0) {
    CliError(kRootReason);
    return 2;
  }
  TSettings settings;
  settings.SetOnShowMessage([](const std::string& Text) { CliError(Text); });
  // A run only reads its settings: a password it cannot decipher fails the mail, and the file keeps it
  // for the day the right key file is back.
  settings.SetReadOnly(true);
  settings.SetLogFolder(Context.LogFolder);
  try {
    settings.LoadFromFile(Context.ConfigPath);
  } catch (const std::exception& e) {
    CliError("settings " + Context.ConfigPath + ": " + e.what());
    return 2;
  }
  // The loader has said why it could not read the file; a run on the defaults would do nothing.
  if (settings.ReadFailed()) return 2;
  if (access(Context.ConfigPath.c_str(), F_OK) != 0) {
    CliError("settings file " + Context.ConfigPath + " not found");
    return 2;
  }
  WarnAboutReplacedSettings(Context.ConfigPath, settings);
  if (dryRun) {
    if (geteuid() != 0) CliError("not root: the probes of the snapshot providers may fail where a run would not");
    if (jsonPath.empty()) return DryRun(settings, std::cout);
    // The planned result; with "-" it alone goes to standard output.
    TRunReport planned;
    planned.DryRun = true;
    planned.ExitStatus = DryRun(settings, jsonPath == "-" ? std::cerr : std::cout, &planned);
    planned.EndTime = static_cast<int64_t>(time(nullptr));
    WriteJsonResult(jsonPath, planned);
    return planned.ExitStatus;
  }
  if (settings.CopyFileList().Count() == 0) {
    CliError("no copy jobs in " + Context.ConfigPath);
    return 1;
  }

  // One run at a time: a second run of the same settings does not start.
  TRunLock lock;
  switch (lock.TryAcquire(settings.Filename(), settings.Programm().SnapshotStateDir())) {
    case TRunLock::TState::Busy:
      CliError("another run with these settings is going on (" +
               (lock.HolderPid() > 0 ? "process " + std::to_string(lock.HolderPid()) : std::string("process unknown")) +
               ", lock file " + lock.Filename() + "); this run does not start");
      return RunLockedExitStatus;
    case TRunLock::TState::Failed:
      // Without the guard two runs could copy into the same targets at once.
      CliError("cannot take the run lock (" + lock.Error() + "); this run does not start");
      return kStatusRunLockFailed;
    default:
      break;
  }

  // A boot test killed with its run leaves its folder (and perhaps its domain) for this start to clear.
  for (const std::string& line : ClearLeftBootTest(settings.Programm().SnapshotStateDir())) CliError(line);

  // The service's own lines (why a snapshot failed, that live files are read) go to standard error: in
  // the log they could fall between a "..." line and the line that replaces it.
  TSnapshotServiceOptions snapshotOptions;
  snapshotOptions.Provider = settings.Programm().SnapshotProvider();
  snapshotOptions.WritersDir = settings.Programm().WritersDir();
  snapshotOptions.StateDir = settings.Programm().SnapshotStateDir();
  snapshotOptions.LibvirtURI = settings.Programm().LibvirtURI();
  try {
    RegisterLinuxSnapshotService(snapshotOptions);
  } catch (const std::exception& e) {
    CliError(std::string("snapshot service: ") + e.what());
    return 2;
  }

  TQueueDispatcher dispatcher;
  TRunController controller(settings, dispatcher);
  // With the JSON on standard output the log goes to standard error.
  const int logFd = jsonPath == "-" ? STDERR_FILENO : STDOUT_FILENO;
  const char* term = getenv("TERM");
  const bool dumb = term && std::string(term) == "dumb";
  TCliLogView view(logFd, isatty(logFd) == 1 && !dumb);
  view.SetJournal(IsJournalStream(logFd));
  controller.SetOnAddLog([&](const std::string& Line, bool Replace) { view.AddLine(Line, Replace); });
  controller.SetOnStartProgress([&](int64_t) { view.StartProgress(); });
  controller.SetOnUpdateProgress([&](int64_t Position, const std::string& Speed) { view.UpdateProgress(Position, Speed); });
  controller.SetOnEndProgress([&] { view.EndProgress(); });

  // The first request ends the run: the running job stops (its snapshot and its partial copy are
  // removed) and no further job starts. The second ends the program at once.
  TInterruptGuard interrupts("\npallaston-cli: abgebrochen (ein Snapshot des Jobs wird beim nächsten Start entfernt)\n");
  bool terminationRequested = false;
  dispatcher.SetOnIdle([&] {
    if (terminationRequested || interrupts.Count() == 0) return;
    terminationRequested = true;
    std::cerr << "\npallaston-cli: Abbruch angefordert: der laufende Job wird beendet, weitere Jobs werden nicht "
                 "gestartet (erneut Strg+C beendet sofort)"
              << std::endl;
    controller.TerminateRun();
  });
  controller.StartRun();
  view.Finish();
  PrintFailedJobs(controller.ResultInfoList(), settings.CopyFileList());
  int status = controller.ResultInfoList().Result() ? 0 : 1;
  bool endFailed = false;
  for (const auto& o : controller.EndOfRunOutcomes()) {
    if (o.Succeeded) continue;
    endFailed = true;
    CliError(o.Step == "mail"           ? "the report mail was not sent: " + o.Error
             : o.Step == "shutdownfile" ? "the shutdown file for " + o.Name + " was not written: " + o.Error
                                        : "the shutdown request for " + o.Name + " failed: " + o.Error);
  }
  if (status == 0 && endFailed) status = kStatusEndOfRunFailed;
  // An ended run says so the way the shell expects of a program stopped by a signal.
  if (interrupts.Signal() != 0) status = 128 + interrupts.Signal();

  // Only when asked for: naming the providers probes the source volumes again.
  const std::string& metrics = settings.Programm().MetricsFile();
  if (jsonPath.empty() && metrics.empty()) return status;
  TRunReport report = MakeRunReport(controller, settings, status);
  if (!metrics.empty()) {
    const std::string error = WriteFileAtomically(metrics, RunMetricsText(report, ReadSmallFile(metrics)), 0644);
    // A monitor that reads a stale file would report the last night as this one: the run must not pass.
    if (!error.empty()) {
      CliError("the metrics file cannot be written: " + error);
      if (status == 0) status = report.ExitStatus = kStatusEndOfRunFailed;
    }
  }
  if (!jsonPath.empty()) WriteJsonResult(jsonPath, report);
  return status;
}

TCliCommandRegistration registration(
    {"run", "[--dry-run] [--json PATH]",
     "runs every copy job (the same as /A)\n"
     "  --dry-run    everything but the copy, the shutdown and the mail: wakes and waits for the computers,\n"
     "               waits for the target folders, names each volume's snapshot provider, compares free\n"
     "               space with the job's size and the limits (status 0: every job would run, 1: not)\n"
     "  --json PATH  writes the run's result as JSON to PATH when the run ends (atomically); \"-\" writes it\n"
     "               to standard output and the log to standard error; with --dry-run the planned result\n"
     "               (\"dry_run\": true; reason says why a job would fail)\n"
     "A run needs root; started by another user it ends at once with status 2.\n"
     "Status: 0 every job succeeded, 1 a job failed (or the run lock could not be taken), 2 wrong command\n"
     "line, unreadable settings or not root,\n"
     "3 every job succeeded but the report mail, a shutdown file, a shutdown request or the metrics file\n"
     "failed, 75 another run of these settings is going on, 128+N ended by signal N.\n"
     "[Program] MetricsFile names a node_exporter textfile written at the end of each run.",
     RunRun});
}  // namespace
