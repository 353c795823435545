// pallaston-cli verify, generations, restore and prune: the kept copies at a job's destination.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "cli/cli_edit.h"
#include "cli/cli_history.h"
#include "cli/command.h"
#include "cli/run_report.h"
#include "config/u_settings.h"
#include "copy/checksum_manifest.h"
#include "copy/copy_data.h"
#include "copy/copy_temporary.h"
#include "copy/destination_history.h"
#include "copy/generations.h"
#include "copy/host_block_index.h"
#include "copy/sha256_stream.h"
#include "shadowcopy/service/libvirt_domains.h"
#include "util/file_descriptor.h"
#include "util/guid.h"

namespace {
std::string JsonText(const std::string& Text) {
  std::string out = "\"";
  for (unsigned char c : Text) {
    if (c == '"' || c == '\\') out += std::string("\\") + static_cast<char>(c);
    else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string WithSlash(const std::string& Path) { return !Path.empty() && Path.back() == '/' ? Path : Path + "/"; }

// Records on this host that the newest copy Name of Job differs from its checksum, so that the next run
// copies it in full instead of building on it; the line that says so, or why it could not.
std::string MarkDamagedOnHost(const TSettings& Settings, const TCopyFile& Job, const std::string& Name) {
  std::string why;
  // Without the folder there is no index to build on: nothing to record.
  TFileDescriptor folder = OpenHostIndexFolder(Settings.Programm().IndexDir(), why, false);
  if (!folder.Valid()) return "";
  const std::string key = HostIndexKey(GUIDToString(Job.GUID()), Job.DestinationPath(), Name);
  why = SetHostMark(folder.Fd(), key, THostMark::hmDamaged, "verify found it differing from its checksum");
  return why.empty() ? "recorded on this host as damaged: the next run copies it in full"
                     : "could not be recorded on this host as damaged (" + why + ")";
}

// ---- verify ----

int Verify(const TCliContext& Context) {
  std::vector<std::string> which;
  std::string jsonPath;
  bool newest = false;
  for (size_t i = 0; i < Context.Args.size(); ++i) {
    const std::string& a = Context.Args[i];
    if (a == "--newest") newest = true;
    else if (a == "--json" && i + 1 < Context.Args.size()) jsonPath = Context.Args[++i];
    else if (a.rfind("--json=", 0) == 0) jsonPath = a.substr(7);
    else if (a.rfind("--", 0) == 0) {
      CliError("verify takes JOB ..., --newest and --json PATH: \"" + a + "\"");
      return 2;
    } else which.push_back(a);
  }
  std::vector<THistoryJob> jobs;
  std::unique_ptr<TSettings> settings = LoadHistoryJobs(Context, which, jobs);
  if (!settings) return 2;
  std::ostream& out = jsonPath == "-" ? std::cerr : std::cout;
  bool allOk = true;
  std::string json = "{\n  \"jobs\": [";
  for (size_t j = 0; j < jobs.size(); ++j) {
    THistoryJob& job = jobs[j];
    json += std::string(j ? "," : "") + "\n    {\"description\": " + JsonText(job.Description) + ", \"folder\": " +
            JsonText(job.Job->DestinationPath()) + ", \"error\": " + JsonText(job.Error) + ", \"copies\": [";
    out << "Job \"" << job.Description << "\": " << job.Job->DestinationPath() << "\n";
    if (!job.Error.empty()) {
      out << "  error: " << job.Error << "\n";
      allOk = false;
      json += "], \"problems\": []}";
      continue;
    }
    const int folder = job.Folder->Fd();
    TChecksumManifest manifest;
    std::string error;
    std::vector<std::string> problems;
    if (!manifest.Load(folder, &error)) problems.push_back(error);
    problems.insert(problems.end(), manifest.Problems().begin(), manifest.Problems().end());
    bool firstCopy = true;
    auto report = [&](const std::string& State, const std::string& File) {
      out << "  " << State << ": " << WithSlash(job.Job->DestinationPath()) << File << "\n";
      if (State != "ok") allOk = false;
      json += std::string(firstCopy ? "" : ", ") + "{\"file\": " + JsonText(File) + ", \"state\": " + JsonText(State) + "}";
      firstCopy = false;
    };
    for (const std::string& name : job.Names) {
      std::vector<std::string> files;
      struct stat st {};
      if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) files.push_back(name);
      if (!newest)
        for (const TGenerationFile& g : ListGenerationFiles(folder, name)) files.push_back(g.FileName);
      // Listed copies of this file that are gone.
      for (const auto& [listed, entry] : manifest.Entries())
        // (A copy held back from the listing while a killed run pruned it is not missing but gone.)
        if (!entry.Held && (listed == name || (!newest && !GenerationStampOf(name, listed).empty())) &&
            fstatat(folder, listed.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          report("missing", listed);
      for (const std::string& file : files) {
        const TManifestEntry* entry = manifest.Find(file);
        if (!entry || entry->Hash.empty()) {
          report("not listed", file);
          continue;
        }
        TFileDescriptor fd(openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        std::string readError = fd.Valid() ? "" : std::strerror(errno);
        if (fd.Valid() && (fstat(fd.Fd(), &st) != 0 || !S_ISREG(st.st_mode))) readError = "not a regular file";
        if (fd.Valid()) fcntl(fd.Fd(), F_SETFL, fcntl(fd.Fd(), F_GETFL) & ~O_NONBLOCK);
        const std::string hash = readError.empty() ? Sha256OfFileUncached(fd.Fd(), readError) : "";
        if (!readError.empty()) report("unreadable (" + readError + ")", file);
        else report(hash == entry->Hash ? "ok" : "differs", file);
        if (readError.empty() && hash != entry->Hash && file == name)
          if (const std::string line = MarkDamagedOnHost(*settings, *job.Job, name); !line.empty())
            out << "    " << line << "\n";
      }
    }
    for (const std::string& problem : problems) {
      out << "  " << TChecksumManifest::FileName << ": " << problem << "\n";
      allOk = false;
    }
    json += "], \"problems\": [";
    for (size_t p = 0; p < problems.size(); ++p) json += std::string(p ? ", " : "") + JsonText(problems[p]);
    json += "]}";
  }
  const int status = allOk ? 0 : 1;
  json += std::string(jobs.empty() ? "" : "\n  ") + "],\n  \"exit_status\": " + std::to_string(status) + "\n}\n";
  if (jsonPath == "-") std::cout << json << std::flush;
  else if (!jsonPath.empty()) {
    const std::string e = WriteFileAtomically(jsonPath, json, 0644);
    if (!e.empty()) CliError("the JSON result cannot be written: " + e);
  }
  return status;
}

// ---- generations ----

int Generations(const TCliContext& Context) {
  for (const std::string& a : Context.Args)
    if (a.rfind("--", 0) == 0) {
      CliError("generations takes only JOB: \"" + a + "\"");
      return 2;
    }
  std::vector<THistoryJob> jobs;
  std::unique_ptr<TSettings> settings = LoadHistoryJobs(Context, Context.Args, jobs);
  if (!settings) return 2;
  int status = 0;
  for (THistoryJob& job : jobs) {
    std::cout << "Job \"" << job.Description << "\": " << job.Job->DestinationPath() << "\n";
    if (!job.Error.empty()) {
      std::cout << "  error: " << job.Error << "\n";
      status = 1;
      continue;
    }
    const int folder = job.Folder->Fd();
    TChecksumManifest manifest;
    manifest.Load(folder);
    for (const std::string& name : job.Names) {
      manifest.Reconcile(folder, name);  // as the next run will see it; nothing is written
      std::cout << "  " << name << "\n";
      auto line = [&](const std::string& File, const std::string& Stamp, off_t Size) {
        const TManifestEntry* entry = manifest.Find(File);
        const char* state = !entry ? "not this program's copy" : entry->Hash.empty() ? "no checksum" : "checksum recorded";
        std::cout << "    " << (Stamp.empty() ? std::string(17, '-') : Stamp) << "  " << Size << " bytes  " << state << "  "
                  << File << "\n";
      };
      struct stat st {};
      if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        const TManifestEntry* entry = manifest.Find(name);
        line(name, entry ? entry->Stamp : "", st.st_size);
      }
      std::vector<TGenerationFile> files = ListGenerationFiles(folder, name);
      for (auto it = files.rbegin(); it != files.rend(); ++it) line(it->FileName, it->Stamp, it->Size);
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
  std::vector<THistoryJob> jobs;
  std::unique_ptr<TSettings> settings = LoadHistoryJobs(Context, {options.Positional[0]}, jobs);
  if (!settings) return 2;
  THistoryJob& job = jobs.front();
  if (!job.Error.empty()) {
    CliError(job.Error);
    return 1;
  }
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
  TFileDescriptor source(openat(folder, copyName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat sourceStat {};
  if (!source.Valid() || fstat(source.Fd(), &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode)) {
    CliError("no kept copy " + WithSlash(job.Job->DestinationPath()) + copyName +
             " (pallaston-cli generations lists them)");
    return 1;
  }
  fcntl(source.Fd(), F_SETFL, fcntl(source.Fd(), F_GETFL) & ~O_NONBLOCK);
  TChecksumManifest manifest;
  manifest.Load(folder);
  manifest.Reconcile(folder, file);
  const TManifestEntry* entry = manifest.Find(copyName);
  const std::string recorded = entry && entry->Inode == sourceStat.st_ino ? entry->Hash : "";

  const std::string to = options.Get("to");
  const size_t slash = to.rfind('/');
  const std::string toFolder = slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
  const std::string toName = slash == std::string::npos ? to : to.substr(slash + 1);
  TFileDescriptor target(open(toFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target.Valid() || toName.empty() || toName == "." || toName == "..") {
    CliError("--to: " + to + ": " + (target.Valid() ? "no file name" : std::strerror(errno)));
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
  TFileDescriptor out(CreateCopyTemporary(target.Fd(), toName, sourceStat.st_mode & 0777, temporary));
  if (!out.Valid()) {
    CliError("cannot create a file in " + toFolder + ": " + std::strerror(errno));
    return 1;
  }
  struct TForget {
    ~TForget() { ForgetCopyTemporary(); }
  } forget;
  TParallelSha256 hasher;
  TCopyDataRequest request;
  request.SourceFd = source.Fd();
  request.DestinationFd = out.Fd();
  request.BufferSize = kHashedBlockSize;
  request.Hasher = &hasher;
  request.SourceName = WithSlash(job.Job->DestinationPath()) + copyName;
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
  const std::string hash = data.Ok() ? hasher.FinalHex() : "";
  std::string error = data.Error;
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
    for (const std::string& name : job.Names) {
      TPruneResult result = PruneGenerations(job.Folder->Fd(), name, job.Policy, dry);
      for (const std::string& kept : result.Kept) std::cout << "  keep    " << kept << "\n";
      for (const std::string& pruned : result.Pruned)
        std::cout << "  " << (dry ? "would remove " : "remove  ") << pruned << "\n";
      if (!result.Error.empty()) {
        std::cout << "  error: " << result.Error << "\n";
        status = 1;
      }
    }
  }
  return status;
}

const TCliCommandRegistration kVerify({"verify", "[JOB ...] [--newest] [--json PATH]",
                                       "reads every kept copy at the destination and checks it against pallaston.sha256\n"
                                       "  One line per copy: ok, differs, missing or not listed. Copies are read around\n"
                                       "  this machine's page cache, so that the share's data is checked. Without JOB\n"
                                       "  every job. Exit status 0 when every copy is ok, 1 otherwise. The destination\n"
                                       "  is woken and waited for as a run does (WOL, TimeOutWOL, TimeOutStartUp).\n"
                                       "  --newest     checks only the newest copy of each file\n"
                                       "  --json PATH  writes the result as JSON (\"-\": standard output)",
                                       Verify});
const TCliCommandRegistration kGenerations({"generations", "[JOB]",
                                            "lists each file's kept copies with completion time, size and checksum state",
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
