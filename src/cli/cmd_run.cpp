// pallaston-cli run: the whole run without a window.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "run/queue_dispatcher.h"
#include "cli/cli_log_view.h"
#include "cli/command.h"
#include "config/u_settings.h"
#include "run/run_controller.h"
#include "shadowcopy/service/linux_snapshot_service.h"

namespace {
std::atomic<int> GInterrupts{0};

void OnInterrupt(int) {
  // The first request stops the running job (its snapshot is still removed); the second ends at once.
  if (GInterrupts.fetch_add(1) >= 1) {
    const char text[] = "\npallaston-cli: abgebrochen\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof(text) - 1);
    (void)ignored;
    _exit(130);
  }
}

// Installs the interrupt handlers for the time of a run and puts the old ones back afterwards.
class TInterruptGuard {
public:
  TInterruptGuard() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &FOldInt);
    sigaction(SIGTERM, &action, &FOldTerm);
  }
  ~TInterruptGuard() {
    sigaction(SIGINT, &FOldInt, nullptr);
    sigaction(SIGTERM, &FOldTerm, nullptr);
  }

private:
  struct sigaction FOldInt {};
  struct sigaction FOldTerm {};
};

int RunRun(const TCliContext& Context) {
  if (!Context.Args.empty()) {
    CliError("run takes no arguments");
    return 2;
  }
  TSettings settings;
  settings.SetOnShowMessage([](const std::string& Text) { std::cerr << "pallaston-cli: " << Text << std::endl; });
  try {
    settings.LoadFromFile(Context.ConfigPath);
  } catch (const std::exception& e) {
    CliError("settings " + Context.ConfigPath + ": " + e.what());
    return 2;
  }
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
  bool terminationRequested = false;
  dispatcher.SetOnIdle([&] {
    if (terminationRequested || GInterrupts.load() == 0) return;
    terminationRequested = true;
    std::cerr << "\npallaston-cli: Abbruch des laufenden Jobs angefordert (erneut Strg+C beendet sofort)" << std::endl;
    controller.TerminateRunningJob();
  });
  controller.StartRun();
  view.Finish();
  return controller.ResultInfoList().Result() ? 0 : 1;
}

TCliCommandRegistration registration({"run", "", "runs every copy job (the same as /A)", RunRun});
}  // namespace
