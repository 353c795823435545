// The course of one copy job: the waits for the destination, the snapshot, the entry loop, the removal of
// the snapshot and the end-of-job event.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "copy/destination_wait.h"
#include "copy/th_copyfile.h"
#include "shadowcopy/service/service_log_capture.h"
#include "shadowcopy/service/volumes.h"
#include "shadowcopy/VssAPI.h"
#include "shadowcopy/VssThread.h"
#include "util/file_descriptor.h"
#include "util/hardlink_protection.h"
#include "util/open_below.h"
#include "util/u_tools.h"

namespace {
constexpr double kBytesPerGB = 1073741824.0;

void Sleep(int MilliSeconds) { std::this_thread::sleep_for(std::chrono::milliseconds(MilliSeconds)); }

// COM on this thread for the job's lifetime: the snapshot is completed and released here.
class TComScope {
public:
  TComScope() { CoInitialize(); }
  ~TComScope() { CoUninitialize(); }
  TComScope(const TComScope&) = delete;
  TComScope& operator=(const TComScope&) = delete;
};
}  // namespace

void TThCopyFile::SettleNames(const std::string& Drive, const std::string& ShadowDeviceName) {
  FSettledNames.Clear();
  for (const std::string& entry : FSourceFiles) {
    const std::string relative = SnapshotRelativePath(entry, Drive);
    if (relative.empty()) continue;
    if (!HasWildcard(entry)) {
      FSettledNames.Claim(entry);
      continue;
    }
    const std::string folder = ExtractFilePath(entry);
    for (const TFileMatch& match : SourceMatches(ShadowDeviceName + relative).Files)
      FSettledNames.Claim(folder + match.Name);
  }
}

void TThCopyFile::Execute() {
  TComScope com;
  std::vector<std::string> logFile;  // handed over at the end; nothing writes to it
  FResultInfo->SetStartTime(Now());
  TCopyInfo copyInfo = ciSuccess;
  // A missing directory would otherwise turn into "/" and the copy would go to the root folder.
  bool destinationGiven = !FDestinationDir.empty();
  if (destinationGiven && FDestinationDir.back() != '/') FDestinationDir += '/';

  std::unique_ptr<TVssThread> vssThread;
  try {
    copyInfo = Work(destinationGiven, vssThread);
  } catch (const std::exception& e) {
    // Whatever went wrong, the job must not be reported as a success.
    DoLogMessage(std::string("Error: ") + e.what(), false);
    copyInfo = ciErrorCopyFile;
  }

  FResultInfo->SetEndTime(Now());
  FResultInfo->SetDuration(SecondsBetween(FResultInfo->StartTime(), FResultInfo->EndTime()));
  FResultInfo->SetDestination(FDestinationDir);
  FResultInfo->SetResult(copyInfo == ciSuccess);
  SetSnapshotWorker(nullptr);
  vssThread.reset();
  DoLogFileOutput(logFile);
  DoEndThread(copyInfo, *FResultInfo);
  FResultInfo.reset();
}

TCopyInfo TThCopyFile::Work(bool DestinationGiven, std::unique_ptr<TVssThread>& VssThread) {
  if (!DestinationGiven) {
    DoLogMessage("Error: no destination directory given", false);
    return ciErrorNoDestinationPath;
  }
  if (FCopyBufferSize <= 0) {
    DoLogMessage("Error: invalid copy buffer size " + std::to_string(FCopyBufferSize), false);
    return ciErrorCopyFile;
  }

  TDestinationWait wait;
  wait.Address = FDestinationIP;
  wait.TimeOutWOL = FTimeOutWOL;
  wait.TimeOutStartUp = FTimeOutStartUp;
  // A wait that looks at its stop request is still a bounded wait, not a stuck job.
  wait.Stop = [this] {
    NoteProgress();
    return Terminated();
  };
  wait.Log = [this](const std::string& Text, bool Replace) { DoLogMessage(Text, Replace); };
  FTargetFolder.SetAllowLocalTarget(FAllowLocalTarget);
  switch (WaitForDestination(FTargetFolder, FDestinationDir, wait).Reach) {
    case TDestinationReach::drStopped: return ciAbortedByUser;
    case TDestinationReach::drNoResponse: return ciErrorNoResponse;
    case TDestinationReach::drNoFolder: return ciErrorNoDestinationPath;
    case TDestinationReach::drReached: break;
  }

  if (FSourceFiles.empty()) return ciErrorNoSourceFile;
  if (Terminated()) return ciAbortedByUser;

  // The folder decides, not a link that the first entry may be.
  std::string drive = MountPointOfPath(ExtractFilePath(FSourceFiles.front()));
  try {
    VssThread = CreateVssThread(drive, true);
  } catch (const std::exception&) {
    return ciErrorInitSecurity;
  }
  VssThread->SetLogFileName("c:\\vsslog.txt");
  VssThread->SetWriteLog(false);
  VssThread->SetOnStatusMessage([](const std::string&) {});
  VssThread->SetSnapshotScope(FSourceFiles);
  SetSnapshotWorker(VssThread.get());
  clock_gettime(CLOCK_REALTIME, &FSnapshotAskedAt);
  VssThread->Resume();

  DoLogMessage("Create Snapshot...", false);
  while (!VssThread->Done()) {
    NoteProgress();
    Sleep(100);
  }
  // The service's own lines stand below the result they explain, never between "..." and its result.
  auto logServiceLines = [this](const std::vector<std::string>& Lines) {
    for (const std::string& line : Lines) DoLogMessage("    " + line, false);
  };
  if (!VssThread->Success()) {
    DoLogMessage("Create Snapshot failed", false);
    logServiceLines(VssThread->ServiceLines());
    if (VssThread->ServiceLines().empty() && !VssThread->Error().empty()) logServiceLines({VssThread->Error()});
    return ciErrorCreateSnapshot;
  }
  DoLogMessage("Create Snapshot successfully", true);
  logServiceLines(VssThread->ServiceLines());

  TCopyInfo copyInfo = ciSuccess;
  // Links met in the snapshot are followed only within it.
  FSnapshotRoot = VssThread->ShadowDeviceName();
  try {
    FSnapshotMounts = SnapshotMountsOf(FSnapshotRoot);
    if (!StartWorker(FSnapshotMounts))
      copyInfo = ciErrorCopyFile;
    else
      copyInfo = CopyEntries(drive, VssThread->ShadowDeviceName(), copyInfo);
  } catch (const ECopyFileError&) {
    copyInfo = ciErrorCopyFile;
  } catch (const std::exception& e) {
    DoLogMessage(std::string("Error: ") + e.what(), false);
    copyInfo = ciErrorCopyFile;
  }
  // The worker holds the snapshot's mounts and files: it ends (or is left behind) before the snapshot goes.
  FWorker.Finish();

  // A job given up as stuck has had its snapshot removed by the run controller already.
  if (!ClaimSnapshotRemoval()) return copyInfo;
  DoLogMessage("Removing Snapshot ...", false);
  TServiceLogCapture removal;
  std::string removalError;
  try {
    VssThread->DeleteShadowCopy();
    // The snapshot ends with its worker: a removal that fails (its folder missing or replaced) is this
    // job's failure.
    SetSnapshotWorker(nullptr);
    VssThread.reset();
    std::string reason;
    if (TakeSnapshotReleaseFailure(reason)) throw std::runtime_error(reason);
    DoLogMessage("Removing Snapshot successfully", true);
  } catch (const std::exception& e) {
    removalError = e.what();
    copyInfo = ciErrorRemoveSnapshot;
    DoLogMessage("Removing Snapshot failed", true);
  }
  std::vector<std::string> lines = removal.Take();
  if (lines.empty() && !removalError.empty()) lines.push_back(removalError);
  logServiceLines(lines);
  return copyInfo;
}

namespace {
// Why the copy would refuse the live file at Relative below the mount point MountPoint (a symbolic link on
// its way, or a second name that a user may have given it), as the line that says so; empty when there is
// none. A snapshot made of clones leaves such files out.
std::string RefusalOnTheWay(const std::string& MountPoint, const std::string& Relative, const std::string& Entry) {
  TFileDescriptor mount(open(MountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!mount.Valid()) return "";
  TOpenBelow opened = OpenBelow(mount.Fd(), Relative);
  TFileDescriptor file(opened.Fd);
  if (!file.Valid())
    return opened.ThroughLink ? "    Skipped: " + Entry + " is reached through a symbolic link: " + opened.Reason : "";
  struct stat st {};
  const std::string why = fstat(file.Fd(), &st) == 0 && S_ISREG(st.st_mode) ? HardlinkRefusal(st, opened.Folder) : "";
  return why.empty() ? "" : "    Skipped: " + Entry + ": " + why;
}

std::string WithoutTrailingSlash(std::string Path) {
  while (!Path.empty() && Path.back() == '/') Path.pop_back();
  return Path;
}

// Whether the snapshot shows the live files themselves (no snapshot was taken).
bool IsLiveTree(const std::string& ShadowDeviceName, const std::string& MountPoint) {
  return WithoutTrailingSlash(ShadowDeviceName) == WithoutTrailingSlash(MountPoint);
}

// Whether the open file was born at or after When (false where the filesystem keeps no birth time).
bool BornSince(int Fd, const struct timespec& When) {
  struct statx sx {};
  if (statx(Fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
    return false;
  return sx.stx_btime.tv_sec > When.tv_sec ||
         (sx.stx_btime.tv_sec == When.tv_sec && static_cast<long>(sx.stx_btime.tv_nsec) >= When.tv_nsec);
}

// Why the live file at Relative is not copied although its entry names or matches it: the snapshot, made of
// the files it holds still (clones, or the disk images of libvirt domains), does not hold it. Empty when
// there is no such live file. A file born after SnapshotAskedAt gets no line when Newer is null, else a
// note in Newer: it is no fault that a snapshot lacks it, the next run copies it.
std::string NotHeldLine(const std::string& MountPoint, const std::string& Relative, const std::string& File,
                        const struct timespec& SnapshotAskedAt, std::string* Newer = nullptr) {
  if (std::string refusal = RefusalOnTheWay(MountPoint, Relative, File); !refusal.empty()) return refusal;
  TFileDescriptor mount(open(MountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!mount.Valid()) return "";
  TFileDescriptor file(OpenBelow(mount.Fd(), Relative).Fd);
  struct stat st {};
  if (!file.Valid() || fstat(file.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  if (BornSince(file.Fd(), SnapshotAskedAt)) {
    if (Newer) *Newer = "    Note: " + File + " was made after the snapshot was taken; the next run copies it";
    return "";
  }
  return "    Skipped: " + File + ": the snapshot does not hold it";
}

// The names that Mask matches in the live folder at FolderRelative (below MountPoint, reached as the copy
// reaches folders); their files are only looked at, never copied from here.
std::vector<std::string> LiveMatches(const std::string& MountPoint, const std::string& FolderRelative,
                                     const std::string& Mask) {
  std::vector<std::string> names;
  TFileDescriptor mount(open(MountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!mount.Valid()) return names;
  TFileDescriptor folder(OpenBelow(mount.Fd(), FolderRelative).Fd);
  struct stat st {};
  if (!folder.Valid() || fstat(folder.Fd(), &st) != 0 || !S_ISDIR(st.st_mode)) return names;
  DIR* dir = fdopendir(folder.Release());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && MatchesWildcard(Mask, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}
}  // namespace

TCopyInfo TThCopyFile::CopyEntries(const std::string& Drive, const std::string& ShadowDeviceName, TCopyInfo CopyInfo) {
  if (Terminated()) return ciAbortedByUser;
  if (const std::string warning = HardlinkProtectionWarning(); !warning.empty())
    DoLogMessage("Warning: " + warning, false);
  SettleNames(Drive, ShadowDeviceName);
  for (const std::string& entry : FSourceFiles) {
    FEntryIndex = static_cast<size_t>(&entry - FSourceFiles.data());
    TSourceFileInfo* info = FResultInfo->SourceInfo().Add();

    // An entry is missing when it names a single file that the snapshot does not hold, or when it lies
    // outside the volume of the snapshot. A pattern that matches nothing fails on its own below, and the job
    // goes on with the other entries.
    std::string snapshotPath;
    const std::string relative = SnapshotRelativePath(entry, Drive);
    if (!relative.empty()) snapshotPath = ShadowDeviceName + relative;
    // A pattern whose folder lies behind a link the copy would not follow is skipped as the copy skips such
    // a link, and so is a named file behind such a link or that the snapshot leaves out (a snapshot of
    // clones leaves out what lies behind such a link, one of libvirt disk images every file that is no
    // disk): the job goes on with the other entries.
    const bool heldOnly = !snapshotPath.empty() && !IsLiveTree(ShadowDeviceName, Drive);
    const bool missing =
        snapshotPath.empty() || (!HasWildcard(entry) && SourceMatches(snapshotPath).Files.empty());
    std::string refusal;
    if (!snapshotPath.empty() && HasWildcard(entry)) refusal = RefusalOnTheWay(Drive, ExtractFilePath(relative), entry);
    else if (!snapshotPath.empty() && missing)
      refusal = heldOnly ? NotHeldLine(Drive, relative, entry, FSnapshotAskedAt) : RefusalOnTheWay(Drive, relative, entry);
    if (!refusal.empty()) {
      DoLogMessage("Copy " + entry + " ==> " + FDestinationDir + ExtractFileName(entry), false);
      DoLogMessage(refusal, false);
      DoLogMessage("Copy failed", false);
      info->SetFilename(entry);
      info->SetComment("Error while copying");
      CopyInfo = ciErrorCopyFile;
      continue;
    }
    if (missing) {
      info->SetComment("Sourcefile not Found");
      DoLogMessage("Error: source " + entry + " not found" +
                       (snapshotPath.empty() ? " (it lies outside the volume of the snapshot)" : " in the snapshot"),
                   false);
      return ciErrorNoSourceFile;
    }

    // The folder must still be the one the wait opened: a share unmounted since leaves a local folder
    // under the same path, and a swapped folder leads elsewhere.
    TTargetCheck target = FTargetFolder.Recheck(TTargetFolder::kCallLimit, [this] {
      NoteProgress();
      return Terminated();
    });
    if (target.State == TTargetState::tsStopped) return ciAbortedByUser;
    if (!target.Ok()) {
      info->SetFilename(entry);
      info->SetComment("Target folder not reachable");
      DoLogMessage("Error: target folder " + target.Reason, false);
      return ciErrorNoDestinationPath;
    }

    std::string destinationName = FDestinationDir + ExtractFileName(entry);
    // The old copy stays until the new one replaces it (or makes room for it): see MakeRoomForCopy.

    DoLogMessage("Copy " + entry + " ==> " + destinationName, false);
    // The files a pattern matches that the snapshot does not hold are named, and fail the entry.
    FEntryNotHeld = 0;
    if (heldOnly && HasWildcard(entry)) {
      std::vector<std::string> held;
      for (const TFileMatch& match : SourceMatches(snapshotPath).Files) held.push_back(match.Name);
      const std::string folderRelative = ExtractFilePath(relative);
      for (const std::string& name : LiveMatches(Drive, folderRelative, ExtractFileName(entry))) {
        if (std::find(held.begin(), held.end(), name) != held.end()) continue;
        std::string newer;
        if (std::string line = NotHeldLine(Drive, folderRelative + name, ExtractFilePath(entry) + name,
                                           FSnapshotAskedAt, &newer);
            !line.empty()) {
          DoLogMessage(line, false);
          ++FEntryNotHeld;
        } else if (!newer.empty()) {
          DoLogMessage(newer, false);
        }
      }
    }
    // Without a word the entry would end in "Copy failed" only. Files that the snapshot does not hold have
    // been named above.
    if (HasWildcard(entry) && FEntryNotHeld == 0 && SourceMatches(snapshotPath).Files.empty()) {
      DoLogMessage("    Error: no file matches the pattern " + entry + " in the snapshot", false);
      DoLogMessage("Copy failed", false);
      // Like a missing entry's record, it holds the comment only: the report takes the name from the job.
      info->SetComment("No file matches the pattern");
      if (CopyInfo == ciSuccess) CopyInfo = ciErrorNoSourceFile;
      continue;
    }
    info->SetStartTime(Now());
    info->SetFilename(entry);
    info->SetFilesize(GetFilesSize(entry));
    info->SetDiskFree(GetDiskFree(entry));
    info->SetDiskSize(GetDiskSize(entry));
    info->SetFreeSpaceWarning(static_cast<double>(FGWSource) > static_cast<double>(info->DiskFree()) / kBytesPerGB);

    FEntryFolder = ExtractFilePath(entry);
    const bool copied = CopyFiles(snapshotPath, FDestinationDir);
    FEntryFolder.clear();
    FEntryNotHeld = 0;
    info->SetGenerationsKept(GenerationsKept());
    info->SetPrunedGenerations(PrunedGenerations());
    info->SetWay(Way());
    info->SetBytesWritten(TransferWritten());
    info->SetBytesRead(TransferRead());
    info->SetDamagedCopies(DamagedCopies());
    info->SetVerified(Verified());
    if (copied) {
      info->SetFileCount(static_cast<int64_t>(SourceMatches(snapshotPath).Files.size()));
      info->SetComment("Copy Success");
      info->SetResult(true);
    } else {
      info->SetComment(FCopyCutShort ? "Copy aborted" : "Error while copying");
      info->SetResult(false);
      CopyInfo = ciErrorCopyFile;
    }
    info->SetEndTime(Now());
    info->SetDuration(SecondsBetween(info->StartTime(), info->EndTime()));
    // A termination request stops the job after the block in progress; no further entry is started.
    if (Terminated()) return ciAbortedByUser;
  }
  TTargetFolder::TSpace space = FTargetFolder.Space();
  if (space.Free < 0) DoLogMessage("Warning: free space of the target folder unknown: " + space.Reason, false);
  FResultInfo->SetDestinationFree(space.Free);
  FResultInfo->SetDestinationSize(space.Size);
  FResultInfo->SetFreeSpaceWarning(static_cast<double>(FGWDestination) >
                                   static_cast<double>(FResultInfo->DestinationFree()) / kBytesPerGB);
  // It raises the report mail to the highest priority; a reader of the log or the journal learns it too.
  if (FResultInfo->FreeSpaceWarning() && space.Free >= 0)
    DoLogMessage("Warning: the destination has " + std::to_string(space.Free) + " bytes free, less than GWDestination (" +
                     std::to_string(FGWDestination) + " GB)",
                 false);
  return CopyInfo;
}
