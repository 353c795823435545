// pallaston-cli boottest: the newest (or an older) copies of a virtual machine's disks started in a
// throw-away test domain, to see whether the machine comes up from them.

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "boottest/boot_test.h"
#include "boottest/boot_test_plan.h"
#include "cli/cli_edit.h"
#include "cli/cli_history.h"
#include "cli/command.h"
#include "config/u_settings.h"
#include "run/interrupt_signals.h"

namespace {

// Checks the arguments and root before loading anything, plans the test from the job's history,
// and then runs it. A failed plan does not return early: it falls through to the shared report
// with Reason set, and exits 1.
int RunBootTestCommand(const TCliContext& Context) {
  TCliOptions options;
  if (!ParseCliOptions(Context.Args, {"generation"}, options)) return 2;
  if (options.Positional.empty() || options.Positional.size() > 2) {
    CliError("usage: boottest JOB [FILE] [--generation STAMP]");
    return 2;
  }
  if (geteuid() != 0) {
    CliError("boottest needs root: it starts a domain of the system's libvirt daemon on the copies");
    return 2;
  }
  THistoryJob job;
  int status = 0;
  // A null result means the job could not be loaded; status then carries the exit code that
  // LoadOneHistoryJob chose.
  std::unique_ptr<TSettings> settings = LoadOneHistoryJob(Context, options.Positional[0], job, status);
  if (!settings) return status;
  const TProgramm& program = settings->Programm();
  TBootTestChoice choice;
  if (options.Positional.size() == 2) choice.File = options.Positional[1];
  choice.Generation = options.Get("generation");
  TBootTestRequest request;
  std::string error;
  TBootTestResult result;
  if (!PlanBootTest(*job.Job, job.Folder->Fd(), job.Job->DestinationPath(), program.LibvirtURI(), choice, request, error)) {
    result.Reason = error;
  } else {
    // The guard lives only while the test runs. Stop polls its count, so an interrupt ends the
    // wait, and the message tells the user the test domain is removed on the next start.
    TInterruptGuard interrupts("\npallaston-cli: abgebrochen (die Testdomäne wird beim nächsten Start entfernt)\n");
    request.StateDir = program.SnapshotStateDir();
    request.WorkDir = program.BootTestDir();
    request.TimeOutSeconds = program.BootTestTimeOut();
    request.MaxMemoryMiB = program.BootTestMaxMemoryMiB();
    // Creates the log folder so the screenshot can be kept beside the run logs. An error from
    // mkdir, such as the folder already existing, is ignored.
    mkdir(Context.LogFolder.c_str(), 0755);
    request.ScreenshotPath = BootTestScreenshotPath(Context.LogFolder, job.Description);
    request.Stop = [&interrupts] { return interrupts.Count() > 0; };
    request.Log = [](const std::string& Line) { std::cout << Line << std::endl; };
    result = RunBootTest(request);
  }
  std::cout << "Boot test of job \"" << job.Description << "\""
            << (result.Domain.empty() ? "" : " (domain " + result.Domain + ")") << ": " << BootTestResultText(result)
            << "\n";
  if (!result.Screenshot.empty()) std::cout << "Screenshot: " << result.Screenshot << "\n";
  // NotConfirmed exits 0 just like Ok. Every other state, including a failed plan, gives 1.
  return result.State == TBootTestState::Ok || result.State == TBootTestState::NotConfirmed ? 0 : 1;
}

const TCliCommandRegistration kBootTest(
    {"boottest", "JOB [FILE] [--generation STAMP]",
     "starts the newest copies of a virtual machine's disks in a test domain and waits for its guest agent\n"
     "The job's files must be the disks of a libvirt domain. Every disk of that domain is replaced by a\n"
     "throw-away overlay whose read-only backing file is the copy; the test domain has no network and no\n"
     "host devices and is removed afterwards. FILE picks the domain when the job copies several;\n"
     "--generation STAMP starts the copies of an older night. The screenshot is kept beside the run logs.\n"
     "Exit status 0 when the guest came up, 1 when it did not or the test was not possible.",
     RunBootTestCommand});

}  // namespace
