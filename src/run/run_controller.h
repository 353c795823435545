#pragma once
// The run over all copy jobs, shared by both front ends: wakes the destinations, runs one copy job thread
// per job in list order, handles each job's end (log line, deep copy of its result, start of the next
// job) and, after the last job, the end of the run. Every operation runs on the front end's main thread;
// the copy thread's events reach it through the dispatcher, the end-of-job event synchronously (the
// copy thread waits for it), the others queued in the order they were raised.
//
// The controller keeps the log view's lines itself ("yyyy.mm.dd hh:nn:ss: text", added or replacing the
// last one) and tells the front end about every change, so a window and a terminal show the same log and
// the saved run log is made from it. The progress lines ("Kopierfortschritt: N %") are part of that log;
// the progress callbacks only drive bars and labels.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "copy/th_copyfile.h"
#include "copy/u_ResultInfo.h"
#include "run/night_boot_tests.h"
#include "util/datetime.h"

class TCopyFile;
class TDispatcher;
class TSettings;

using TAddLogEvent = std::function<void(const std::string& Line, bool ReplaceLastLine)>;
using TNotifyEvent = std::function<void()>;
using TProgressStartEvent = std::function<void(int64_t Max)>;
using TProgressUpdateEvent = std::function<void(int64_t Position, const std::string& SpeedStr)>;
using TOverallProgressEvent = std::function<void(int Position, int Max)>;
using TTextEvent = std::function<void(const std::string& Text)>;

class TRunController {
public:
  TRunController(TSettings& Settings, TDispatcher& Dispatcher);
  ~TRunController();

  // A job's share of the overall bar: a run of one job moves it as its files are copied.
  static constexpr int kOverallStepsPerJob = 100;
  TRunController(const TRunController&) = delete;
  TRunController& operator=(const TRunController&) = delete;

  // Starts a run and returns when it is over, end-of-run steps included. False (nothing done) when the
  // job list is empty or a run is going on already.
  bool StartRun();
  // Asks the running job to stop; the run goes on with the next job once it has ended.
  void TerminateRunningJob();
  // Asks the running job to stop and passes over the jobs not yet started (each reported as aborted);
  // the end-of-run steps still follow. For a program that is told to end (Ctrl+C, a service stop).
  void TerminateRun();
  bool RunTerminated() const { return FRunTerminated; }
  // A job's thread is running and its end has not been handled yet.
  bool JobRunning() const { return FCopyThreadHandle != 0; }
  // The run is going on (from StartRun until the end-of-run steps are done).
  bool RunActive() const { return FRunActive; }
  TThCopyFile* RunningCopyThread() const { return FRunningCopyThread; }
  int AktComputerIndex() const { return FAktComputerIndex; }

  TSettings& Settings() { return FSettings; }
  TResultInfoList& ResultInfoList() { return *FResultInfoList; }
  const TResultInfoList& ResultInfoList() const { return *FResultInfoList; }
  // The lines of the log view, oldest first.
  const std::vector<std::string>& LogLines() const { return FLogLines; }
  // The error and warning lines (with their time stamps) of job Index of the last run, in log order:
  // why it failed, for the report mail and the JSON result. Empty for an index out of range.
  const std::vector<std::string>& JobReasonLines(size_t Index) const;
  // The settings file's path with its extension replaced by ".log" (in the settings' log folder when they
  // name one), rewritten at the end of every job.
  std::string JobLogFilename() const;

  // Adds a line to the log (or replaces the last one), stamped with the current local time.
  void AddLog(const std::string& Text, bool ReplaceLastLine = false);
  void ClearLog();

  // The program was started with "/A": the end of the run closes it (OnCloseProgram).
  bool Automaticmode() const { return FAutomaticmode; }
  void SetAutomaticmode(bool Value) { FAutomaticmode = Value; }

  // Whether copies drop the pages they have passed through from the page cache (default on).
  bool DropCache() const { return FDropCache; }
  void SetDropCache(bool Value) { FDropCache = Value; }

  // Front-end events, all raised on the main thread.
  const TAddLogEvent& OnAddLog() const { return FOnAddLog; }
  void SetOnAddLog(TAddLogEvent Value) { FOnAddLog = std::move(Value); }
  const TNotifyEvent& OnClearLog() const { return FOnClearLog; }
  void SetOnClearLog(TNotifyEvent Value) { FOnClearLog = std::move(Value); }
  // A file's copy starts (the current-file bar runs from 0 to Max).
  const TProgressStartEvent& OnStartProgress() const { return FOnStartProgress; }
  void SetOnStartProgress(TProgressStartEvent Value) { FOnStartProgress = std::move(Value); }
  // A new percentage with its remaining-time and speed text (shown as "Restdauer: " + text).
  const TProgressUpdateEvent& OnUpdateProgress() const { return FOnUpdateProgress; }
  void SetOnUpdateProgress(TProgressUpdateEvent Value) { FOnUpdateProgress = std::move(Value); }
  const TNotifyEvent& OnEndProgress() const { return FOnEndProgress; }
  void SetOnEndProgress(TNotifyEvent Value) { FOnEndProgress = std::move(Value); }
  // The overall bar, in kOverallStepsPerJob steps per job: the jobs done and the share of the running
  // job that is done, out of all jobs' steps; every step at the end.
  const TOverallProgressEvent& OnOverallProgress() const { return FOnOverallProgress; }
  void SetOnOverallProgress(TOverallProgressEvent Value) { FOnOverallProgress = std::move(Value); }
  // The speed label's text when a job starts ("Restdauer: wird berechnet...").
  const TTextEvent& OnSpeedText() const { return FOnSpeedText; }
  void SetOnSpeedText(TTextEvent Value) { FOnSpeedText = std::move(Value); }
  // A run has started (the start button becomes "Abbrechen").
  const TNotifyEvent& OnRunStarted() const { return FOnRunStarted; }
  void SetOnRunStarted(TNotifyEvent Value) { FOnRunStarted = std::move(Value); }
  // The start button's caption: "Abbrechen" while a run goes on, "Start Copy" again at its end.
  const TTextEvent& OnStartCaption() const { return FOnStartCaption; }
  void SetOnStartCaption(TTextEvent Value) { FOnStartCaption = std::move(Value); }
  // In automatic mode, the last step of the run: the program ends.
  const TNotifyEvent& OnCloseProgram() const { return FOnCloseProgram; }
  void SetOnCloseProgram(TNotifyEvent Value) { FOnCloseProgram = std::move(Value); }
  // The end of the run waits for a step that may take minutes (a shutdown request, the mail) on a thread
  // of its own (true), or that wait is over (false). The main thread handles its events meanwhile.
  const std::function<void(bool Busy)>& OnBusy() const { return FOnBusy; }
  void SetOnBusy(std::function<void(bool Busy)> Value) { FOnBusy = std::move(Value); }
  // How the end of the run's shutdown requests and report mail went (see TEndOfRunFrontEnd::Outcome).
  struct TEndOfRunOutcome {
    std::string Step;   // "shutdown" or "mail"
    std::string Name;   // the computer of a shutdown request
    bool Succeeded = false;
    std::string Error;
  };
  const std::vector<TEndOfRunOutcome>& EndOfRunOutcomes() const { return FEndOfRunOutcomes; }
  // The boot tests after the run's last job (run/night_boot_tests.h).
  const std::vector<TJobBootTest>& BootTests() const { return FBootTests; }
  // The last job has ended and the end-of-run steps are done.
  const TNotifyEvent& OnRunEnded() const { return FOnRunEnded; }
  void SetOnRunEnded(TNotifyEvent Value) { FOnRunEnded = std::move(Value); }

private:
  void WakeUpDestinations();
  void StartCopyThread();
  // A job that gets no copy thread (its destination computer is not in the list, or the run was told
  // to end): reported as failed and passed over.
  void SkipJob(const TCopyFile& Job, const std::string& LogText, const std::string& Comment);
  void ThCopyFileEndThread(TThCopyFile* Sender, TCopyInfo CopyInfo, TResultInfo& ResultInfo);
  // Steps shared by a handled and a skipped job: result kept, next job or end of the run.
  void JobEnded(std::unique_ptr<TResultInfo> Result);
  void ThCopyFileLogFileOutput(TThCopyFile* Sender, const std::vector<std::string>& LogFile);
  // The end-of-run steps after the last job.
  void FinishRun();
  // Keeps Line among the reasons of the job whose lines are being collected when Text is an error or a
  // warning (or explains one).
  void NoteReasonLine(const std::string& Text, const std::string& Line, bool ReplaceLastLine);
  // Runs Work on a thread of its own while the main thread keeps handling its events; rethrows what
  // Work threw.
  void RunBlocking(const std::function<void()>& Work);
  void Reap(TThCopyFile* Thread);
  // The running job's copy has shown no sign of life for longer than CopyStallTimeOut.
  bool Stalled(const TThCopyFile& Thread) const;
  // Gives the stuck job up: its thread is left to itself (never joined or destroyed while it runs), its
  // snapshot removed here, and the run goes on as after a failed job.
  void AbandonStalledJob(TThCopyFile* Thread);

  TSettings& FSettings;
  TDispatcher& FDispatcher;
  uint32_t FCopyThreadHandle = 0;
  uint32_t FLastHandle = 0;
  TThCopyFile* FRunningCopyThread = nullptr;
  int FAktComputerIndex = 0;
  std::unique_ptr<TResultInfoList> FResultInfoList;
  bool FRunActive = false;
  bool FRunTerminated = false;
  bool FAutomaticmode = false;
  bool FDropCache = true;
  std::vector<std::string> FLogLines;
  std::vector<std::vector<std::string>> FJobReasons;  // per job of the run
  int FReasonJob = -1;                                // the job whose lines are collected; -1 none
  bool FLastLineNoted = false;                        // the last log line stands among its reasons
  int FLastPriority = 6;                              // of the last log line
  // Threads of the run that have not been joined yet. A thread that has raised its end-of-job event waits
  // inside it while the rest of the run goes on, so it is joined only after that handler has returned.
  std::vector<std::unique_ptr<TThCopyFile>> FThreads;
  // Threads of jobs given up as stuck. They may sleep in the kernel for good; one that has ended by the
  // time the controller goes is destroyed, any other is left (its memory must stay valid).
  std::vector<std::unique_ptr<TThCopyFile>> FAbandonedThreads;
  bool FStallHandled = false;
  TDateTime FJobStartTime = 0;

  TAddLogEvent FOnAddLog;
  TNotifyEvent FOnClearLog;
  TProgressStartEvent FOnStartProgress;
  TProgressUpdateEvent FOnUpdateProgress;
  TNotifyEvent FOnEndProgress;
  TOverallProgressEvent FOnOverallProgress;
  TTextEvent FOnSpeedText;
  TNotifyEvent FOnRunStarted;
  TNotifyEvent FOnRunEnded;
  TTextEvent FOnStartCaption;
  TNotifyEvent FOnCloseProgram;
  std::function<void(bool)> FOnBusy;
  std::vector<TEndOfRunOutcome> FEndOfRunOutcomes;
  std::vector<TJobBootTest> FBootTests;
  // Read by the boot tests' thread.
  std::atomic<bool> FBootTestStop{false};
};
