#pragma once
// What a finished verify tells a monitoring system: a node_exporter textfile of its own beside the run's
// metrics file. The run writes its file whole at the end of each run; a file of verify's own is never
// overwritten by it, nor does verify (weekly, by its timer) touch the run's.

#include <cstdint>
#include <string>
#include <vector>

struct TVerifyJobCounts {
  std::string Description;
  bool Succeeded = false;  // the destination was reached and no copy failed the check
  int64_t Checked = 0;     // copies read and compared with their checksum
  int64_t Damaged = 0;     // of those, differing from it
  int64_t Missing = 0;     // listed copies that are gone
  int64_t Failed = 0;      // every copy that fails verify (differs, missing, not listed, unreadable)
};

// The verify metrics file that belongs to the run's MetricsFile: "NAME-verify.prom" beside it for
// "NAME.prom", else MetricsFile with "-verify.prom" appended. Empty for an empty MetricsFile.
std::string VerifyMetricsPath(const std::string& MetricsFile);

// The textfile. PreviousText (the file as it was) keeps the lines of jobs this verify did not check.
std::string VerifyMetricsText(const std::vector<TVerifyJobCounts>& Jobs, int64_t EndTime, int ExitStatus,
                              const std::string& PreviousText);
