/*
 * Pairs the run's results with the settings' jobs and, for each succeeded job whose boot test is
 * due, opens its target folder, plans a boot test from the copies there and runs it, logging one
 * line and collecting one TJobBootTest per attempt. Every attempt, whether it fails early or runs,
 * is marked done with the same time used for the due check, so the schedule moves on either way.
 */
#include "run/night_boot_tests.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "boottest/boot_test_plan.h"
#include "boottest/boot_test_schedule.h"
#include "config/u_settings.h"
#include "copy/generations.h"
#include "copy/target_folder.h"
#include "copy/u_ResultInfo.h"

namespace {

// Beside the saved run logs: the settings' log folder, else the settings file's folder.
std::string ScreenshotFolder(const TSettings& Settings) {
  std::string folder = Settings.LogFolder();
  if (folder.empty()) folder = std::filesystem::path(Settings.Filename()).parent_path().string();
  // Yields "." when there is no log folder and the settings file name has no folder part.
  return folder.empty() ? std::string(".") : folder;
}

}  // namespace

std::string NightBootTestLine(const TJobBootTest& Test) {
  return std::string(Test.Good() ? "" : "Warning: ") + "Boot test of job \"" + Test.Description + "\"" +
         (Test.Result.Domain.empty() ? "" : " (domain " + Test.Result.Domain + ")") + ": " +
         BootTestResultText(Test.Result);
}

std::vector<TJobBootTest> RunNightBootTests(const TSettings& Settings, const TResultInfoList& Results,
                                           const std::function<bool()>& Stop,
                                           const std::function<void(const std::string&)>& Log) {
  std::vector<TJobBootTest> tests;
  const TProgramm& program = Settings.Programm();
  const TCopyFileList& jobs = Settings.CopyFileList();
  const time_t now = HistoryNow();
  // Stops at the shorter of results and jobs, so only jobs that have a result are looked at.
  for (size_t i = 0; i < Results.Count() && i < static_cast<size_t>(jobs.Count()); ++i) {
    const TCopyFile& job = *jobs[static_cast<int>(i)];
    if (!Results[i].Result() || !BootTestDue(program, job, now)) continue;
    // Stop is asked only once a job is due, so the tests finished already are still returned.
    if (Stop && Stop()) break;
    TJobBootTest test;
    test.Job = i;
    test.Description = job.Description();
    TTargetFolder folder;
    folder.SetAllowLocalTarget(program.AllowLocalTarget());
    const TTargetCheck check = folder.Open(job.DestinationPath(), TTargetFolder::kCallLimit, Stop);
    TBootTestRequest request;
    std::string error;
    bool noDisk = false;
    if (!check.Ok()) {
      test.Result.Reason = "the target folder " + check.Reason;
    } else if (!PlanBootTest(job, folder.Fd(), job.DestinationPath(), program.LibvirtURI(), {}, request, error,
                             &noDisk)) {
      // The [Program] default reaches every job; only the jobs that copy a virtual machine take it up.
      if (noDisk && job.BootTestDays() < 0) continue;
      // Any other planning failure, or a job that sets its own boot test days, becomes a failed
      // test with the planner's error.
      test.Result.Reason = error;
    } else {
      request.StateDir = program.SnapshotStateDir();
      request.WorkDir = program.BootTestDir();
      request.TimeOutSeconds = program.BootTestTimeOut();
      request.MaxMemoryMiB = program.BootTestMaxMemoryMiB();
      const std::string logs = ScreenshotFolder(Settings);
      // The mkdir result is not looked at; a folder that already exists is fine.
      mkdir(logs.c_str(), 0755);
      request.ScreenshotPath = BootTestScreenshotPath(logs, job.Description());
      request.Stop = Stop;
      request.Log = Log;
      test.Result = RunBootTest(request);
    }
    NoteBootTestDone(program, job, now);
    Log(NightBootTestLine(test));
    tests.push_back(std::move(test));
  }
  return tests;
}
