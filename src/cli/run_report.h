#pragma once
// What a finished run tells a monitoring system: the JSON of `run --json` and the node_exporter
// textfile, both written atomically so a reader never sees half a file.

#include <cstdint>
#include <string>
#include <vector>

#include "boottest/boot_test.h"
#include "run/run_controller.h"

class TSettings;

// The history of one source entry's files at the destination after the run.
struct TFileHistory {
  std::string Entry;
  int32_t GenerationsKept = 0;         // copies kept: each file and its generations
  std::vector<std::string> Pruned;     // generations the retention policy removed in this run
  std::string Way;                     // how the files travelled: full, clone+changes, offload+changes, patch+changes, mixed
  int64_t BytesWritten = 0;            // bytes written to the destination
  int64_t BytesRead = 0;               // bytes read from the source
  std::vector<std::string> Damaged;    // copies found damaged: the last copy, then generations sharing its blocks
  int32_t Verified = 0;                // read back: 1 every file held what was read, -1 not, 0 not asked for
};

struct TJobReport {
  std::string Description;
  bool Succeeded = false;
  std::string Reason;         // why it failed: the job's comment and every failed source entry
  int64_t Bytes = 0;          // bytes of the source entries copied
  int64_t Files = 0;          // source entries copied
  int64_t Duration = 0;       // seconds
  std::string Provider;       // snapshot provider of its volumes
  int64_t DestinationFree = 0;
  int64_t DestinationSize = 0;
  bool FreeSpaceWarning = false;
  std::vector<TFileHistory> History;
  bool BootTested = false;     // a boot test ran after the run (it failing is a warning, not a failure)
  TBootTestResult BootTest;
};

struct TRunReport {
  std::vector<TJobReport> Jobs;
  std::vector<TRunController::TEndOfRunOutcome> EndOfRun;
  int ExitStatus = 0;
  int64_t EndTime = 0;        // seconds since 1970
  bool Terminated = false;
  bool DryRun = false;        // the planned result of run --dry-run
};

std::string RunReportJson(const TRunReport& Report);

// The textfile; PreviousText (the file as it was) gives the last success time of jobs that failed now.
std::string RunMetricsText(const TRunReport& Report, const std::string& PreviousText);

// A label value of the textfile format: backslash, quote and line break escaped.
std::string LabelValue(const std::string& Text);

// Writes Text to Path through a temporary file in the same folder and a rename; empty on success,
// otherwise why not.
std::string WriteFileAtomically(const std::string& Path, const std::string& Text, unsigned Mode);

// The whole file, or empty.
std::string ReadSmallFile(const std::string& Path);
