#pragma once
// A boot test: the newest copies of a libvirt domain's disks started as a throw-away domain of their own,
// to see whether the machine comes up from them. The copies are only read: the guest writes into qcow2
// overlays in a private folder on local disk.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

enum class TBootTestState {
  Ok,            // the guest agent answered
  NotConfirmed,  // no agent in the definition, but the console showed the guest running
  NoAnswer,      // nothing answered within the time-out (or the guest ended)
  NotPossible    // the test could not be set up (a disk without copy, no daemon, another test running)
};

// "ok", "not confirmed", "no answer", "not possible"
const char* BootTestStateText(TBootTestState State);

struct TBootTestCopy {
  std::string Target;   // the disk of the original domain ("vda")
  std::string Path;     // the copy at the destination, checked to be a regular file
  struct stat Stat {};  // of the copy as checked
  std::string Stamp;    // when the copy was made (YYYY-MM-DD_HHMMSS)
};

struct TBootTestRequest {
  std::string Uri;             // the libvirt daemon of the original domain
  std::string DomainUuid;      // the original domain
  std::string Job;             // the job's description, for the test domain's name
  std::vector<TBootTestCopy> Copies;
  std::string StateDir;        // where the running test is recorded
  std::string WorkDir;         // where the test's private folder is made (local disk)
  std::string ScreenshotPath;  // where the PNG goes ("" for none)
  int TimeOutSeconds = 300;
  int64_t MaxMemoryMiB = 4096;
  std::function<bool()> Stop;                     // looked at every second
  std::function<void(const std::string&)> Log;    // lines for the run's log
  std::function<void(const std::string&)> OnStarted;  // the test domain's name once it runs (for tests)
};

struct TBootTestResult {
  TBootTestState State = TBootTestState::NotPossible;
  std::string Reason;        // why not ok
  std::string Domain;        // the original domain's name
  std::string Stamp;         // the copies' stamp (the newest of them)
  double Seconds = 0;        // from the start until the answer
  std::string Screenshot;    // the PNG's path, when one was taken
};

TBootTestResult RunBootTest(const TBootTestRequest& Request);

// Where a boot test's screenshot is kept: beside the run logs in LogFolder,
// "Pallaston_<yyyymmddhhnnss>_<job>.png".
std::string BootTestScreenshotPath(const std::string& LogFolder, const std::string& Job);

// "ok after 23 s (copies of 2026-12-13_021500)" and the like, for the log and the reports.
std::string BootTestResultText(const TBootTestResult& Result);
