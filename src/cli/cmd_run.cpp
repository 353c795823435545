// pallaston-cli run: the whole run without a window.

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <iostream>

#include "run/queue_dispatcher.h"
#include "cli/cli_log_view.h"
#include "cli/cli_settings_check.h"
#include "cli/command.h"
#include "copy/copy_temporary.h"
#include "config/u_settings.h"
#include "run/run_controller.h"
#include "shadowcopy/service/linux_snapshot_service.h"

namespace {
std::atomic<int> GInterrupts{0};
std::atomic<int> GSignal{0};

void OnInterrupt(int Signal) {
  // The first request ends the run: the running job stops (its snapshot and its partial copy are
  // removed) and no further job starts. The second ends the program at once.
  if (GInterrupts.fetch_add(1) >= 1) {
    UnlinkCopyTemporaryFromSignal();
    const char text[] =
        "\npallaston-cli: abgebrochen (ein Snapshot des Jobs wird beim nächsten Start entfernt)\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof(text) - 1);
    (void)ignored;
    _exit(128 + Signal);
  }
  GSignal.store(Signal);
}

// Installs the interrupt handlers for the time of a run and puts the old ones back afterwards. A signal
// that the caller ignores (nohup, a background job) stays ignored.
class TInterruptGuard {
public:
  TInterruptGuard() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) {
      sigaction(kSignals[i], nullptr, &FOld[i]);
      if (FOld[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &action, nullptr);
    }
  }
  ~TInterruptGuard() {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &FOld[i], nullptr);
  }

private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> FOld {};
};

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

int RunRun(const TCliContext& Context) {
  if (!Context.Args.empty()) {
    CliError("run takes no arguments");
    return 2;
  }
  TSettings settings;
  settings.SetOnShowMessage([](const std::string& Text) { std::cerr << "pallaston-cli: " << Text << std::endl; });
  settings.SetLogFolder(Context.LogFolder);
  try {
    settings.LoadFromFile(Context.ConfigPath);
  } catch (const std::exception& e) {
    CliError("settings " + Context.ConfigPath + ": " + e.what());
    return 2;
  }
  WarnAboutReplacedSettings(Context.ConfigPath, settings);
  if (settings.CopyFileList().Count() == 0) {
    CliError(access(Context.ConfigPath.c_str(), F_OK) == 0 ? "no copy jobs in " + Context.ConfigPath
                                                           : "settings file " + Context.ConfigPath + " not found");
    return 1;
  }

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
  TCliLogView view(STDOUT_FILENO, isatty(STDOUT_FILENO) == 1);
  controller.SetOnAddLog([&](const std::string& Line, bool Replace) { view.AddLine(Line, Replace); });
  controller.SetOnStartProgress([&](int64_t) { view.StartProgress(); });
  controller.SetOnUpdateProgress([&](int64_t Position, const std::string& Speed) { view.UpdateProgress(Position, Speed); });
  controller.SetOnEndProgress([&] { view.EndProgress(); });

  TInterruptGuard interrupts;
  GInterrupts.store(0);
  GSignal.store(0);
  bool terminationRequested = false;
  dispatcher.SetOnIdle([&] {
    if (terminationRequested || GInterrupts.load() == 0) return;
    terminationRequested = true;
    std::cerr << "\npallaston-cli: Abbruch angefordert: der laufende Job wird beendet, weitere Jobs werden nicht "
                 "gestartet (erneut Strg+C beendet sofort)"
              << std::endl;
    controller.TerminateRun();
  });
  controller.StartRun();
  view.Finish();
  PrintFailedJobs(controller.ResultInfoList(), settings.CopyFileList());
  // An ended run says so the way the shell expects of a program stopped by a signal.
  if (GSignal.load() != 0) return 128 + GSignal.load();
  return controller.ResultInfoList().Result() ? 0 : 1;
}

TCliCommandRegistration registration({"run", "", "runs every copy job (the same as /A)", RunRun});
}  // namespace
