/*
 * Opens the copy target by walking its path one component at a time in a helper run under
 * RunBounded, so that a share that hangs costs at most the time limit. The helper answers a short
 * text (state code, device, inode, reason) and, only on success, the opened folder's descriptor.
 * Open keeps that descriptor with its device and inode; Recheck walks the path again and refuses
 * when it now reaches another folder. Rename, Unlink, Stat and Sync act on names relative to the
 * kept descriptor and answer errno, or EBADF when nothing is open. Space and WriteSmallFile run
 * bounded in the helper too.
 */
#include "copy/target_folder.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "util/bounded_call.h"
#include "util/regular_file_at.h"

namespace {

// Asks statx about the descriptor itself (empty path, no refresh from a network server). False
// when the call fails or the kernel leaves STATX_MNT_ID unfilled, and the caller then relies on
// the device number alone.
bool MountId(int Fd, uint64_t& Id) {
  struct statx sx {};
  if (statx(Fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0) return false;
  if (!(sx.stx_mask & STATX_MNT_ID)) return false;
  Id = sx.stx_mnt_id;
  return true;
}

// Splits on '/' and drops empty parts and ".": "/a//./b/" gives a and b. ".." is kept so that Walk
// can refuse it.
std::vector<std::string> Components(const std::string& Path) {
  std::vector<std::string> parts;
  size_t at = 0;
  // Uses <= so that the text after the last slash is taken too; at passes the end only after that.
  while (at <= Path.size()) {
    size_t slash = Path.find('/', at);
    if (slash == std::string::npos) slash = Path.size();
    std::string part = Path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  return parts;
}

// Walks from "/" to Path, one component at a time and never through a link, and checks what it reached.
// Runs in the helper process.
TTargetCheck Walk(const std::string& Path, bool AllowLocal, TFileDescriptor& Folder, struct stat& St) {
  if (Path.empty() || Path[0] != '/') return {TTargetState::tsRefused, "\"" + Path + "\" is not an absolute path"};
  const std::vector<std::string> parts = Components(Path);
  // With no components (Path is "/") the root itself is the target and is opened readable;
  // otherwise this O_PATH descriptor only serves as the base of the next openat.
  TFileDescriptor dir(::open("/", (parts.empty() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return {TTargetState::tsMissing, std::string("/: ") + std::strerror(errno)};
  std::string reached;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    reached += "/" + part;
    if (part == "..") return {TTargetState::tsRefused, "\"" + Path + "\" contains \"..\""};
    const bool last = i + 1 == parts.size();
    // O_NOFOLLOW makes a link at any component fail instead of being followed. Only the last
    // component is opened readable, the ones before it as O_PATH.
    int fd = ::openat(dir.Fd(), part.c_str(), (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      struct stat link {};
      // A failed open is told apart afterwards: ENOTDIR or ELOOP where a no-follow stat finds a
      // link means a symbolic link; otherwise ENOTDIR means a file and ENOENT a missing name.
      if ((error == ENOTDIR || error == ELOOP) && fstatat(dir.Fd(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode))
        return {TTargetState::tsRefused, "\"" + reached + "\" is a symbolic link"};
      if (error == ENOTDIR) return {TTargetState::tsRefused, "\"" + reached + "\" is not a folder"};
      if (error == ENOENT) return {TTargetState::tsMissing, "\"" + reached + "\" does not exist"};
      return {TTargetState::tsMissing, "\"" + reached + "\": " + std::strerror(error)};
    }
    dir.Reset(fd);
  }
  // St is filled from the final descriptor and is what EncodeCheck sends as device and inode.
  if (fstat(dir.Fd(), &St) != 0) return {TTargetState::tsMissing, "\"" + Path + "\": " + std::strerror(errno)};
  if (!S_ISDIR(St.st_mode)) return {TTargetState::tsRefused, "\"" + Path + "\" is not a folder"};
  if (!AllowLocal) {
    // The device number alone misses a btrfs subvolume (a device number of its own on the same mount),
    // the mount alone misses a bind mount of a local folder; either one makes the folder local.
    struct stat root {};
    uint64_t rootMount = 0, folderMount = 0;
    TFileDescriptor rootFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    bool sameDevice = rootFd.Valid() && fstat(rootFd.Fd(), &root) == 0 && root.st_dev == St.st_dev;
    bool sameMount = rootFd.Valid() && MountId(rootFd.Fd(), rootMount) && MountId(dir.Fd(), folderMount) &&
                     rootMount == folderMount;
    if (sameDevice || sameMount)
      return {TTargetState::tsRefused, "\"" + Path +
                                           "\" is on the local root filesystem, not on a mounted share "
                                           "(AllowLocalTarget=1 allows local targets)"};
  }
  // Folder is set only on success; on a refusal it stays empty even when St was filled.
  Folder = std::move(dir);
  return {TTargetState::tsOpen, ""};
}

// Only open and refused have codes of their own; every other state is sent as M, and StateOf reads
// any unknown code as missing.
char StateCode(TTargetState State) {
  switch (State) {
    case TTargetState::tsOpen: return 'O';
    case TTargetState::tsRefused: return 'R';
    default: return 'M';
  }
}

TTargetState StateOf(char Code) {
  if (Code == 'O') return TTargetState::tsOpen;
  if (Code == 'R') return TTargetState::tsRefused;
  return TTargetState::tsMissing;
}

// Rounds up to whole seconds: 1500 ms gives "2 s", 1 ms gives "1 s".
std::string Seconds(std::chrono::milliseconds Limit) {
  return std::to_string((Limit.count() + 999) / 1000) + " s";
}

// The outcome of a helper call that gave no answer.
TTargetCheck Unanswered(const TBoundedResult& Result, const std::string& Path, std::chrono::milliseconds Limit) {
  switch (Result.Status) {
    case TBoundedStatus::bsTimedOut:
      return {TTargetState::tsTimedOut, "\"" + Path + "\" did not answer within " + Seconds(Limit)};
    case TBoundedStatus::bsStopped: return {TTargetState::tsStopped, "stopped"};
    // Any other failure of the helper call is reported as missing, with the helper's error.
    default: return {TTargetState::tsMissing, "\"" + Path + "\": " + Result.Error};
  }
}

// Helper answers: a state code, device and inode, then the reason.
std::string EncodeCheck(const TTargetCheck& Check, const struct stat& St) {
  // Appended, not a sum of temporaries: GCC 12 warns about the inserts of such a sum (-Wrestrict).
  std::string text(1, StateCode(Check.State));
  text += std::to_string(St.st_dev);
  text += ' ';
  text += std::to_string(St.st_ino);
  text += ' ';
  return text += Check.Reason;
}

// Reads what EncodeCheck wrote. For example "O2049 131 " gives open, device 2049, inode 131 and an
// empty reason. in.get() skips the single space before the reason, and getline to '\0' takes the
// rest, spaces included.
TTargetCheck DecodeCheck(const std::string& Data, dev_t& Device, ino_t& Inode) {
  TTargetCheck check;
  if (Data.empty()) return {TTargetState::tsMissing, "no answer"};
  check.State = StateOf(Data[0]);
  std::istringstream in(Data.substr(1));
  unsigned long long device = 0, inode = 0;
  in >> device >> inode;
  in.get();
  std::getline(in, check.Reason, '\0');
  Device = static_cast<dev_t>(device);
  Inode = static_cast<ino_t>(inode);
  return check;
}

}  // namespace

TTargetCheck TTargetFolder::Open(const std::string& Path, std::chrono::milliseconds Limit,
                                 const std::function<bool()>& Stop) {
  // Whatever was open is closed first, so an Open that fails leaves the object closed.
  Close();
  const bool allowLocal = FAllowLocalTarget;
  TBoundedResult result = RunBounded(Limit, Stop, [&](TBoundedReply& Reply) {
    TFileDescriptor folder;
    struct stat st {};
    TTargetCheck check = Walk(Path, allowLocal, folder, st);
    // The text is always sent; the descriptor is passed only for a folder that passed every check.
    Reply.Send(EncodeCheck(check, st), check.Ok() ? folder.Fd() : -1);
  });
  if (result.Status != TBoundedStatus::bsDone) return Unanswered(result, Path, Limit);
  dev_t device = 0;
  ino_t inode = 0;
  TTargetCheck check = DecodeCheck(result.Data, device, inode);
  if (!check.Ok()) return check;
  // An answer that reads open but comes without a descriptor counts as missing, and nothing is
  // kept.
  if (!result.Fd.Valid()) return {TTargetState::tsMissing, "\"" + Path + "\": the folder was not handed over"};
  FFd = std::move(result.Fd);
  FPath = Path;
  // Device and inode from the walk are what Recheck compares against later.
  FDevice = device;
  FInode = inode;
  return check;
}

TTargetCheck TTargetFolder::Recheck(std::chrono::milliseconds Limit, const std::function<bool()>& Stop) const {
  if (!IsOpen()) return {TTargetState::tsMissing, "the target folder is not open"};
  const bool allowLocal = FAllowLocalTarget;
  const std::string path = FPath;
  // The walk is repeated without handing a descriptor back; the kept descriptor is left as it is.
  TBoundedResult result = RunBounded(Limit, Stop, [&](TBoundedReply& Reply) {
    TFileDescriptor folder;
    struct stat st {};
    TTargetCheck check = Walk(path, allowLocal, folder, st);
    Reply.Send(EncodeCheck(check, st));
  });
  if (result.Status != TBoundedStatus::bsDone) return Unanswered(result, path, Limit);
  dev_t device = 0;
  ino_t inode = 0;
  TTargetCheck check = DecodeCheck(result.Data, device, inode);
  // Only a walk that succeeded is compared; any other outcome is returned as the walk gave it.
  if (check.Ok() && (device != FDevice || inode != FInode))
    return {TTargetState::tsRefused, "\"" + path + "\" now leads to another folder than the one opened"};
  return check;
}

void TTargetFolder::Close() {
  FFd.Close();
  FPath.clear();
  FDevice = 0;
  FInode = 0;
}

int TTargetFolder::Rename(const std::string& From, const std::string& To) const {
  if (!IsOpen()) return EBADF;
  // Both names are relative to the kept descriptor. The call is not bounded by a time limit, and
  // the answer is 0 or errno.
  return ::renameat(FFd.Fd(), From.c_str(), FFd.Fd(), To.c_str()) == 0 ? 0 : errno;
}

int TTargetFolder::Unlink(const std::string& Name) const {
  if (!IsOpen()) return EBADF;
  return ::unlinkat(FFd.Fd(), Name.c_str(), 0) == 0 ? 0 : errno;
}

int TTargetFolder::Stat(const std::string& Name, struct stat& St) const {
  if (!IsOpen()) return EBADF;
  // AT_SYMLINK_NOFOLLOW: a link is described itself, not what it points to.
  return ::fstatat(FFd.Fd(), Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int TTargetFolder::Sync() const {
  if (!IsOpen()) return EBADF;
  // fsync on the folder itself is how renames and unlinks of its entries reach stable storage.
  return ::fsync(FFd.Fd()) == 0 ? 0 : errno;
}

// Runs fstatvfs in the helper on the kept descriptor, which is passed as RunBounded's last
// argument. The reply is E followed by the error text, or S followed by free and size in bytes
// separated by a space.
TTargetFolder::TSpace TTargetFolder::Space(std::chrono::milliseconds Limit) const {
  TSpace space;
  if (!IsOpen()) {
    space.Reason = "the target folder is not open";
    return space;
  }
  const int fd = FFd.Fd();
  // No Stop is given: this call can only time out, not be stopped early.
  TBoundedResult result = RunBounded(Limit, {}, [fd](TBoundedReply& Reply) {
    struct statvfs vfs {};
    if (fstatvfs(fd, &vfs) != 0) {
      Reply.Send(std::string("E") + std::strerror(errno));
      return;
    }
    // Free counts the blocks left to an unprivileged user: 1000 available blocks of 4096 bytes
    // give 4096000.
    const unsigned long long free = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    const unsigned long long size = static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize;
    std::string text = "S";
    text += std::to_string(free);
    text += ' ';
    Reply.Send(text += std::to_string(size));
  }, fd);
  if (result.Status != TBoundedStatus::bsDone) {
    space.Reason = Unanswered(result, FPath, Limit).Reason;
  } else if (result.Data.empty() || result.Data[0] != 'S') {
    space.Reason = result.Data.empty() ? "no answer" : result.Data.substr(1);
  } else {
    unsigned long long free = 0, size = 0;
    std::istringstream(result.Data.substr(1)) >> free >> size;
    space.Free = static_cast<int64_t>(free);
    space.Size = static_cast<int64_t>(size);
  }
  return space;
}

std::string TTargetFolder::WriteSmallFile(const std::string& Name, const std::string& Text,
                                          std::chrono::milliseconds Limit) const {
  if (!IsOpen()) return "the target folder is not open";
  const int folder = FFd.Fd();
  TBoundedResult result = RunBounded(Limit, {}, [&](TBoundedReply& Reply) {
    // No truncation before the check: a file that must not be written is not touched at all. Only a
    // regular file is opened (opening a device or a pipe is not free of effects), and a link is never
    // followed.
    TFileDescriptor file(
        ::openat(folder, Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    // An existing name is opened only when it is a regular file; a link is reported as such, and
    // any other refusal by the reason OpenRegularFileAt gives.
    if (!file.Valid() && errno == EEXIST) {
      TRegularFileAt there = OpenRegularFileAt(folder, Name, O_WRONLY);
      if (!there.File.Valid()) {
        Reply.Send(S_ISLNK(there.Stat.st_mode) ? "the file is a symbolic link" : there.Why);
        return;
      }
      file = std::move(there.File);
    }
    if (!file.Valid()) {
      Reply.Send(std::strerror(errno));
      return;
    }
    // Truncated only after the checks, so that a longer old content does not remain behind the new
    // text.
    if (ftruncate(file.Fd(), 0) != 0) {
      Reply.Send(std::strerror(errno));
      return;
    }
    size_t done = 0;
    // Short writes continue where they stopped, EINTR is retried, and a write of zero bytes counts
    // as an error so that the loop cannot spin.
    while (done < Text.size()) {
      ssize_t n = ::write(file.Fd(), Text.data() + done, Text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Reply.Send(n < 0 ? std::strerror(errno) : "write error");
        return;
      }
      done += static_cast<size_t>(n);
    }
    // Release takes the descriptor from the holder so it is not closed twice; the result of close
    // is checked because a share may report a failed write only when the file is closed.
    if (::close(file.Release()) != 0) {
      Reply.Send(std::strerror(errno));
      return;
    }
    // The empty reply means success and is returned as it is; any other text is the reason for the
    // failure.
    Reply.Send("");
  }, folder);
  if (result.Status != TBoundedStatus::bsDone) return Unanswered(result, FPath, Limit).Reason;
  return result.Data;
}
