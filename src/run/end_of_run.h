#pragma once
// The end of a run, after the last job: shutdown files, remote shutdown requests, the start button's
// caption, the report mail, the saved run log and, in automatic mode, the close of the program. The
// run controller calls EndOfRun on the front end's main thread; it returns when every step is done.
// The steps that can take minutes (a shutdown request, the mail to a server that stops answering) go
// through the front end's RunBlocking, so the front end keeps handling its events meanwhile.
//
// Order of the steps, which the destinations rely on: every shutdown file is written before the first
// shutdown request, and the report mail leaves after the last shutdown request. A step that fails
// (a file that cannot be written, a mail that cannot be sent) leaves a log line; the other steps still
// take place.

#include <functional>
#include <string>
#include <vector>

#include "run/night_boot_tests.h"

class TSettings;
class TResultInfoList;

// How the end of a run reaches the front end. Every member may be empty, in which case that step does
// nothing on the front end's side.
struct TEndOfRunFrontEnd {
  // Writes a log line: added at the end (Replace false) or replacing the last line (Replace true). The
  // front end puts the time stamp "yyyy.mm.dd hh:nn:ss: " in front, as for every log line.
  std::function<void(const std::string& Text, bool Replace)> AddLog;
  // The lines of the log view as they are shown (with their time stamps), for the saved run log.
  std::function<std::vector<std::string>()> LogLines;
  // The error and warning lines of job Job (index in the run's results) that say why it failed; for the
  // report mail's section on the failed jobs. Empty: the results' own comments say it.
  std::function<std::vector<std::string>(size_t Job)> ReasonLines;
  // Sets the caption of the start button; the end of a run sets "Start Copy".
  std::function<void(const std::string& Caption)> SetStartCaption;
  // Processes the front end's pending events once, before an automatic close.
  std::function<void()> ProcessMessages;
  // Ends the program; called only in automatic mode, as the last step.
  std::function<void()> CloseProgram;
  // Runs Work, which may block for minutes, where it does not hold up the front end's main thread, and
  // returns when Work has ended; the front end handles its events meanwhile. Work touches nothing of the
  // front end and only values of its own. Empty: Work runs in place.
  std::function<void(const std::function<void()>& Work)> RunBlocking;
  // How a shutdown file (Step "shutdownfile", Name the computer), a shutdown request (Step "shutdown")
  // or the report mail (Step "mail", Name empty) went; Error says why it failed. For front ends that report these outcomes on their own.
  std::function<void(const std::string& Step, const std::string& Name, bool Succeeded, const std::string& Error)>
      Outcome;
  // The boot tests of the run (run/night_boot_tests.h), for the report mail's section on them.
  std::function<std::vector<TJobBootTest>()> BootTests;
};

// All steps, in order. Results are the run's results (one per job, in job order); Automaticmode is
// true when the program was started with "/A".
void EndOfRun(const TSettings& Settings, const TResultInfoList& Results, bool Automaticmode,
              const TEndOfRunFrontEnd& FrontEnd);

// The steps one by one, for front ends and tests that need a single one.

// Shutdown files of the jobs that ask for one ("<target directory>/shutdownfile.txt"), then a shutdown
// request for each job that asks for one and whose destination has a name.
void ShutdownDestinations(const TSettings& Settings, const TEndOfRunFrontEnd& FrontEnd);
// Builds the report and mails it when mailing is switched on; logs the attempt and its outcome.
void SendReportMail(const TSettings& Settings, const TResultInfoList& Results, const TEndOfRunFrontEnd& FrontEnd);
// Writes the log lines to "Pallaston_<yyyymmddhhnnss>.log" in the log folder (Settings.LogFolder(), else
// the folder of the settings file) when the settings ask for it, then removes the oldest saved run logs
// beyond the number the settings keep; returns the path written, or an empty text.
std::string SaveRunLog(const TSettings& Settings, const TEndOfRunFrontEnd& FrontEnd);
// Removes the oldest "Pallaston_<yyyymmddhhnnss>.log" files of Folder until Keep are left (Keep 0: none
// is removed).
void PruneSavedRunLogs(const std::string& Folder, int Keep, const TEndOfRunFrontEnd& FrontEnd);

// Subject and priority (0 highest .. 4 lowest) of the report mail for a run's results; "{host}" in the
// subject becomes Host.
struct TReportMailHead {
  std::string Subject;
  int Priority = 2;
};
TReportMailHead ReportMailHead(const TSettings& Settings, const TResultInfoList& Results, const std::string& Host,
                               const std::vector<TJobBootTest>& BootTests = {});
