/*
 * Builds the verify metrics textfile and works out the path it goes to. VerifyMetricsText writes
 * six per-job gauges, each under its HELP and TYPE lines, first for the jobs just checked and then
 * for the lines of the earlier file that belong to other jobs. A verify of some jobs therefore
 * keeps the last results of the others. One exit-status gauge without a job label closes the file.
 */
#include "cli/verify_report.h"

#include <functional>
#include <set>
#include <sstream>

#include "cli/run_report.h"

std::string VerifyMetricsPath(const std::string& MetricsFile) {
  if (MetricsFile.empty()) return "";
  const std::string suffix = ".prom";
  // Example: "run.prom" gives "run-verify.prom"; ".prom" alone or "dir/.prom" has no name before
  // the suffix and falls through, giving ".prom-verify.prom" and "dir/.prom-verify.prom".
  if (MetricsFile.size() > suffix.size() &&
      MetricsFile.compare(MetricsFile.size() - suffix.size(), suffix.size(), suffix) == 0 &&
      MetricsFile[MetricsFile.size() - suffix.size() - 1] != '/')
    return MetricsFile.substr(0, MetricsFile.size() - suffix.size()) + "-verify" + suffix;
  return MetricsFile + "-verify" + suffix;
}

std::string VerifyMetricsText(const std::vector<TVerifyJobCounts>& Jobs, int64_t EndTime, int ExitStatus,
                              const std::string& PreviousText) {
  std::set<std::string> checked;
  // The labels go through the same LabelValue as the lines written below, so they compare equal
  // with the old lines of the same jobs.
  for (const TVerifyJobCounts& job : Jobs) checked.insert(LabelValue(job.Description));
  // The lines of the file as it was that belong to a job this verify did not check, by their metric.
  auto earlier = [&](const std::string& Name) {
    std::string lines;
    // A line qualifies only when this exact metric name is followed by the job label, so a metric
    // whose name merely begins with Name is not taken.
    const std::string start = Name + "{job=\"";
    std::istringstream in(PreviousText);
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, start.size(), start) != 0) continue;
      // The label value ends at the first quote, brace and blank; a line without them is dropped.
      const size_t end = line.find("\"} ", start.size());
      if (end != std::string::npos && !checked.count(line.substr(start.size(), end - start.size()))) lines += line + "\n";
    }
    return lines;
  };
  std::string t;
  auto perJob = [&](const char* Name, const char* Help, const std::function<std::string(const TVerifyJobCounts&)>& Value) {
    t += std::string("# HELP ") + Name + " " + Help + "\n# TYPE " + Name + " gauge\n";
    for (const TVerifyJobCounts& job : Jobs)
      t += std::string(Name) + "{job=\"" + LabelValue(job.Description) + "\"} " + Value(job) + "\n";
    // Old lines of unchecked jobs follow this metric's new lines, so every sample stays under its
    // own HELP and TYPE.
    t += earlier(Name);
  };
  perJob("pallaston_verify_success", "1 when the last verify of the job found every copy good",
         [](const TVerifyJobCounts& J) { return std::string(J.Succeeded ? "1" : "0"); });
  perJob("pallaston_verify_last_run_timestamp_seconds", "end of the last verify of the job",
         [&](const TVerifyJobCounts&) { return std::to_string(EndTime); });
  perJob("pallaston_verify_copies_checked", "copies the last verify of the job read and compared with their checksum",
         [](const TVerifyJobCounts& J) { return std::to_string(J.Checked); });
  perJob("pallaston_verify_copies_damaged", "copies the last verify of the job found differing from their checksum",
         [](const TVerifyJobCounts& J) { return std::to_string(J.Damaged); });
  perJob("pallaston_verify_copies_missing", "listed copies the last verify of the job found gone",
         [](const TVerifyJobCounts& J) { return std::to_string(J.Missing); });
  perJob("pallaston_verify_copies_failed", "copies that failed the last verify of the job (damaged, missing, unlisted, unreadable)",
         [](const TVerifyJobCounts& J) { return std::to_string(J.Failed); });
  // This gauge has no job label, so earlier() never carries an old exit status over; it is always
  // the ExitStatus passed in.
  t += "# HELP pallaston_verify_exit_status exit status of the last verify (0: every copy good)\n"
       "# TYPE pallaston_verify_exit_status gauge\npallaston_verify_exit_status " +
       std::to_string(ExitStatus) + "\n";
  return t;
}
