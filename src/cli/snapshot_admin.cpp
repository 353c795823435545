/*
 * Runs a snapshot admin command from the command line. RunWithRequester loads the settings
 * read-only, registers the Linux snapshot service with options taken from them, and hands an
 * initialised requester to the caller's operation. The requester logs into a private temporary
 * folder that TPrivateLog creates and removes, and that log is copied to standard output whether
 * the operation succeeded or threw. After a read-only operation the snapshot owners are listed,
 * and any snapshot the service kept for a running owner makes the exit status 1.
 */
#include "cli/snapshot_admin.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "config/u_settings.h"
#include "shadowcopy/service/linux_snapshot_service.h"
#include "shadowcopy/service/service_settings.h"
#include "shadowcopy/service/snapshot_service.h"

namespace {
// Owns one folder made by mkdtemp that holds only the requester's log; the destructor removes the
// log file first and then the folder, which must be empty for rmdir.
class TPrivateLog {
 public:
  TPrivateLog() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters in place,
    // which is why the string's own buffer is passed and then kept as the folder name.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pallaston-cli-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder in " + pattern);
    FFolder = pattern;
  }
  ~TPrivateLog() {
    unlink(Path().c_str());
    rmdir(FFolder.c_str());
  }
  std::string Path() const { return FFolder + "/requester.log"; }
  void CopyTo(std::ostream& Out) const {
    std::ifstream in(Path());
    Out << in.rdbuf();
    Out.flush();
  }

 private:
  std::string FFolder;
};
}  // namespace

bool LoadSettingsForListing(const TCliContext& Context, TSettings& Settings) {
  // Messages are swallowed and failure shows only in the return value.
  Settings.SetOnShowMessage([](const std::string&) {});
  Settings.SetReadOnly(true);
  try {
    Settings.LoadFromFile(Context.ConfigPath);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void PrintSnapshotOwners(TLinuxSnapshotService& Service) {
  std::vector<TSnapshotRecord> records = Service.AllSnapshots();
  if (records.empty()) return;
  std::cout << "Owners:\n";
  for (const TSnapshotRecord& r : records) {
    std::string owner;
    // OwnerPid 0 is a snapshot without an owner and a negative one an owner already known to be
    // gone; only a positive PID is looked up with RecordOwnerPresence.
    if (r.OwnerPid == 0) owner = "no owner (kept until it is deleted)";
    else if (r.OwnerPid < 0) owner = "owner unknown, gone (removed by the next run)";
    else {
      owner = "owner process " + std::to_string(r.OwnerPid);
      switch (RecordOwnerPresence(r)) {
        case TProcessPresence::Alive: owner += ", alive"; break;
        case TProcessPresence::Gone: owner += ", gone (removed by the next run)"; break;
        case TProcessPresence::Unseen:
          owner += " of another PID namespace, not visible from here (kept: it may still run)";
          break;
      }
    }
    std::cout << "  " << GUIDToString(r.SnapshotId) << "  " << r.MountPoint << "  " << owner << "\n";
  }
  std::cout.flush();
}

int RunWithRequester(const TCliContext& Context, TRequesterUse Use,
                     const std::function<void(TVolumeShadowCopy&)>& Operation, bool Force) {
  try {
    TSettings settings;
    settings.SetOnShowMessage([](const std::string& Text) { CliError(Text); });
    settings.SetReadOnly(true);
    settings.LoadFromFile(Context.ConfigPath);
    TSnapshotServiceOptions options =
        SnapshotServiceOptionsFrom(settings.Programm(), [](const std::string& Line) { CliError(Line); });
    // Leftovers of dead owners are removed only when the operation may change things; a read-only
    // run leaves them and just lists them.
    options.RemoveLeftovers = Use == TRequesterUse::Changes;
    options.DeleteLiveOwners = Force;
    std::shared_ptr<TLinuxSnapshotService> service = RegisterLinuxSnapshotService(options);
    // The requester's listings go to its log: a private file, shown on standard output afterwards.
    TPrivateLog log;
    TVolumeShadowCopy requester;
    requester.SetLogFileName(log.Path());
    requester.SetWriteLog(true);
    int status = 0;
    try {
      requester.Initialize(VSS_CTX_BACKUP, "", false);
      Operation(requester);
    } catch (const std::exception& E) {
      // Logging is switched off before the copy so everything the requester wrote is in the file
      // when it is read back; the log is shown even when the operation fails.
      requester.SetWriteLog(false);
      log.CopyTo(std::cout);
      CliError(E.what());
      return 1;
    }
    requester.SetWriteLog(false);
    log.CopyTo(std::cout);
    // The owner list comes after the requester's own output, and the kept-snapshot message after
    // both.
    if (Use == TRequesterUse::ReadOnly) PrintSnapshotOwners(*service);
    // Any kept snapshot makes the status 1 even when the operation itself succeeded.
    if (int kept = service->KeptSnapshots()) {
      CliError(std::to_string(kept) + " snapshot(s) of running processes kept; --force deletes them");
      status = 1;
    }
    return status;
  } catch (const std::exception& E) {
    CliError(E.what());
    return 1;
  }
}
