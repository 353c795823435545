#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "shadowcopy/service/private_folder.h"
#include "shadowcopy/service/scope.h"
#include "shadowcopy/service/snapshot_providers.h"
#include "shadowcopy/service/volumes.h"
#include "util/file_descriptor.h"
#include "util/open_below.h"

namespace {

// Creates the folders of Path below Base (Base exists); folders are 0700 like the private folder.
bool MakeParents(const std::string& Base, const std::string& Relative, std::string& Error) {
  size_t pos = 1;
  while (true) {
    size_t slash = Relative.find('/', pos);
    if (slash == std::string::npos) return true;
    std::string dir = Base + Relative.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      Error = "cannot create \"" + dir + "\": " + std::strerror(errno);
      return false;
    }
    pos = slash + 1;
  }
}

// Clones the file open as Src (closed here) to Dest (a new file) and gives it the source's owner, mode and
// times.
bool CloneFile(int src, const std::string& Source, const std::string& Dest, std::string& Error) {
  struct stat st {};
  if (fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
    Error = "\"" + Source + "\" is no regular file";
    close(src);
    return false;
  }
  int dst = open(Dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (dst < 0) {
    Error = "cannot create \"" + Dest + "\": " + std::strerror(errno);
    close(src);
    return false;
  }
  bool ok = ioctl(dst, FICLONE, src) == 0;
  if (!ok) Error = "cannot clone \"" + Source + "\": " + std::strerror(errno);
  if (ok) {
    if (fchown(dst, st.st_uid, st.st_gid) != 0) {
      // Ownership is only informative for the copy; the clone is still good.
    }
    fchmod(dst, st.st_mode & 0777);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(dst, times);
  }
  close(dst);
  close(src);
  if (!ok) unlink(Dest.c_str());
  return ok;
}

}  // namespace

bool CanUseReflink(const TSnapshotRequest& Request, std::string& Reason) {
  if (!Request.HasScope) {
    Reason = "reflink: clones only the files of a job, and no files were named";
    return false;
  }
  std::string error;
  if (!EnsureSnapshotFolderRoot(Request.MountPoint, error)) {
    Reason = "reflink: " + error;
    return false;
  }
  // A clone of a small file tells whether the filesystem can clone at all.
  std::string root = SnapshotFolderRoot(Request.MountPoint);
  std::string probe = root + "/.probe-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
  int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = false;
  if (fd < 0) {
    Reason = "reflink: cannot write in \"" + root + "\": " + std::strerror(errno);
  } else {
    char block[4096];
    std::memset(block, 0x5A, sizeof(block));
    if (write(fd, block, sizeof(block)) != static_cast<ssize_t>(sizeof(block))) {
      Reason = "reflink: cannot write in \"" + root + "\": " + std::strerror(errno);
    } else {
      std::string clone = probe + ".clone";
      int cfd = open(clone.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (cfd < 0) {
        Reason = "reflink: cannot write in \"" + root + "\": " + std::strerror(errno);
      } else {
        ok = ioctl(cfd, FICLONE, fd) == 0;
        if (!ok)
          Reason = "reflink: the " + FilesystemTypeOfPath(root) + " filesystem at \"" + Request.MountPoint +
                   "\" cannot clone files (" + std::strerror(errno) + ")";
        close(cfd);
        unlink(clone.c_str());
      }
    }
    close(fd);
    unlink(probe.c_str());
  }
  RemoveSnapshotFolderRootIfEmpty(Request.MountPoint);  // made again by the snapshot itself
  return ok;
}

bool CreateReflinkSnapshot(const TSnapshotRequest& Request, TSnapshotRecord& Record, std::string& Reason) {
  if (!Request.HasScope) {
    Reason = "reflink: clones only the files of a job, and no files were named";
    return false;
  }
  std::string error;
  std::string folder = CreatePrivateFolder(Request.MountPoint, Request.SnapshotId, error);
  if (folder.empty()) {
    Reason = "reflink: " + error;
    return false;
  }
  TSnapshotRecord made = Record;
  made.Provider = TSnapshotProviderKind::Reflink;
  made.PrivateFolder = folder;
  made.MountPoint = Request.MountPoint;
  made.DeviceObject = folder;
  TFileDescriptor mount(open(Request.MountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& entry : Request.ScopeEntries) {
    for (const std::string& file : MatchScopeEntry(entry)) {
      // Where the copy will look: the file's place as the entry names it (see SnapshotRelativePath).
      std::string relative = SnapshotRelativePath(file, Request.MountPoint);
      if (relative.empty() || relative == "/") continue;
      if (relative.compare(0, std::strlen(SnapshotFolderName) + 2, std::string("/") + SnapshotFolderName + "/") == 0)
        continue;  // never clone another snapshot's clones
      std::string dest = folder + relative;
      struct stat st {};
      if (lstat(dest.c_str(), &st) == 0) continue;  // named by two entries
      // A link is cloned only as far as the copy would follow it (below the mount point, to a file of the
      // link's owner). Any other link is made again as a link, so that the copy sees it, skips it and says
      // why; the snapshot of the other files goes on (a link to another filesystem cannot be cloned).
      TOpenBelow opened = mount.Fd() >= 0 ? OpenBelow(mount.Fd(), relative) : TOpenBelow{};
      if (opened.Fd < 0 && opened.ThroughLink) {
        char target[PATH_MAX];
        ssize_t n = readlink(file.c_str(), target, sizeof(target) - 1);
        struct stat link {};
        std::string ignored;
        if (n > 0 && lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && MakeParents(folder, relative, ignored) &&
            symlink(std::string(target, static_cast<size_t>(n)).c_str(), dest.c_str()) == 0) {
          if (lchown(dest.c_str(), link.st_uid, link.st_gid) != 0) {
            // The owner only decides whether the copy follows the link; root's own is stricter anyway.
          }
        }
        continue;  // a link on the folders' way: the file is left out, and the copy reports it missing
      }
      if (opened.Fd < 0) {
        Reason = "reflink: cannot open \"" + file + "\": " + opened.Reason;
        std::string ignored;
        RemoveSnapshotData(made, ignored);
        return false;
      }
      bool parents = MakeParents(folder, relative, error);
      if (!parents) close(opened.Fd);
      if (!parents || !CloneFile(opened.Fd, file, dest, error)) {
        Reason = "reflink: " + error;
        std::string ignored;
        RemoveSnapshotData(made, ignored);
        return false;
      }
    }
  }
  Record = std::move(made);
  return true;
}

void CreateLiveSnapshot(const TSnapshotRequest& Request, TSnapshotRecord& Record) {
  Record.Provider = TSnapshotProviderKind::None;
  Record.MountPoint = Request.MountPoint;
  std::string device = Request.MountPoint;
  while (device.size() > 1 && device.back() == '/') device.pop_back();
  Record.DeviceObject = device;
  Record.PrivateFolder.clear();
}
