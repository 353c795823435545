/*
 * Turns a finished run's report into two texts for monitoring: a hand-built JSON document and a
 * Prometheus textfile of per-job gauges. RunMetricsText parses three gauge families back out of
 * the previous textfile by job label. It carries their values forward for jobs that did not
 * succeed, or were not boot tested, in this run. LabelValue escapes job descriptions, so the
 * labels written and the labels later read back match. WriteFileAtomically replaces a file through
 * a temporary in a folder opened once, and ReadSmallFile returns empty whenever it declines or
 * fails to read.
 */
#include "cli/run_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "util/display_text.h"
#include "util/file_descriptor.h"
#include "util/folder_by_path.h"
#include "util/writer_temporary.h"

// Example: the text C:\x "y" becomes C:\\x \"y\". A carriage return and a line feed each become
// \n, so a CRLF pair turns into two \n escapes.
std::string LabelValue(const std::string& Text) {
  std::string out;
  for (char c : Text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n' || c == '\r') out += "\\n";
    else out += c;
  }
  return out;
}

namespace {
// Each prefix ends at the opening quote of the job label, so PreviousValues can take the label up
// to the closing "} that follows it.
const char kLastSuccess[] = "pallaston_job_last_success_timestamp_seconds{job=\"";
const char kBootTestSuccess[] = "pallaston_job_boot_test_success{job=\"";
const char kBootTestSeconds[] = "pallaston_job_boot_test_seconds{job=\"";

// null for a job without a boot test in this run.
std::string BootTestJson(const TJobReport& Job) {
  if (!Job.BootTested) return "null";
  const TBootTestResult& r = Job.BootTest;
  // NotConfirmed counts as good alongside Ok; any other state sets warning to true here and gives
  // 0 in the success gauge.
  const bool good = r.State == TBootTestState::Ok || r.State == TBootTestState::NotConfirmed;
  char seconds[32];
  // One decimal place, so 12.34 seconds prints as 12.3; this is the same format as the textfile's
  // boot_test_seconds line.
  std::snprintf(seconds, sizeof seconds, "%.1f", r.Seconds);
  return "{\"result\": " + JsonQuoted(BootTestStateText(r.State)) + ", \"warning\": " + (good ? "false" : "true") +
         ", \"domain\": " + JsonQuoted(r.Domain) + ", \"copies_stamp\": " + JsonQuoted(r.Stamp) +
         ", \"seconds\": " + seconds + ", \"reason\": " + JsonQuoted(r.Reason) +
         ", \"screenshot\": " + JsonQuoted(r.Screenshot) + "}";
}

// The values of a family's lines in the file as it was, by the label value as written.
std::map<std::string, std::string> PreviousValues(const std::string& Text, const char* Prefix) {
  std::map<std::string, std::string> values;
  const size_t prefixLength = std::strlen(Prefix);
  size_t pos = 0;
  // Example: with the seconds prefix, the line pallaston_job_boot_test_seconds{job="web"} 12.3
  // yields the entry web mapped to 12.3.
  while ((pos = Text.find(Prefix, pos)) != std::string::npos) {
    const size_t start = pos + prefixLength;
    const size_t end = Text.find("\"} ", start);
    const size_t line = Text.find('\n', start);
    // Scanning stops at the first match whose closing "} is missing or lies past its line end; the
    // entries found before it are kept.
    if (end == std::string::npos || (line != std::string::npos && end > line)) break;
    // The value runs from just after the three characters of "} and space up to the line break, or
    // up to the end of a file that has no final line break.
    values[Text.substr(start, end - start)] = Text.substr(end + 3, (line == std::string::npos ? Text.size() : line) - end - 3);
    pos = end;
  }
  return values;
}
}  // namespace

// Every string goes through JsonQuoted and every number through to_string; dry_run appears only
// when it is true.
std::string RunReportJson(const TRunReport& Report) {
  std::string j = "{\n  \"exit_status\": " + std::to_string(Report.ExitStatus) +
                  ",\n  \"end_time\": " + std::to_string(Report.EndTime) +
                  ",\n  \"terminated\": " + (Report.Terminated ? "true" : "false") +
                  (Report.DryRun ? ",\n  \"dry_run\": true" : "") + ",\n  \"jobs\": [";
  for (size_t i = 0; i < Report.Jobs.size(); ++i) {
    const TJobReport& job = Report.Jobs[i];
    // outcome is 0 for success and 1 for failure, and outcome_text spells that out; boot_test is
    // null unless a boot test ran.
    j += std::string(i ? "," : "") + "\n    {\"description\": " + JsonQuoted(job.Description) +
         ", \"outcome\": " + (job.Succeeded ? "0" : "1") +
         ", \"outcome_text\": " + JsonQuoted(job.Succeeded ? "success" : "failed") +
         ", \"reason\": " + JsonQuoted(job.Reason) + ", \"bytes\": " + std::to_string(job.Bytes) +
         ", \"files\": " + std::to_string(job.Files) + ", \"duration_seconds\": " + std::to_string(job.Duration) +
         ", \"snapshot_provider\": " + JsonQuoted(job.Provider) +
         ", \"destination_free_bytes\": " + std::to_string(job.DestinationFree) +
         ", \"destination_size_bytes\": " + std::to_string(job.DestinationSize) +
         ", \"free_space_warning\": " + (job.FreeSpaceWarning ? "true" : "false") +
         ", \"boot_test\": " + BootTestJson(job) + ", \"history\": [";
    for (size_t h = 0; h < job.History.size(); ++h) {
      const TFileHistory& history = job.History[h];
      // verified is left out when Verified is 0; a positive value writes true and a negative value
      // writes false.
      j += std::string(h ? ", " : "") + "{\"entry\": " + JsonQuoted(history.Entry) +
           ", \"generations_kept\": " + std::to_string(history.GenerationsKept) +
           ", \"way\": " + JsonQuoted(history.Way) + ", \"bytes_written\": " + std::to_string(history.BytesWritten) +
           ", \"bytes_read\": " + std::to_string(history.BytesRead) +
           (history.Verified != 0 ? std::string(", \"verified\": ") + (history.Verified > 0 ? "true" : "false") : "") +
           ", \"pruned\": [";
      for (size_t p = 0; p < history.Pruned.size(); ++p) j += std::string(p ? ", " : "") + JsonQuoted(history.Pruned[p]);
      j += "], \"damaged\": [";
      for (size_t d = 0; d < history.Damaged.size(); ++d) j += std::string(d ? ", " : "") + JsonQuoted(history.Damaged[d]);
      j += "]}";
    }
    j += "]}";
  }
  // The jobs array is closed on its own line only when it has at least one job, so a run without
  // jobs prints [].
  j += std::string(Report.Jobs.empty() ? "" : "\n  ") + "],\n  \"mail\": ";
  // mail stays null when no end-of-run step is the mail; a later mail step replaces an earlier
  // one.
  std::string mail = "null", shutdowns, files;
  for (const auto& o : Report.EndOfRun) {
    // Appended (a sum that starts with a literal makes GCC 12 warn with -Wrestrict).
    std::string item = "{";
    // Only the mail entry lacks a computer name; every other step names the computer it concerned.
    if (o.Step != "mail") {
      item += "\"computer\": ";
      item += JsonQuoted(o.Name);
      item += ", ";
    }
    item += "\"succeeded\": ";
    item += o.Succeeded ? "true" : "false";
    item += ", \"error\": ";
    item += JsonQuoted(o.Error);
    item += '}';
    // Each step is sorted by kind: mail fills the single mail value, shutdownfile entries join
    // shutdown_files, and every other step goes into shutdowns.
    if (o.Step == "mail") mail = item;
    else if (o.Step == "shutdownfile") files += std::string(files.empty() ? "" : ", ") + item;
    else shutdowns += std::string(shutdowns.empty() ? "" : ", ") + item;
  }
  j += mail + ",\n  \"shutdown_files\": [" + files + "],\n  \"shutdowns\": [" + shutdowns + "]\n}\n";
  return j;
}

std::string RunMetricsText(const TRunReport& Report, const std::string& PreviousText) {
  // Only these three families are read back from the old file; every other gauge is computed from
  // this run alone.
  std::map<std::string, std::string> lastSuccess = PreviousValues(PreviousText, kLastSuccess);
  // A job tests its boot only every few days: between two tests the last one's values stay.
  std::map<std::string, std::string> bootSuccess = PreviousValues(PreviousText, kBootTestSuccess);
  std::map<std::string, std::string> bootSeconds = PreviousValues(PreviousText, kBootTestSeconds);
  std::string t;
  // Writes a family's HELP and TYPE header; perJob then appends that family's lines.
  auto family = [&](const char* Name, const char* Help, const char* Type) {
    t += std::string("# HELP ") + Name + " " + Help + "\n# TYPE " + Name + " " + Type + "\n";
  };
  auto perJob = [&](const char* Name, const std::function<std::string(const TJobReport&, const std::string&)>& Value) {
    for (const TJobReport& job : Report.Jobs) {
      // The escaped label is both written out and used as the key into the previous values, which
      // PreviousValues stores exactly as they were written.
      const std::string label = LabelValue(job.Description);
      const std::string v = Value(job, label);
      // An empty value skips the job's line; that happens only for a carried-forward family that
      // has no previous value for the job.
      if (!v.empty()) t += std::string(Name) + "{job=\"" + label + "\"} " + v + "\n";
    }
  };
  family("pallaston_job_success", "1 when the job's last run succeeded", "gauge");
  perJob("pallaston_job_success", [](const TJobReport& J, const std::string&) { return std::string(J.Succeeded ? "1" : "0"); });
  family("pallaston_job_boot_test_success", "1 when the job's last boot test saw the guest come up", "gauge");
  perJob("pallaston_job_boot_test_success", [&](const TJobReport& J, const std::string& Label) {
    // A job not boot tested in this run repeats the old file's value, or gets no line when the old
    // file had none for it.
    if (!J.BootTested) return bootSuccess.count(Label) ? bootSuccess[Label] : std::string();
    const bool good = J.BootTest.State == TBootTestState::Ok || J.BootTest.State == TBootTestState::NotConfirmed;
    return std::string(good ? "1" : "0");
  });
  family("pallaston_job_boot_test_seconds", "seconds from the start of the job's last boot test to the answer", "gauge");
  perJob("pallaston_job_boot_test_seconds", [&](const TJobReport& J, const std::string& Label) {
    if (!J.BootTested) return bootSeconds.count(Label) ? bootSeconds[Label] : std::string();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", J.BootTest.Seconds);
    return std::string(seconds);
  });
  family("pallaston_job_last_success_timestamp_seconds", "end of the job's last successful run", "gauge");
  perJob("pallaston_job_last_success_timestamp_seconds", [&](const TJobReport& J, const std::string& Label) {
    // A success stamps this run's end time; a failure keeps the previous success time. For
    // example, a job that last succeeded at 1000 and fails now still reports 1000.
    if (J.Succeeded) return std::to_string(Report.EndTime);
    auto it = lastSuccess.find(Label);
    return it == lastSuccess.end() ? std::string() : it->second;
  });
  family("pallaston_job_bytes", "bytes copied by the job's last run", "gauge");
  perJob("pallaston_job_bytes", [](const TJobReport& J, const std::string&) { return std::to_string(J.Bytes); });
  family("pallaston_job_duration_seconds", "duration of the job's last run", "gauge");
  perJob("pallaston_job_duration_seconds", [](const TJobReport& J, const std::string&) { return std::to_string(J.Duration); });
  family("pallaston_job_generations_kept", "copies kept at the destination after the job's last run", "gauge");
  // Summed over the job's source entries, so a job without history reports 0; the next three
  // families add up their fields the same way.
  perJob("pallaston_job_generations_kept", [](const TJobReport& J, const std::string&) {
    int64_t kept = 0;
    for (const TFileHistory& h : J.History) kept += h.GenerationsKept;
    return std::to_string(kept);
  });
  family("pallaston_job_bytes_written", "bytes the job's last run wrote to the destination", "gauge");
  perJob("pallaston_job_bytes_written", [](const TJobReport& J, const std::string&) {
    int64_t written = 0;
    for (const TFileHistory& h : J.History) written += h.BytesWritten;
    return std::to_string(written);
  });
  family("pallaston_job_bytes_read", "bytes the job's last run read from the source", "gauge");
  perJob("pallaston_job_bytes_read", [](const TJobReport& J, const std::string&) {
    int64_t read = 0;
    for (const TFileHistory& h : J.History) read += h.BytesRead;
    return std::to_string(read);
  });
  family("pallaston_job_generations_pruned", "generations pruned by the job's last run", "gauge");
  perJob("pallaston_job_generations_pruned", [](const TJobReport& J, const std::string&) {
    size_t pruned = 0;
    for (const TFileHistory& h : J.History) pruned += h.Pruned.size();
    return std::to_string(pruned);
  });
  family("pallaston_run_end_timestamp_seconds", "end of the last run", "gauge");
  // The run-wide gauges carry no job label.
  t += "pallaston_run_end_timestamp_seconds " + std::to_string(Report.EndTime) + "\n";
  family("pallaston_run_exit_status", "exit status of the last run (0: every job succeeded)", "gauge");
  t += "pallaston_run_exit_status " + std::to_string(Report.ExitStatus) + "\n";
  return t;
}

std::string WriteFileAtomically(const std::string& Path, const std::string& Text, unsigned Mode) {
  const std::string name = NameOfPath(Path);
  // Relative to the folder opened once: a folder swapped in between cannot redirect the rename, and a
  // user's link on the folder's way cannot choose the folder.
  std::string reason;
  TFileDescriptor dir = OpenFolderByPath(FolderOfPath(Path), reason);
  // When the folder cannot be opened, the error names the folder rather than the file.
  if (dir.Fd() < 0) return FolderOfPath(Path) + ": " + reason;
  // The temporary file is the name with a leading dot in the same opened folder, so writing it and
  // replacing the file stay within that one folder.
  const std::string error = ReplaceFileAt(dir.Fd(), name, "." + name, Text, Mode);
  // An empty error passes through as success; any other error is prefixed with the full path.
  return error.empty() ? error : Path + ": " + error;
}

std::string ReadSmallFile(const std::string& Path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting on a FIFO; any failed open reads as empty.
  TFileDescriptor fd(open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Fd() < 0) return std::string();
  struct stat st {};
  // Only regular files of at most 1 MiB (1 << 20 bytes) are read; anything else returns empty.
  if (fstat(fd.Fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return std::string();
  std::string text;
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd.Fd(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}
