#pragma once
// The folder a copy job writes into, opened once and used only through its descriptor.
//
// The program runs as root, and the target folder lies on a share that other people write to (or in a
// local folder that a user owns). A path that is looked up again for every unlink, create and rename
// follows whatever link someone has put in its place by then, and root then deletes or replaces files
// elsewhere, the live source image included. So the folder is opened once, every component without
// following a link, checked, and every later operation works relative to that descriptor.
//
// A target folder on the filesystem that holds "/" is refused unless local targets are allowed: a share
// that is not mounted (or went away during the run) leaves its mount point, a plain local folder, and a
// copy into it would fill the local disk and be reported as a success.
//
// Every call that looks the path up or asks the filesystem about itself may block without end on a share
// whose server is gone, so those run in a helper process with a time limit (util/bounded_call.h). The
// operations on files inside the open folder (create, rename, unlink, fsync) are part of the copy itself.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "util/file_descriptor.h"

enum class TTargetState {
  tsOpen,      // the folder is open and acceptable
  tsMissing,   // the path does not (yet) lead to a folder
  tsRefused,   // the path leads somewhere the copy must not go (a link, not a folder, the local disk)
  tsTimedOut,  // the filesystem did not answer within the limit
  tsStopped    // a stop request ended the attempt
};

struct TTargetCheck {
  TTargetState State = TTargetState::tsMissing;
  std::string Reason;  // empty when open; otherwise why, for the log
  bool Ok() const { return State == TTargetState::tsOpen; }
};

class TTargetFolder {
 public:
  // The limit of one call that touches the destination outside the job's own directory wait (a renewed
  // look-up, free space, the shutdown file).
  static constexpr std::chrono::seconds kCallLimit{30};

  TTargetFolder() = default;
  TTargetFolder(const TTargetFolder&) = delete;
  TTargetFolder& operator=(const TTargetFolder&) = delete;

  // Whether a folder on the filesystem of "/" is acceptable (setting AllowLocalTarget).
  bool AllowLocalTarget() const { return FAllowLocalTarget; }
  void SetAllowLocalTarget(bool Value) { FAllowLocalTarget = Value; }

  // Opens Path (absolute, no symbolic link in any component) and checks it; at most Limit, and Stop (when
  // given) is looked at every 100 ms. A folder that was open before is closed first.
  TTargetCheck Open(const std::string& Path, std::chrono::milliseconds Limit,
                    const std::function<bool()>& Stop = {});
  // Looks the path up again the same way: answers tsOpen only when it still leads to the very folder that
  // is open and that folder is still acceptable (a share unmounted since, a folder swapped for another,
  // are refused). The open folder stays as it is.
  TTargetCheck Recheck(std::chrono::milliseconds Limit, const std::function<bool()>& Stop = {}) const;
  void Close();

  bool IsOpen() const { return FFd.Valid(); }
  int Fd() const { return FFd.Fd(); }
  // The path as given to Open.
  const std::string& Path() const { return FPath; }
  dev_t Device() const { return FDevice; }
  ino_t Inode() const { return FInode; }

  // Operations inside the open folder; each answers 0 or an errno value. Names are single components.
  // (Temporary files of a copy are made with CreateCopyTemporary of copy/copy_temporary.h on Fd().)
  int Rename(const std::string& From, const std::string& To) const;
  int Unlink(const std::string& Name) const;
  // lstat of an entry of the folder (a link is not followed).
  int Stat(const std::string& Name, struct stat& St) const;
  // Makes the folder's entries (a rename) durable.
  int Sync() const;

  // Free and total bytes of the folder's filesystem, bounded in time; -1 each when it did not answer.
  struct TSpace {
    int64_t Free = -1;
    int64_t Size = -1;
    std::string Reason;  // why not known
  };
  TSpace Space(std::chrono::milliseconds Limit = kCallLimit) const;
  // Writes Text as the whole content of the regular file Name (created when missing; a link, a pipe or
  // anything else than a regular file is refused), bounded in time. Empty text on success, else why not.
  std::string WriteSmallFile(const std::string& Name, const std::string& Text,
                             std::chrono::milliseconds Limit = kCallLimit) const;

 private:
  TFileDescriptor FFd;
  std::string FPath;
  dev_t FDevice = 0;
  ino_t FInode = 0;
  bool FAllowLocalTarget = false;
};
