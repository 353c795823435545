// pallaston-cli verify, generations, restore and prune: the kept copies at a job's destination.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "cli/cli_edit.h"
#include "cli/cli_history.h"
#include "cli/command.h"
#include "cli/run_report.h"
#include "cli/verify_report.h"
#include "config/u_settings.h"
#include "copy/checksum_manifest.h"
#include "copy/copy_data.h"
#include "copy/copy_temporary.h"
#include "copy/destination_history.h"
#include "copy/file_checksum.h"
#include "copy/generations.h"
#include "copy/host_block_index.h"
#include "copy/host_copy_records.h"
#include "run/log_priority.h"
#include "shadowcopy/service/libvirt_domains.h"
#include "util/display_text.h"
#include "util/file_descriptor.h"
#include "util/folder_by_path.h"
#include "util/guid.h"
#include "util/journal_stream.h"
#include "util/regular_file_at.h"

namespace {
// The records of the manifest that a command looks at: those of Names and of their generations.
std::function<bool(const std::string&)> OfFiles(const std::vector<std::string>& Names) {
  return [&Names](const std::string& File) {
    for (const std::string& name : Names)
      if (File == name || !GenerationStampOf(name, File).empty()) return true;
    return false;
  };
}

// "NN %" on standard error while a file is read, when that is a terminal; wiped at the end.
class TTerminalProgress {
 public:
  explicit TTerminalProgress(int64_t Size) : FSize(Size), FShown(isatty(STDERR_FILENO) == 1) {}
  ~TTerminalProgress() {
    if (FShown && FLast >= 0) std::cerr << "\r      \r" << std::flush;
  }
  void Add(int64_t Bytes) {
    FDone += Bytes;
    const int percent = FSize > 0 ? static_cast<int>(FDone * 100 / FSize) : 100;
    if (FShown && percent != FLast) std::cerr << "\r" << percent << " %" << std::flush;
    FLast = percent;
  }

 private:
  int64_t FSize;
  int64_t FDone = 0;
  int FLast = -1;
  bool FShown;
};

std::string WithSlash(const std::string& Path) { return !Path.empty() && Path.back() == '/' ? Path : Path + "/"; }

// This host's records of the copies it made of one file of a job (none without its index folder).
struct THostRecords {
  TFileDescriptor Folder;
  std::string Key;
  THostCopies Copies;
  std::string NameMark;  // why NAME is marked damaged, when it is
  bool NameMarked = false;
};

THostRecords HostRecordsOf(const TSettings& Settings, const TCopyFile& Job, const std::string& Name) {
  THostRecords records;
  std::string why;
  records.Folder = OpenHostIndexFolder(Settings.Programm().IndexDir(), why, false);
  if (!records.Folder.Valid()) return records;
  records.Key = HostIndexKey(GUIDToString(Job.GUID()), Job.DestinationPath(), Name);
  records.Copies.Load(records.Folder.Fd(), records.Key);
  records.NameMarked = HostMark(records.Folder.Fd(), records.Key, THostMark::hmDamaged, records.NameMark);
  return records;
}

// Why this host takes the copy File of Name (Stamp, Size as the folder shows it) for damaged; empty: it does
// not.
std::string HostDamage(const THostRecords& Records, const std::string& Name, const std::string& File,
                       const std::string& Stamp, int64_t Size) {
  if (File == Name && Records.NameMarked) return Records.NameMark.empty() ? "damaged" : Records.NameMark;
  return HostDamageOf(Records.Copies, Stamp, Size);
}

// Records on this host that the copy File of Name differs from its checksum: NAME so that the next run copies
// it in full instead of building on it, and every such copy so that no command shows it as good; the line
// that says so, or why it could not.
std::string MarkDamagedOnHost(THostRecords& Records, int Folder, const std::string& Name, const std::string& File,
                              const TChecksumManifest& Manifest) {
  // Without the folder there is no index to build on: nothing to record.
  if (!Records.Folder.Valid()) return "";
  const std::string reason = "verify found it differing from its checksum";
  std::string why = File == Name ? SetHostMark(Records.Folder.Fd(), Records.Key, THostMark::hmDamaged, reason) : "";
  if (THostCopy copy; why.empty() && HostCopyOf(Folder, Name, File, Manifest, copy)) {
    Records.Copies.MarkDamaged(copy, reason);
    why = Records.Copies.Save(Records.Folder.Fd(), Records.Key);
  }
  if (!why.empty()) return "could not be recorded on this host as damaged (" + why + ")";
  return File == Name ? "recorded on this host as damaged: the next run copies it in full"
                      : "recorded on this host as damaged";
}

// ---- verify ----

// Checks Names and (unless Newest) their generations in the open folder Folder, shown as Path, against the
// checksum file: each copy read around the page cache and its checksum made as recorded (a copy of the
// block kind by its block digests, holes not read). Writes the lines to Out and appends the copies and the
// problems as JSON, a failing line led by FailedPrefix; counts into Count (when given). OnChecked is told of
// every copy that was read whole: whether it differs from its checksum, and the checksum it has. Answers
// whether all is well.
using TCopyChecked = std::function<void(const std::string& Name, const std::string& File, const std::string& Hash,
                                        bool Differs, const TChecksumManifest& Matched)>;
bool VerifyFolder(int Folder, const std::string& Path, const std::vector<std::string>& Names, bool Newest,
                  std::ostream& Out, std::string& Json, const std::string& FailedPrefix, TVerifyJobCounts* Count,
                  const TCopyChecked& OnChecked) {
  TVerifyJobCounts ignored;
  TVerifyJobCounts& count = Count ? *Count : ignored;
  bool allOk = true;
  TChecksumManifest manifest;
  std::string error;
  std::vector<std::string> problems;
  if (!manifest.Load(Folder, &error, OfFiles(Names))) problems.push_back(error);
  problems.insert(problems.end(), manifest.Problems().begin(), manifest.Problems().end());
  bool firstCopy = true;
  // Fails: whether the state fails verify (a copy that is not this program's, or whose checksum was never
  // known, is told but cannot fail a check).
  auto report = [&](const std::string& State, const std::string& File, bool Fails = true) {
    const bool failed = State != "ok" && Fails;
    Out << (failed ? FailedPrefix : "") << "  " << ShownText(State) << ": " << WithSlash(Path) << ShownText(File)
        << "\n";
    if (failed) allOk = false;
    count.Failed += failed ? 1 : 0;
    count.Missing += State == "missing" ? 1 : 0;
    Json += std::string(firstCopy ? "" : ", ") + "{\"file\": " + JsonQuoted(File) + ", \"state\": " + JsonQuoted(State) + "}";
    firstCopy = false;
  };
  for (const std::string& name : Names) {
    std::vector<std::string> files;
    struct stat st {};
    if (fstatat(Folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) files.push_back(name);
    if (!Newest)
      for (const TGenerationFile& g : ListGenerationFiles(Folder, name)) files.push_back(g.FileName);
    // Listed copies of this file that are gone.
    for (const auto& [listed, entry] : manifest.Entries())
      // (A copy held back from the listing while a killed run pruned it is not missing but gone.)
      if (!entry.Held && (listed == name || (!Newest && !GenerationStampOf(name, listed).empty())) &&
          fstatat(Folder, listed.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        report("missing", listed);
    // Each file with the record that describes it, as the next run will see them; nothing is written.
    TChecksumManifest matched = manifest;
    matched.Reconcile(Folder, name);
    for (const std::string& file : files) {
      const TManifestEntry* entry = matched.Find(file);
      if (!entry && file != name) {
        // Another program's file that happens to be named like a generation: none of verify's business.
        report("not this program's copy", file, false);
        continue;
      }
      if (!entry) {
        // Something else than a file under the copy's name (a device, a pipe) is never opened.
        if (fstatat(Folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
          report("unreadable (not a regular file)", file);
          continue;
        }
        report("not listed", file);
        continue;
      }
      if (entry->Hash.empty()) {
        // This program's copy, whose checksum nobody ever knew: nothing to check it against.
        report("no checksum", file, false);
        continue;
      }
      // Only a regular file is opened: a device or a pipe that someone put there is not.
      TRegularFileAt opened = OpenRegularFileAt(Folder, file, O_RDONLY);
      std::string readError = opened.File.Valid() ? "" : opened.Why;
      std::string hash;
      if (readError.empty()) {
        TTerminalProgress progress(opened.Stat.st_size);
        hash = ChecksumOfFileUncached(opened.File.Fd(), entry->Hash, readError, {},
                                      [&](int64_t Bytes) { progress.Add(Bytes); });
      }
      if (!readError.empty()) report("unreadable (" + readError + ")", file);
      else report(hash == entry->Hash ? "ok" : "differs", file);
      if (!readError.empty()) continue;
      ++count.Checked;
      count.Damaged += hash != entry->Hash ? 1 : 0;
      if (OnChecked) OnChecked(name, file, hash, hash != entry->Hash, matched);
    }
  }
  for (const std::string& problem : problems) {
    Out << FailedPrefix << "  " << TChecksumManifest::FileName << ": " << ShownText(problem) << "\n";
    allOk = false;
  }
  count.Succeeded = allOk;
  Out << (allOk ? "" : FailedPrefix) << "  " << count.Checked << " copies checked, " << count.Damaged << " differ, "
      << count.Missing << " missing" << (allOk ? "" : ": failed") << "\n";
  Json += "], \"problems\": [";
  for (size_t p = 0; p < problems.size(); ++p) Json += std::string(p ? ", " : "") + JsonQuoted(problems[p]);
  Json += "]}";
  return allOk;
}

// The copies a checksum file lists, by the name of the file each is a copy or a generation of.
std::vector<std::string> ListedNames(int Folder) {
  // Only records of files the folder holds are kept: whoever writes the share could list millions.
  TChecksumManifest manifest;
  manifest.Load(Folder, nullptr, [Folder](const std::string& File) {
    struct stat st {};
    return fstatat(Folder, File.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  });
  std::set<std::string> names;
  constexpr size_t kStampedLength = 18;  // ".YYYY-MM-DD_HHMMSS"
  for (const auto& [file, entry] : manifest.Entries()) {
    const std::string base = file.size() > kStampedLength ? file.substr(0, file.size() - kStampedLength) : "";
    names.insert(!base.empty() && !GenerationStampOf(base, file).empty() ? base : file);
  }
  return {names.begin(), names.end()};
}

int Verify(const TCliContext& Context) {
  std::vector<std::string> which;
  std::string jsonPath, folderPath;
  bool newest = false;
  for (size_t i = 0; i < Context.Args.size(); ++i) {
    const std::string& a = Context.Args[i];
    if (a == "--newest") newest = true;
    else if (a == "--json" && i + 1 < Context.Args.size()) jsonPath = Context.Args[++i];
    else if (a.rfind("--json=", 0) == 0) jsonPath = a.substr(7);
    else if (a == "--folder" && i + 1 < Context.Args.size()) folderPath = Context.Args[++i];
    else if (a.rfind("--folder=", 0) == 0) folderPath = a.substr(9);
    else if (a.rfind("--", 0) == 0) {
      CliError("verify takes JOB ..., --folder DIR, --newest and --json PATH: \"" + a + "\"");
      return 2;
    } else which.push_back(a);
  }
  if (!folderPath.empty() && !which.empty()) {
    CliError("verify --folder DIR checks that folder alone; it takes no JOB");
    return 2;
  }
  std::ostream& out = jsonPath == "-" ? std::cerr : std::cout;
  // In the journal (the verify timer's service) a line of a copy that fails says it is an error.
  const std::string failedPrefix =
      IsJournalStream(jsonPath == "-" ? STDERR_FILENO : STDOUT_FILENO) ? JournalPrefix(TLogPriority::Error) : "";
  std::vector<TVerifyJobCounts> counts;
  bool allOk = true;
  std::string json = "{\n  \"jobs\": [";
  std::vector<THistoryJob> jobs;
  std::unique_ptr<TSettings> settings;
  if (!folderPath.empty()) {
    // A folder on its own, as any user who can read it: no settings, no host records.
    std::string reason;
    TFileDescriptor folder = OpenFolderByPath(folderPath, reason);
    json += "\n    {\"description\": \"\", \"folder\": " + JsonQuoted(folderPath) + ", \"error\": " +
            JsonQuoted(folder.Valid() ? "" : reason) + ", \"copies\": [";
    out << "Folder " << ShownText(folderPath) << "\n";
    if (!folder.Valid()) {
      out << "  error: " << ShownText(reason) << "\n";
      allOk = false;
      json += "], \"problems\": []}";
    } else {
      allOk = VerifyFolder(folder.Fd(), folderPath, ListedNames(folder.Fd()), newest, out, json, failedPrefix,
                           nullptr, {});
    }
    json += "\n  ";
  } else {
    settings = LoadHistoryJobs(Context, which, jobs);
    if (!settings) return 2;
  }
  for (size_t j = 0; j < jobs.size(); ++j) {
    THistoryJob& job = jobs[j];
    json += std::string(j ? "," : "") + "\n    {\"description\": " + JsonQuoted(job.Description) + ", \"folder\": " +
            JsonQuoted(job.Job->DestinationPath()) + ", \"error\": " + JsonQuoted(job.Error) + ", \"copies\": [";
    out << "Job \"" << job.Description << "\": " << job.Job->DestinationPath() << "\n";
    counts.push_back({job.Description});
    TVerifyJobCounts& count = counts.back();
    if (!job.Error.empty()) {
      out << failedPrefix << "  error: " << job.Error << "\n";
      allOk = false;
      json += "], \"problems\": []}";
      continue;
    }
    // This host's records of each file, read once for all of its copies.
    std::map<std::string, THostRecords> hosts;
    const bool ok = VerifyFolder(
        job.Folder->Fd(), job.Job->DestinationPath(), job.Names, newest, out, json, failedPrefix, &count,
        [&](const std::string& Name, const std::string& File, const std::string& Hash, bool Differs,
            const TChecksumManifest& Matched) {
          auto found = hosts.find(Name);
          if (found == hosts.end()) found = hosts.emplace(Name, HostRecordsOf(*settings, *job.Job, Name)).first;
          THostRecords& host = found->second;
          if (Differs) {
            if (const std::string line = MarkDamagedOnHost(host, job.Folder->Fd(), Name, File, Matched); !line.empty())
              out << "    " << line << "\n";
            return;
          }
          // A copy that a run only suspected (one built on it read back wrong) and that reads whole as this
          // host wrote it is good after all; NAME's mark stays for its run, which copies in full.
          if (THostCopy copy; host.Folder.Valid() && HostCopyOf(job.Folder->Fd(), Name, File, Matched, copy) &&
                              host.Copies.ClearDamage(copy.Stamp, copy.Size, Hash) &&
                              host.Copies.Save(host.Folder.Fd(), host.Key).empty())
            out << "    no longer recorded on this host as damaged: it holds what this host wrote\n";
        });
    allOk = allOk && ok;
  }
  int status = allOk ? 0 : 1;
  json += std::string(jobs.empty() ? "" : "\n  ") + "],\n  \"exit_status\": " + std::to_string(status) + "\n}\n";
  if (jsonPath == "-") std::cout << json << std::flush;
  else if (!jsonPath.empty()) {
    const std::string e = WriteFileAtomically(jsonPath, json, 0644);
    if (!e.empty()) {
      // Whoever reads the file would otherwise take an old result for this one.
      CliError("the JSON result cannot be written: " + e);
      status = 1;
    }
  }
  // Beside the run's metrics, in a file of its own: the run rewrites its file whole.
  if (const std::string metrics = settings ? VerifyMetricsPath(settings->Programm().MetricsFile()) : "";
      !metrics.empty()) {
    const std::string e = WriteFileAtomically(
        metrics, VerifyMetricsText(counts, static_cast<int64_t>(time(nullptr)), status, ReadSmallFile(metrics)), 0644);
    if (!e.empty()) {
      // A monitor would take the last result for this one.
      CliError("the metrics file cannot be written: " + e);
      status = 1;
    }
  }
  return status;
}

// ---- generations ----

int Generations(const TCliContext& Context) {
  std::vector<std::string> which;
  std::string jsonPath;
  for (size_t i = 0; i < Context.Args.size(); ++i) {
    const std::string& a = Context.Args[i];
    if (a == "--json" && i + 1 < Context.Args.size()) jsonPath = Context.Args[++i];
    else if (a.rfind("--json=", 0) == 0) jsonPath = a.substr(7);
    else if (a.rfind("--", 0) == 0) {
      CliError("generations takes JOB and --json PATH: \"" + a + "\"");
      return 2;
    } else which.push_back(a);
  }
  std::vector<THistoryJob> jobs;
  std::unique_ptr<TSettings> settings = LoadHistoryJobs(Context, which, jobs);
  if (!settings) return 2;
  std::ostream& out = jsonPath == "-" ? std::cerr : std::cout;
  int status = 0;
  std::string json = "{\n  \"jobs\": [";
  for (size_t j = 0; j < jobs.size(); ++j) {
    THistoryJob& job = jobs[j];
    json += std::string(j ? "," : "") + "\n    {\"description\": " + JsonQuoted(job.Description) + ", \"folder\": " +
            JsonQuoted(job.Job->DestinationPath()) + ", \"error\": " + JsonQuoted(job.Error) + ", \"files\": [";
    out << "Job \"" << job.Description << "\": " << job.Job->DestinationPath() << "\n";
    if (!job.Error.empty()) {
      out << "  error: " << job.Error << "\n";
      status = 1;
      json += "]}";
      continue;
    }
    const int folder = job.Folder->Fd();
    TChecksumManifest manifest;
    std::string error;
    if (!manifest.Load(folder, &error, OfFiles(job.Names)))
      out << "  " << TChecksumManifest::FileName << ": " << ShownText(error) << "\n";
    for (size_t n = 0; n < job.Names.size(); ++n) {
      const std::string& name = job.Names[n];
      manifest.Reconcile(folder, name);  // as the next run will see it; nothing is written
      const THostRecords host = HostRecordsOf(*settings, *job.Job, name);
      out << "  " << ShownText(name) << "\n";
      json += std::string(n ? ", " : "") + "{\"name\": " + JsonQuoted(name) + ", \"copies\": [";
      bool firstCopy = true;
      auto line = [&](const std::string& File, const std::string& Stamp, off_t Size) {
        const TManifestEntry* entry = manifest.Find(File);
        // A copy this host found damaged is never shown as a good one, whatever the share's file says.
        const std::string damage = HostDamage(host, name, File, Stamp, Size);
        const std::string state = !damage.empty()        ? "damaged (" + damage + ")"
                                  : !entry               ? "not this program's copy"
                                  : entry->Changed       ? "changed since it was recorded"
                                  : entry->Hash.empty()  ? "no checksum"
                                                         : "checksum recorded";
        out << "    " << (Stamp.empty() ? std::string(17, '-') : Stamp) << "  " << Size << " bytes  " << ShownText(state)
            << "  " << ShownText(File) << "\n";
        json += std::string(firstCopy ? "" : ", ") + "{\"file\": " + JsonQuoted(File) + ", \"stamp\": " +
                JsonQuoted(Stamp) + ", \"size\": " + std::to_string(Size) + ", \"state\": " + JsonQuoted(state) +
                ", \"damaged\": " + (damage.empty() ? "false" : "true") + "}";
        firstCopy = false;
      };
      struct stat st {};
      if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        const TManifestEntry* entry = manifest.Find(name);
        line(name, entry ? entry->Stamp : "", st.st_size);
      }
      std::vector<TGenerationFile> files = ListGenerationFiles(folder, name);
      for (auto it = files.rbegin(); it != files.rend(); ++it) line(it->FileName, it->Stamp, it->Size);
      json += "]}";
    }
    json += "]}";
  }
  json += std::string(jobs.empty() ? "" : "\n  ") + "],\n  \"exit_status\": " + std::to_string(status) + "\n}\n";
  if (jsonPath == "-") {
    std::cout << json << std::flush;
  } else if (!jsonPath.empty()) {
    if (const std::string e = WriteFileAtomically(jsonPath, json, 0644); !e.empty()) {
      CliError("the JSON result cannot be written: " + e);
      status = 1;
    }
  }
  return status;
}

// ---- restore ----

// Whether the file There (as found in the folder the restore writes into) is a disk of a running libvirt
// domain; empty when not (or no daemon answers).
std::string RunningDomainDisk(const TSettings& Settings, const struct stat& There) {
  if (!S_ISREG(There.st_mode)) return "";
  TLibvirtConnection connection;
  std::string error;
  if (!connection.Open(Settings.Programm().LibvirtURI(), error)) return "";
  std::vector<TLibvirtDomain> domains;
  if (!connection.ListDomains(domains, error)) return "";
  TLibvirtDiskUse use = FindLibvirtDiskOfFile(domains, There);
  if (!use.Domain || !use.Domain->Active) return "";
  return use.Domain->Name + " (" + use.Disk->Target + ")";
}

int Restore(const TCliContext& Context) {
  // --force is a switch without a value.
  bool force = false;
  std::vector<std::string> args;
  for (const std::string& a : Context.Args) {
    if (a == "--force") force = true;
    else args.push_back(a);
  }
  TCliOptions options;
  if (!ParseCliOptions(args, {"generation", "to"}, options)) return 2;
  if (options.Positional.size() != 2 || !options.Has("to") || options.Get("to").empty()) {
    CliError("usage: restore JOB FILE [--generation STAMP] --to PATH [--force]");
    return 2;
  }
  THistoryJob job;
  int status = 0;
  std::unique_ptr<TSettings> settings = LoadOneHistoryJob(Context, options.Positional[0], job, status);
  if (!settings) return status;
  const std::string file = options.Positional[1];
  if (std::find(job.Names.begin(), job.Names.end(), file) == job.Names.end()) {
    CliError("job \"" + job.Description + "\" keeps no copy named \"" + file + "\"");
    return 1;
  }
  std::string copyName = file;
  if (options.Has("generation")) {
    copyName = file + "." + options.Get("generation");
    if (GenerationStampOf(file, copyName).empty()) {
      CliError("--generation: \"" + options.Get("generation") + "\" is no stamp of the form YYYY-MM-DD_HHMMSS");
      return 2;
    }
  }
  const int folder = job.Folder->Fd();
  // Only a regular file is opened: a device or a pipe that someone put there is not.
  TRegularFileAt opened = OpenRegularFileAt(folder, copyName, O_RDONLY);
  TFileDescriptor source = std::move(opened.File);
  const struct stat sourceStat = opened.Stat;
  if (!source.Valid()) {
    CliError("no kept copy " + WithSlash(job.Job->DestinationPath()) + ShownText(copyName) +
             (opened.Exists ? " (" + opened.Why + ")" : std::string(" (pallaston-cli generations lists them)")));
    return 1;
  }
  TChecksumManifest manifest;
  const std::vector<std::string> files{file};
  manifest.Load(folder, nullptr, OfFiles(files));
  manifest.Reconcile(folder, file);
  const TManifestEntry* entry = manifest.Find(copyName);
  // The record that describes this copy (a copy changed since keeps its record, and fails the check).
  const std::string recorded = entry ? entry->Hash : "";
  // The mode the source had when the copy was made; the share's own says nothing (a CIFS mount shows what
  // its options say), and a disk image must not come back readable by everybody.
  const mode_t mode = entry && entry->Mode != 0 ? entry->Mode : 0600;

  const std::string to = options.Get("to");
  const std::string toFolder = FolderOfPath(to);
  const std::string toName = NameOfPath(to);
  if (toName.empty() || toName == "." || toName == "..") {
    CliError("--to: " + to + ": no file name");
    return 1;
  }
  // Opened once, without a link of another user on the way (as for every file written by name as root),
  // and the file made below it.
  std::string reason;
  TFileDescriptor target = OpenFolderByPath(toFolder, reason);
  if (!target.Valid()) {
    CliError("--to: " + toFolder + ": " + reason);
    return 1;
  }
  struct stat there {};
  if (fstatat(target.Fd(), toName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    // The file that would be replaced, not whatever its path spelled another time.
    if (std::string disk = RunningDomainDisk(*settings, there); !disk.empty()) {
      CliError(to + " is a disk of the running domain " + disk + "; shut the domain down first");
      return 1;
    }
    if (!force || S_ISDIR(there.st_mode)) {
      CliError(to + " exists; " + (S_ISDIR(there.st_mode) ? "it is a folder" : "--force replaces it"));
      return 1;
    }
  }
  std::string temporary;
  TFileDescriptor out(CreateCopyTemporary(target.Fd(), toName, 0600, temporary));
  if (!out.Valid()) {
    CliError("cannot create a file in " + toFolder + ": " + std::strerror(errno));
    return 1;
  }
  struct TForget {
    ~TForget() { ForgetCopyTemporary(); }
  } forget;
  std::string error;
  if (fchmod(out.Fd(), mode) != 0) error = std::string("cannot set the mode of ") + to + ": " + std::strerror(errno);
  // Checked as it was recorded: a copy of the block kind by its block digests, holes not hashed.
  std::unique_ptr<TStreamHasher> hasher = HasherLike(recorded);
  TCopyDataRequest request;
  request.SourceFd = source.Fd();
  request.DestinationFd = out.Fd();
  request.BufferSize = kHashedBlockSize;
  request.Hasher = hasher.get();
  // A share that cannot say where the copy's holes are (sshfs) would have them all filled.
  request.ZerosAsHoles = true;
  request.SourceName = WithSlash(job.Job->DestinationPath()) + ShownText(copyName);
  request.DestinationName = to;
  const bool terminal = isatty(STDERR_FILENO) == 1;
  int64_t done = 0;
  int lastPercent = -1;
  request.OnProgress = [&](int64_t Bytes) {
    done += Bytes;
    const int percent = sourceStat.st_size > 0 ? static_cast<int>(done * 100 / sourceStat.st_size) : 100;
    if (terminal && percent != lastPercent) std::cerr << "\r" << percent << " %" << std::flush;
    lastPercent = percent;
  };
  TCopyDataResult data = CopyData(request);
  if (terminal) std::cerr << "\r" << std::flush;
  const std::string hash = data.Ok() ? hasher->FinalHex() : "";
  if (error.empty()) error = data.Error;
  if (error.empty() && !recorded.empty() && hash != recorded)
    error = request.SourceName + " differs from its recorded checksum: it is damaged; nothing is restored";
  if (error.empty() && close(out.Release()) != 0) error = std::string("cannot write ") + to + ": " + std::strerror(errno);
  if (error.empty()) {
    const int moved = force ? renameat(target.Fd(), temporary.c_str(), target.Fd(), toName.c_str())
                            : renameat2(target.Fd(), temporary.c_str(), target.Fd(), toName.c_str(), RENAME_NOREPLACE);
    if (moved != 0) error = to + ": " + std::strerror(errno);
  }
  if (!error.empty()) {
    unlinkat(target.Fd(), temporary.c_str(), 0);
    CliError(error);
    return 1;
  }
  fsync(target.Fd());
  std::cout << "Restored " << request.SourceName << " to " << to << " ("
            << (recorded.empty() ? "no checksum recorded, not checked" : "checksum ok") << ")\n";
  return 0;
}

// ---- prune ----

int Prune(const TCliContext& Context) {
  bool dry = false;
  std::vector<std::string> which;
  for (const std::string& a : Context.Args) {
    if (a == "--dry-run") dry = true;
    else if (a.rfind("--", 0) == 0) {
      CliError("prune takes --dry-run and JOB: \"" + a + "\"");
      return 2;
    } else which.push_back(a);
  }
  std::vector<THistoryJob> jobs;
  std::unique_ptr<TSettings> settings = LoadHistoryJobs(Context, which, jobs);
  if (!settings) return 2;
  int status = 0;
  for (THistoryJob& job : jobs) {
    std::cout << "Job \"" << job.Description << "\": " << job.Job->DestinationPath() << "\n";
    if (!job.Error.empty()) {
      std::cout << "  error: " << job.Error << "\n";
      status = 1;
      continue;
    }
    if (!job.Policy.KeepsHistory()) std::cout << "  no retention policy: nothing is pruned\n";
    TChecksumLockWait wait;
    wait.Log = [](const std::string& Line) { std::cerr << ShownText(Line) << "\n"; };
    wait.Waiting = wait.Log;
    for (const std::string& name : job.Names) {
      TPruneResult result = PruneGenerations(job.Folder->Fd(), name, job.Policy, dry, wait);
      for (const std::string& kept : result.Kept) std::cout << "  keep    " << ShownText(kept) << "\n";
      for (const std::string& other : result.OtherHosts)
        std::cout << "  leave   " << ShownText(other) << " (another host's copy)\n";
      for (const std::string& pruned : result.Pruned)
        std::cout << "  " << (dry ? "would remove " : "remove  ") << ShownText(pruned) << "\n";
      if (!result.Error.empty()) {
        std::cout << "  error: " << ShownText(result.Error) << "\n";
        status = 1;
      }
    }
  }
  return status;
}

const TCliCommandRegistration kVerify({"verify", "[JOB ...] [--folder DIR] [--newest] [--json PATH]",
                                       "reads every kept copy at the destination and checks it against pallaston.sha256\n"
                                       "  One line per copy: ok, differs, missing, not listed, no checksum or not this\n"
                                       "  program's copy (the last two do not fail it). Copies are read around\n"
                                       "  this machine's page cache, so that the share's data is checked. Without JOB\n"
                                       "  every job. Exit status 0 when no copy fails, 1 otherwise. The destination\n"
                                       "  is woken and waited for as a run does (WOL, TimeOutWOL, TimeOutStartUp).\n"
                                       "  --folder DIR checks the copies pallaston.sha256 in DIR lists, without\n"
                                       "               settings and as any user who can read them\n"
                                       "  --newest     checks only the newest copy of each file\n"
                                       "  --json PATH  writes the result as JSON (\"-\": standard output)",
                                       Verify});
const TCliCommandRegistration kGenerations({"generations", "[JOB ...] [--json PATH]",
                                            "lists each file's kept copies with completion time, size and state\n"
                                            "  The state is checksum recorded, no checksum, changed since it was\n"
                                            "  recorded, not this program's copy, or damaged (why) for a copy this host\n"
                                            "  found damaged (the read-back of a run, VerifyAfterCopy or verify).\n"
                                            "  --json PATH  writes the list as JSON (\"-\": standard output)",
                                            Generations});
const TCliCommandRegistration kRestore({"restore", "JOB FILE [--generation STAMP] --to PATH [--force]",
                                        "copies a kept copy back (holes kept) and checks it against its checksum\n"
                                        "  FILE is the copy's name at the destination, STAMP the suffix of a\n"
                                        "  generation's name (without it the newest copy). An existing PATH is replaced\n"
                                        "  only with --force; a disk of a running libvirt domain never.",
                                        Restore});
const TCliCommandRegistration kPrune({"prune", "[--dry-run] [JOB]",
                                      "applies the retention policy now and prints what it keeps and removes", Prune});
}  // namespace
