#include "cli/run_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "util/file_descriptor.h"
#include "util/folder_by_path.h"
#include "util/writer_temporary.h"

namespace {
std::string JsonString(const std::string& Text) {
  std::string out = "\"";
  for (unsigned char c : Text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}
}  // namespace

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
const char kLastSuccess[] = "pallaston_job_last_success_timestamp_seconds{job=\"";
}  // namespace

std::string RunReportJson(const TRunReport& Report) {
  std::string j = "{\n  \"exit_status\": " + std::to_string(Report.ExitStatus) +
                  ",\n  \"end_time\": " + std::to_string(Report.EndTime) +
                  ",\n  \"terminated\": " + (Report.Terminated ? "true" : "false") +
                  (Report.DryRun ? ",\n  \"dry_run\": true" : "") + ",\n  \"jobs\": [";
  for (size_t i = 0; i < Report.Jobs.size(); ++i) {
    const TJobReport& job = Report.Jobs[i];
    j += std::string(i ? "," : "") + "\n    {\"description\": " + JsonString(job.Description) +
         ", \"outcome\": " + (job.Succeeded ? "0" : "1") +
         ", \"outcome_text\": " + JsonString(job.Succeeded ? "success" : "failed") +
         ", \"reason\": " + JsonString(job.Reason) + ", \"bytes\": " + std::to_string(job.Bytes) +
         ", \"files\": " + std::to_string(job.Files) + ", \"duration_seconds\": " + std::to_string(job.Duration) +
         ", \"snapshot_provider\": " + JsonString(job.Provider) +
         ", \"destination_free_bytes\": " + std::to_string(job.DestinationFree) +
         ", \"destination_size_bytes\": " + std::to_string(job.DestinationSize) +
         ", \"free_space_warning\": " + (job.FreeSpaceWarning ? "true" : "false") + ", \"history\": [";
    for (size_t h = 0; h < job.History.size(); ++h) {
      const TFileHistory& history = job.History[h];
      j += std::string(h ? ", " : "") + "{\"entry\": " + JsonString(history.Entry) +
           ", \"generations_kept\": " + std::to_string(history.GenerationsKept) +
           ", \"way\": " + JsonString(history.Way) + ", \"bytes_written\": " + std::to_string(history.BytesWritten) +
           ", \"bytes_read\": " + std::to_string(history.BytesRead) +
           (history.Verified != 0 ? std::string(", \"verified\": ") + (history.Verified > 0 ? "true" : "false") : "") +
           ", \"pruned\": [";
      for (size_t p = 0; p < history.Pruned.size(); ++p) j += std::string(p ? ", " : "") + JsonString(history.Pruned[p]);
      j += "], \"damaged\": [";
      for (size_t d = 0; d < history.Damaged.size(); ++d) j += std::string(d ? ", " : "") + JsonString(history.Damaged[d]);
      j += "]}";
    }
    j += "]}";
  }
  j += std::string(Report.Jobs.empty() ? "" : "\n  ") + "],\n  \"mail\": ";
  std::string mail = "null", shutdowns, files;
  for (const auto& o : Report.EndOfRun) {
    // Appended (a sum that starts with a literal makes GCC 12 warn with -Wrestrict).
    std::string item = "{";
    if (o.Step != "mail") {
      item += "\"computer\": ";
      item += JsonString(o.Name);
      item += ", ";
    }
    item += "\"succeeded\": ";
    item += o.Succeeded ? "true" : "false";
    item += ", \"error\": ";
    item += JsonString(o.Error);
    item += '}';
    if (o.Step == "mail") mail = item;
    else if (o.Step == "shutdownfile") files += std::string(files.empty() ? "" : ", ") + item;
    else shutdowns += std::string(shutdowns.empty() ? "" : ", ") + item;
  }
  j += mail + ",\n  \"shutdown_files\": [" + files + "],\n  \"shutdowns\": [" + shutdowns + "]\n}\n";
  return j;
}

std::string RunMetricsText(const TRunReport& Report, const std::string& PreviousText) {
  // Last success times of the file as it was, by the label value as written.
  std::map<std::string, std::string> lastSuccess;
  size_t pos = 0;
  while ((pos = PreviousText.find(kLastSuccess, pos)) != std::string::npos) {
    const size_t start = pos + sizeof(kLastSuccess) - 1;
    const size_t end = PreviousText.find("\"} ", start);
    const size_t line = PreviousText.find('\n', start);
    if (end == std::string::npos || (line != std::string::npos && end > line)) break;
    lastSuccess[PreviousText.substr(start, end - start)] =
        PreviousText.substr(end + 3, (line == std::string::npos ? PreviousText.size() : line) - end - 3);
    pos = end;
  }
  std::string t;
  auto family = [&](const char* Name, const char* Help, const char* Type) {
    t += std::string("# HELP ") + Name + " " + Help + "\n# TYPE " + Name + " " + Type + "\n";
  };
  auto perJob = [&](const char* Name, const std::function<std::string(const TJobReport&, const std::string&)>& Value) {
    for (const TJobReport& job : Report.Jobs) {
      const std::string label = LabelValue(job.Description);
      const std::string v = Value(job, label);
      if (!v.empty()) t += std::string(Name) + "{job=\"" + label + "\"} " + v + "\n";
    }
  };
  family("pallaston_job_success", "1 when the job's last run succeeded", "gauge");
  perJob("pallaston_job_success", [](const TJobReport& J, const std::string&) { return std::string(J.Succeeded ? "1" : "0"); });
  family("pallaston_job_last_success_timestamp_seconds", "end of the job's last successful run", "gauge");
  perJob("pallaston_job_last_success_timestamp_seconds", [&](const TJobReport& J, const std::string& Label) {
    if (J.Succeeded) return std::to_string(Report.EndTime);
    auto it = lastSuccess.find(Label);
    return it == lastSuccess.end() ? std::string() : it->second;
  });
  family("pallaston_job_bytes", "bytes copied by the job's last run", "gauge");
  perJob("pallaston_job_bytes", [](const TJobReport& J, const std::string&) { return std::to_string(J.Bytes); });
  family("pallaston_job_duration_seconds", "duration of the job's last run", "gauge");
  perJob("pallaston_job_duration_seconds", [](const TJobReport& J, const std::string&) { return std::to_string(J.Duration); });
  family("pallaston_job_generations_kept", "copies kept at the destination after the job's last run", "gauge");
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
  if (dir.Fd() < 0) return FolderOfPath(Path) + ": " + reason;
  const std::string error = ReplaceFileAt(dir.Fd(), name, "." + name, Text, Mode);
  return error.empty() ? error : Path + ": " + error;
}

std::string ReadSmallFile(const std::string& Path) {
  TFileDescriptor fd(open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Fd() < 0) return std::string();
  struct stat st {};
  if (fstat(fd.Fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return std::string();
  std::string text;
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd.Fd(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}
