#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shadowcopy/service/private_folder.h"
#include "shadowcopy/service/scope.h"
#include "shadowcopy/service/snapshot_providers.h"
#include "shadowcopy/service/volumes.h"
#include "util/hardlink_protection.h"
#include "util/open_below.h"

namespace {

// Clones the file open as Src (closed here) to Name in Dir (a new file) and gives it the source's owner,
// mode and times.
bool CloneFile(int src, const std::string& Source, int Dir, const std::string& Name, const std::string& Dest,
               std::string& Error) {
  TFileDescriptor source(src);
  struct stat st {};
  if (fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
    Error = "\"" + Source + "\" is no regular file";
    return false;
  }
  TFileDescriptor dst(openat(Dir, Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (dst.Fd() < 0) {
    Error = "cannot create \"" + Dest + "\": " + std::strerror(errno);
    return false;
  }
  bool ok = ioctl(dst.Fd(), FICLONE, src) == 0;
  if (!ok) {
    Error = "cannot clone \"" + Source + "\": " + std::strerror(errno);
    unlinkat(Dir, Name.c_str(), 0);
    return false;
  }
  if (fchown(dst.Fd(), st.st_uid, st.st_gid) != 0) {
    // Ownership is only informative for the copy; the clone is still good.
  }
  fchmod(dst.Fd(), st.st_mode & 0777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  futimens(dst.Fd(), times);
  return true;
}

}  // namespace

bool CanUseReflink(const TSnapshotRequest& Request, std::string& Reason) {
  if (!Request.HasScope) {
    Reason = "reflink: clones only the files of a job, and no files were named";
    return false;
  }
  std::string error;
  TFileDescriptor top, root;
  if (!OpenTopFolder(Request.MountPoint, true, top, error) || !OpenSnapshotRoot(top.Fd(), true, root, error)) {
    Reason = "reflink: " + error;
    return false;
  }
  // A clone of a small nameless file tells whether the filesystem can clone at all.
  std::string where = SnapshotFolderRoot(Request.MountPoint);
  bool ok = false;
  TFileDescriptor probe(openat(root.Fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  TFileDescriptor clone(openat(root.Fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  char block[4096];
  std::memset(block, 0x5A, sizeof(block));
  if (probe.Fd() < 0 || clone.Fd() < 0 || write(probe.Fd(), block, sizeof(block)) != static_cast<ssize_t>(sizeof(block))) {
    Reason = "reflink: cannot write in \"" + where + "\": " + std::strerror(errno);
  } else {
    ok = ioctl(clone.Fd(), FICLONE, probe.Fd()) == 0;
    if (!ok)
      Reason = "reflink: the " + FilesystemTypeOfPath(Request.MountPoint) + " filesystem at \"" + Request.MountPoint +
               "\" cannot clone files (" + std::strerror(errno) + ")";
  }
  RemoveSnapshotRootIfEmpty(top.Fd());  // made again by the snapshot itself
  return ok;
}

bool CreateReflinkSnapshot(const TSnapshotRequest& Request, const TPrivateFolder& Folder, TSnapshotRecord& Record,
                           std::string& Reason) {
  if (!Request.HasScope) {
    Reason = "reflink: clones only the files of a job, and no files were named";
    return false;
  }
  std::string error;
  TSnapshotRecord made = Record;
  made.Provider = TSnapshotProviderKind::Reflink;
  made.PrivateFolder = Folder.Path;
  made.MountPoint = Request.MountPoint;
  made.DeviceObject = Folder.Path + "/root";
  if (mkdirat(Folder.Folder.Fd(), "root", 0700) != 0) {
    Reason = "reflink: cannot create \"" + made.DeviceObject + "\": " + std::strerror(errno);
    return false;
  }
  TFileDescriptor root(openat(Folder.Folder.Fd(), "root", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.Fd() < 0) {
    Reason = "reflink: cannot open \"" + made.DeviceObject + "\": " + std::strerror(errno);
    return false;
  }
  TFileDescriptor mount(open(Request.MountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& entry : Request.ScopeEntries) {
    for (const std::string& file : MatchScopeEntry(entry)) {
      // Where the copy will look: the file's place as the entry names it (see SnapshotRelativePath).
      std::string relative = SnapshotRelativePath(file, Request.MountPoint);
      if (relative.empty() || relative == "/") continue;
      if (relative.compare(0, std::strlen(SnapshotFolderName) + 2, std::string("/") + SnapshotFolderName + "/") == 0)
        continue;  // never clone another snapshot's clones
      std::string dest = made.DeviceObject + relative;
      std::string leaf;
      TFileDescriptor parent = MakeMirrorParentsAt(root.Fd(), made.DeviceObject, relative, leaf, error);
      if (parent.Fd() < 0) {
        Reason = "reflink: " + error;
        return false;
      }
      struct stat st {};
      if (leaf.empty() || fstatat(parent.Fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;  // named twice
      // A link is cloned only as far as the copy would follow it (below the mount point, to a file of the
      // link's owner). Any other link is made again as a link, so that the copy sees it, skips it and says
      // why; the snapshot of the other files goes on (a link to another filesystem cannot be cloned).
      TOpenBelow opened = mount.Fd() >= 0 ? OpenBelow(mount.Fd(), relative) : TOpenBelow{};
      if (opened.Fd < 0 && opened.ThroughLink) {
        // The link made again is the one that was judged, not whatever has its name by now.
        if (opened.LastIsLink && symlinkat(opened.LastLinkText.c_str(), parent.Fd(), leaf.c_str()) == 0) {
          if (fchownat(parent.Fd(), leaf.c_str(), opened.LastLinkUid, opened.LastLinkGid, AT_SYMLINK_NOFOLLOW) != 0) {
            // The owner only decides whether the copy follows the link; root's own is stricter anyway.
          }
        }
        continue;  // a link on the folders' way: the file is left out, and the copy reports it missing
      }
      if (opened.Fd < 0) {
        Reason = "reflink: cannot open \"" + file + "\": " + opened.Reason;
        return false;
      }
      // A clone has one name: a second name that a user may have given a file it could not read must not
      // get lost on the way. Left out as above; the copy says why.
      struct stat live {};
      if (fstat(opened.Fd, &live) == 0 && !HardlinkRefusal(live, opened.Folder).empty()) {
        close(opened.Fd);
        continue;
      }
      if (!CloneFile(opened.Fd, file, parent.Fd(), leaf, dest, error)) {
        Reason = "reflink: " + error;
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
