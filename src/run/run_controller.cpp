/*
 * Runs the settings' jobs one after the other on copy threads while the main thread stays in the
 * dispatcher: StartCopyThread starts a job and waits in ProcessUntil until the job's end handler
 * or the stall handling sets FCopyThreadHandle to 0. JobEnded, called from inside that wait,
 * stores the result and starts the next job or FinishRun, so the calls nest one level per job and
 * the end steps run from within the last job's end. AddLog keeps the log lines and, through
 * FReasonJob, collects the current job's failure lines for the report mail.
 */
#include "run/run_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "config/u_settings.h"
#include "copy/destination_wait.h"
#include "run/dispatcher.h"
#include "run/end_of_run.h"
#include "run/log_priority.h"
#include "util/datetime.h"
#include "util/guid.h"

TRunController::TRunController(TSettings& Settings, TDispatcher& Dispatcher)
    : FSettings(Settings), FDispatcher(Dispatcher), FResultInfoList(std::make_unique<TResultInfoList>()) {}

TRunController::~TRunController() {
  // Only reachable when no run is going on; whatever is left has ended or is about to.
  for (auto& thread : FThreads) thread->WaitFor();
  // A job given up as stuck gets a little time to notice its termination once its call returns.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The deadline is shared, so all abandoned threads together get at most five seconds, polled
  // every 20 ms.
  for (auto& thread : FAbandonedThreads) {
    while (!thread->Finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (thread->Finished())
      thread->WaitFor();
    else
      (void)thread.release();  // still in the kernel: it must keep its object
  }
}

// Example: settings "/etc/p/night.ini" give "/etc/p/night.log", or "/var/log/p/night.log" with log
// folder "/var/log/p"; a dot before the last slash, as in "/a.b/c", is not an extension and stays.
std::string TRunController::JobLogFilename() const {
  std::string path = FSettings.Filename();
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
  if (FSettings.LogFolder().empty()) return path + ".log";
  std::string folder = FSettings.LogFolder();
  if (folder.back() != '/') folder += '/';
  return folder + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".log";
}

// A static empty list keeps the returned reference valid for an index beyond the jobs.
const std::vector<std::string>& TRunController::JobReasonLines(size_t Index) const {
  static const std::vector<std::string> none;
  return Index < FJobReasons.size() ? FJobReasons[Index] : none;
}

void TRunController::NoteReasonLine(const std::string& Text, const std::string& Line, bool ReplaceLastLine) {
  // Lines outside a job (FReasonJob -1: job headers, the end of the run) are never reasons, and
  // they clear FLastLineNoted so a following replacement pops nothing.
  if (FReasonJob < 0 || static_cast<size_t>(FReasonJob) >= FJobReasons.size()) {
    FLastLineNoted = false;
    return;
  }
  std::vector<std::string>& reasons = FJobReasons[static_cast<size_t>(FReasonJob)];
  // A step's result replaces its "..." line; the line it replaces goes from the reasons too.
  if (ReplaceLastLine && FLastLineNoted && !reasons.empty()) reasons.pop_back();
  int priority = static_cast<int>(LogTextPriority(Text));
  // A failed step explains itself in the indented lines below it (the snapshot service's words).
  const bool indented = Text.rfind("    ", 0) == 0;
  // An indented note takes the weight of the line above it, so the indented explanation below an
  // error is kept as reasons too; a replacing line never inherits.
  if (priority == static_cast<int>(TLogPriority::Info) && indented && !ReplaceLastLine) priority = FLastPriority;
  FLastPriority = priority;
  FLastLineNoted = priority != static_cast<int>(TLogPriority::Info);
  if (FLastLineNoted) reasons.push_back(Line);
}

void TRunController::AddLog(const std::string& Text, bool ReplaceLastLine) {
  // The weight is read from Text without the time stamp, while the log and the reasons keep the
  // stamped line.
  std::string line = FormatDateTime("yyyy.mm.dd hh:nn:ss", Now()) + ": " + Text;
  NoteReasonLine(Text, line, ReplaceLastLine);
  if (ReplaceLastLine && !FLogLines.empty())
    FLogLines.back() = line;
  else
    FLogLines.push_back(line);
  if (FOnAddLog) FOnAddLog(line, ReplaceLastLine);
}

void TRunController::ClearLog() {
  FLogLines.clear();
  if (FOnClearLog) FOnClearLog();
}

bool TRunController::StartRun() {
  if (FRunActive || FSettings.CopyFileList().Count() == 0) return false;
  FRunActive = true;
  FRunTerminated = false;
  if (FOnStartCaption) FOnStartCaption("Abbrechen");
  if (FOnRunStarted) FOnRunStarted();
  FResultInfoList->Clear();
  ClearLog();
  FJobReasons.assign(static_cast<size_t>(FSettings.CopyFileList().Count()), {});
  FLastPriority = static_cast<int>(TLogPriority::Info);
  // Wake-up requests for all jobs that ask for one go out before the first job starts.
  WakeUpDestinations();
  FAktComputerIndex = 0;
  StartCopyThread();
  return true;
}

void TRunController::TerminateRunningJob() {
  if (FRunningCopyThread) FRunningCopyThread->Terminate();
}

void TRunController::TerminateRun() {
  if (!FRunActive) return;
  FRunTerminated = true;
  FBootTestStop = true;
  TerminateRunningJob();
}

void TRunController::WakeUpDestinations() {
  for (int i = 0; i < FSettings.CopyFileList().Count(); ++i) {
    const TCopyFile& job = *FSettings.CopyFileList()[i];
    if (!job.WOL()) continue;
    TDestination* destination = FSettings.Computerlist().Computer(job.DestinationGUID());
    if (!destination) continue;
    // A failed wake explains why job i then waits in vain for its computer.
    FReasonJob = i;
    WakeUpDestination(*destination, [this](const std::string& Text, bool Replace) { AddLog(Text, Replace); });
  }
  // From here no line is charged to a job until StartCopyThread names one.
  FReasonJob = -1;
}

void TRunController::StartCopyThread() {
  const int count = FSettings.CopyFileList().Count();
  // Overall progress counts kOverallStepsPerJob steps per job: job i starts at i times that, out
  // of count times that.
  const int steps = count * kOverallStepsPerJob;
  if (FAktComputerIndex < count) {
    if (FOnOverallProgress) FOnOverallProgress(FAktComputerIndex * kOverallStepsPerJob, steps);
    if (FOnSpeedText) FOnSpeedText("Restdauer: wird berechnet...");
    const TCopyFile& job = *FSettings.CopyFileList()[FAktComputerIndex];
    // Each job's lines stand below a line that names it: a run of several jobs is read by job.
    FReasonJob = -1;
    // Logged with FReasonJob -1, so the header is never a reason line, whatever words the
    // description holds.
    AddLog("Job " + std::to_string(FAktComputerIndex + 1) + "/" + std::to_string(count) + ": " + job.Description());
    FReasonJob = FAktComputerIndex;
    const TDestination* destination = FSettings.Computerlist().Computer(job.DestinationGUID());
    // After TerminateRun each remaining job still passes through here and gets a failed result, so
    // the results keep one entry per job; "wird nicht gestartet" makes the line a warning.
    if (FRunTerminated) {
      SkipJob(job, "Job \"" + job.Description() + "\" wird nicht gestartet, der Lauf wurde abgebrochen",
              "Abgebrochen, nicht gestartet");
    } else if (!destination) {
      // "nicht gefunden" makes this an error line and so a reason of the job.
      SkipJob(job, "Zielcomputer des Jobs \"" + job.Description() + "\" nicht gefunden, Job wird übersprungen",
              "Zielcomputer nicht gefunden");
    } else {
      const TProgramm& programm = FSettings.Programm();
      auto thread = std::make_unique<TThCopyFile>(true, job.Filenames(), job.DestinationPath(),
                                                  destination->IPAddress(), programm.CopyBufferSize(),
                                                  programm.TimeOutWOL(), programm.TimeOutStartUp(),
                                                  programm.GWSource(), programm.GWDestination());
      TThCopyFile* raw = thread.get();
      raw->SetDispatcher(&FDispatcher);
      raw->SetDropCache(FDropCache);
      raw->SetAllowLocalTarget(programm.AllowLocalTarget());
      // "Warnung: " makes these warning lines, so they count among the job's reasons.
      for (const std::string& problem : programm.KeepProblems()) AddLog("Warnung: " + problem);
      for (const std::string& problem : job.KeepProblems()) AddLog("Warnung: " + problem);
      raw->SetRetentionPolicy(JobPolicy(programm.Keep(), job.Keep()));
      raw->SetVerifyAfterCopy(programm.VerifyAfterCopy());
      raw->SetHostIndexDir(programm.IndexDir());
      raw->SetJobKey(GUIDToString(job.GUID()));
      raw->SetReadBackDays(programm.ReadBackDays());
      // Everything but the end of the job is raised on the copy thread and handed over in order.
      raw->SetOnStartProgress([this](TThCopyFile*, int64_t Max) {
        FDispatcher.Queue([this, Max] {
          AddLog("Kopierfortschritt: 0 %", false);
          if (FOnStartProgress) FOnStartProgress(Max);
        });
      });
      raw->SetOnUpdateProgress([this, steps](TThCopyFile* Sender, int64_t Position, const std::string& SpeedStr) {
        // The entry being copied is known on the copy thread only.
        const int jobDone = static_cast<int>(Sender->JobPercentage(Position)) * kOverallStepsPerJob / 100;
        FDispatcher.Queue([this, Position, SpeedStr, jobDone, steps] {
          // Each update replaces the line the start handler wrote or the previous update, so the
          // log keeps one progress line per job.
          AddLog("Kopierfortschritt: " + std::to_string(Position) + " %", true);
          if (FOnUpdateProgress) FOnUpdateProgress(Position, SpeedStr);
          if (FOnOverallProgress) FOnOverallProgress(FAktComputerIndex * kOverallStepsPerJob + jobDone, steps);
        });
      });
      raw->SetOnEndProgress([this](TThCopyFile*) {
        FDispatcher.Queue([this] {
          if (FOnEndProgress) FOnEndProgress();
        });
      });
      raw->SetOnLogMessage([this](TThCopyFile*, const std::string& Text, bool Replace) {
        FDispatcher.Queue([this, Text, Replace] { AddLog(Text, Replace); });
      });
      raw->SetOnLogFileOutput(
          [this](TThCopyFile* Sender, const std::vector<std::string>& LogFile) { ThCopyFileLogFileOutput(Sender, LogFile); });
      raw->SetOnEndThread([this](TThCopyFile* Sender, TCopyInfo CopyInfo, TResultInfo& ResultInfo) {
        ThCopyFileEndThread(Sender, CopyInfo, ResultInfo);
      });
      FThreads.push_back(std::move(thread));
      // The handle skips 0 on wrap-around, because 0 is what ends the wait below.
      FCopyThreadHandle = ++FLastHandle == 0 ? ++FLastHandle : FLastHandle;
      FRunningCopyThread = raw;
      FJobStartTime = Now();
      FStallHandled = false;
      raw->Start();
      // The stall check sits in the wait's condition but only queues AbandonStalledJob, once per
      // job through FStallHandled, so the giving up runs as an ordinary queued item.
      FDispatcher.ProcessUntil([this, raw] {
        if (FRunningCopyThread == raw && !FStallHandled && Stalled(*raw)) {
          FStallHandled = true;
          FDispatcher.Queue([this, raw] { AbandonStalledJob(raw); });
        }
        return FCopyThreadHandle == 0;
      });
      // Its end-of-job handler (and with it the rest of the run) has returned: the thread is past its last
      // event and can be joined here, on the main thread. A thread given up as stuck is not joined.
      if (!raw->Abandoned()) Reap(raw);
    }
  }
  // Reached after the nested rest of the run has returned; the overall bar is shown full.
  if (FOnOverallProgress) FOnOverallProgress(steps, steps);
}

void TRunController::Reap(TThCopyFile* Thread) {
  auto it = std::find_if(FThreads.begin(), FThreads.end(), [Thread](auto& t) { return t.get() == Thread; });
  if (it == FThreads.end()) return;
  (*it)->WaitFor();
  FThreads.erase(it);
}

bool TRunController::Stalled(const TThCopyFile& Thread) const {
  // Example: a stall time-out of 600 s gives 600000 ms; the job counts as stalled once its last
  // progress is older than that.
  int64_t limit = static_cast<int64_t>(FSettings.Programm().CopyStallTimeOut()) * 1000;
  return TThCopyFile::SteadyMilliseconds() - Thread.LastProgress() > limit;
}

void TRunController::AbandonStalledJob(TThCopyFile* Thread) {
  if (FRunningCopyThread != Thread) return;  // it has ended in the meantime
  if (!Thread->Abandon()) {
    FStallHandled = false;  // it is raising an event: alive after all
    return;
  }
  const int32_t limit = FSettings.Programm().CopyStallTimeOut();
  AddLog("Error: the copy made no progress for " + std::to_string(limit) +
         " seconds (the destination does not answer); the job is given up");
  TCopyInfo copyInfo = ciErrorCopyFile;
  switch (Thread->RemoveSnapshotOfAbandonedJob()) {
    case TThCopyFile::TSnapshotRemoval::srRemoved:
      AddLog("Removing Snapshot ...");
      AddLog("Removing Snapshot successfully", true);
      break;
    case TThCopyFile::TSnapshotRemoval::srFailed:
      AddLog("Removing Snapshot ...");
      AddLog("Removing Snapshot failed", true);
      copyInfo = ciErrorRemoveSnapshot;
      break;
    case TThCopyFile::TSnapshotRemoval::srNone: break;
  }
  // Moved to FAbandonedThreads, so neither Reap nor the destructor's join waits on it.
  auto it = std::find_if(FThreads.begin(), FThreads.end(), [Thread](auto& t) { return t.get() == Thread; });
  if (it != FThreads.end()) {
    FAbandonedThreads.push_back(std::move(*it));
    FThreads.erase(it);
  }
  // The same "Theadende: " line as a normal end, which LogTextPriority judges an error unless the
  // outcome is the success one.
  AddLog("Theadende: " + CopyInfoText(copyInfo));
  // Handle 0 lets the wait in StartCopyThread end once this item and the rest of the run it starts
  // have returned.
  FCopyThreadHandle = 0;
  FRunningCopyThread = nullptr;
  auto result = std::make_unique<TResultInfo>();
  result->SetStartTime(FJobStartTime);
  result->SetEndTime(Now());
  result->SetDuration(SecondsBetween(result->StartTime(), result->EndTime()));
  std::string destination = Thread->DestinationDir();
  if (!destination.empty() && destination.back() != '/') destination += '/';
  result->SetDestination(destination);
  result->SetComment("Copy stalled, job given up");
  result->SetBytesWritten(Thread->BytesWritten());
  result->SetResult(false);
  // JobEnded may start the next job, whose wait then runs inside this queued item.
  JobEnded(std::move(result));
}

// A skipped job gets a failed result that starts and ends at the same moment, without a copy
// thread.
void TRunController::SkipJob(const TCopyFile& Job, const std::string& LogText, const std::string& Comment) {
  AddLog(LogText);
  auto result = std::make_unique<TResultInfo>();
  TDateTime now = Now();
  result->SetStartTime(now);
  result->SetEndTime(now);
  std::string destination = Job.DestinationPath();
  if (!destination.empty() && destination.back() != '/') destination += '/';
  result->SetDestination(destination);
  result->SetComment(Comment);
  result->SetResult(false);
  JobEnded(std::move(result));
}

void TRunController::ThCopyFileEndThread(TThCopyFile*, TCopyInfo CopyInfo, TResultInfo& ResultInfo) {
  AddLog("Theadende: " + CopyInfoText(CopyInfo));
  FCopyThreadHandle = 0;
  FRunningCopyThread = nullptr;
  auto copy = std::make_unique<TResultInfo>();
  ResultInfo.AssignTo(copy.get());
  JobEnded(std::move(copy));
}

void TRunController::JobEnded(std::unique_ptr<TResultInfo> Result) {
  // The remaining time belonged to the job that has ended; the next job sets its own text.
  if (FOnSpeedText) FOnSpeedText("");
  const TCopyFileList& jobs = FSettings.CopyFileList();
  // The description is taken from the job at the current index before the index moves on.
  if (FAktComputerIndex < jobs.Count()) Result->SetDescription(jobs[FAktComputerIndex]->Description());
  FResultInfoList->Add(std::move(Result));
  ++FAktComputerIndex;
  // The next job starts from inside this call, so each job adds one level of nesting until
  // FinishRun.
  if (FAktComputerIndex < jobs.Count())
    StartCopyThread();
  else
    FinishRun();
}

void TRunController::ThCopyFileLogFileOutput(TThCopyFile*, const std::vector<std::string>& LogFile) {
  // Runs on the copy thread; it touches nothing but the file.
  std::string path = JobLogFilename();
  std::string text;
  // Lines end in CR LF, and the file is truncated for every job, so it holds only the latest job's
  // log.
  for (const std::string& line : LogFile) text += line + "\r\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // errno is taken before close can change it; when open failed it holds open's error.
  int error = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::string message = "Joblog " + path + " kann nicht geschrieben werden (" + std::strerror(error) + ")";
    // The failure message is queued for the main thread's AddLog.
    FDispatcher.Queue([this, message] { AddLog(message); });
  }
}

void TRunController::FinishRun() {
  FReasonJob = -1;
  FBootTests.clear();
  // Boot tests run only when the run was not terminated, on a worker thread through RunBlocking;
  // their log lines are queued back to the main thread.
  if (!FRunTerminated) {
    RunBlocking([this] {
      FBootTests = RunNightBootTests(FSettings, *FResultInfoList, [this] { return FBootTestStop.load(); },
                                     [this](const std::string& Line) { FDispatcher.Queue([this, Line] { AddLog(Line); }); });
    });
  }
  FBootTestStop = false;
  TEndOfRunFrontEnd frontEnd;
  frontEnd.BootTests = [this] { return FBootTests; };
  frontEnd.AddLog = [this](const std::string& Text, bool Replace) { AddLog(Text, Replace); };
  frontEnd.LogLines = [this] { return FLogLines; };
  frontEnd.ReasonLines = [this](size_t Job) { return JobReasonLines(Job); };
  FEndOfRunOutcomes.clear();
  frontEnd.Outcome = [this](const std::string& Step, const std::string& Name, bool Succeeded, const std::string& Error) {
    FEndOfRunOutcomes.push_back({Step, Name, Succeeded, Error});
  };
  frontEnd.SetStartCaption = [this](const std::string& Caption) {
    if (FOnStartCaption) FOnStartCaption(Caption);
  };
  frontEnd.ProcessMessages = [this] {
    // Everything queued so far, once.
    bool reached = false;
    // A marker item: items run in queue order, so once the marker has run, everything queued
    // before it has run once.
    FDispatcher.Queue([&reached] { reached = true; });
    FDispatcher.ProcessUntil([&reached] { return reached; });
  };
  bool close = false;
  frontEnd.CloseProgram = [&close] { close = true; };
  frontEnd.RunBlocking = [this](const std::function<void()>& Work) { RunBlocking(Work); };
  EndOfRun(FSettings, *FResultInfoList, FAutomaticmode, frontEnd);
  FRunActive = false;
  if (FOnRunEnded) FOnRunEnded();
  // Closing is the very last step, once the run is marked as over.
  if (close && FOnCloseProgram) FOnCloseProgram();
}

// Work runs on a new thread while the main thread keeps running queued items; the locals are
// captured by reference, which holds because the worker is joined before return.
void TRunController::RunBlocking(const std::function<void()>& Work) {
  std::atomic<bool> done{false};
  std::exception_ptr error;
  if (FOnBusy) FOnBusy(true);
  std::thread worker([&] {
    try {
      Work();
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    // Wakes a main thread that sleeps until the next event.
    FDispatcher.Queue([] {});
  });
  FDispatcher.ProcessUntil([&done] { return done.load(); });
  worker.join();
  if (FOnBusy) FOnBusy(false);
  if (error) std::rethrow_exception(error);
}
