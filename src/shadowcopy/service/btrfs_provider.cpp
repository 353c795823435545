#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "shadowcopy/service/private_folder.h"
#include "shadowcopy/service/scope.h"
#include "shadowcopy/service/snapshot_mounts.h"
#include "shadowcopy/service/snapshot_providers.h"
#include "shadowcopy/service/volumes.h"

namespace {

constexpr ino_t SubvolumeRootInode = 256;  // BTRFS_FIRST_FREE_OBJECTID: the root folder of every subvolume

std::vector<std::string> Components(const std::string& Relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < Relative.size()) {
    size_t slash = Relative.find('/', start);
    if (slash == std::string::npos) slash = Relative.size();
    if (slash > start) parts.push_back(Relative.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The nested subvolumes on the way from the top folder to a file's folder, as paths relative to the top
// folder ("a/b"), outermost first. The way is walked one folder at a time without following links, so a
// folder swapped for a link leads nowhere; a mount met on the way ends it (another filesystem is no part
// of this snapshot).
std::vector<std::string> NestedSubvolumesOf(int Top, const std::string& RelativeFolder) {
  std::vector<std::string> roots;
  struct stat parent {};
  if (fstat(Top, &parent) != 0) return roots;
  TFileDescriptor current(fcntl(Top, F_DUPFD_CLOEXEC, 0));
  std::string path;
  for (const std::string& part : Components(RelativeFolder)) {
    if (part == "." || part == "..") return roots;
    TFileDescriptor next(openat(current.Fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (next.Fd() < 0 || fstat(next.Fd(), &st) != 0) break;
    path += (path.empty() ? "" : "/") + part;
    if (st.st_dev != parent.st_dev) {
      struct statfs fs {};
      if (st.st_ino != SubvolumeRootInode || fstatfs(next.Fd(), &fs) != 0 || fs.f_type != BTRFS_SUPER_MAGIC) break;
      roots.push_back(path);
    }
    parent = st;
    current = std::move(next);
  }
  return roots;
}

// Opens a folder below Base one component at a time without following links.
TFileDescriptor OpenBelow(int Base, const std::string& Relative, int Flags) {
  TFileDescriptor current(fcntl(Base, F_DUPFD_CLOEXEC, 0));
  for (const std::string& part : Components(Relative)) {
    if (part == "." || part == "..") return TFileDescriptor();
    current = TFileDescriptor(openat(current.Fd(), part.c_str(), Flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (current.Fd() < 0) return current;
  }
  return current;
}

bool Snapshot(int SourceFd, int DestFolder, const std::string& Where, const std::string& Name, std::string& Reason) {
  struct btrfs_ioctl_vol_args_v2 args {};
  args.fd = SourceFd;
  args.flags = BTRFS_SUBVOL_RDONLY;
  std::strncpy(args.name, Name.c_str(), BTRFS_SUBVOL_NAME_MAX);
  if (ioctl(DestFolder, BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) {
    Reason = "btrfs snapshot into \"" + Where + "/" + Name + "\" failed: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool CanUseBtrfs(const TSnapshotRequest& Request, std::string& Reason) {
  TFileDescriptor top;
  std::string error;
  if (!OpenTopFolder(Request.MountPoint, true, top, error)) {
    Reason = "btrfs: " + error;
    return false;
  }
  struct statfs fs {};
  struct stat st {};
  bool ok = fstatfs(top.Fd(), &fs) == 0 && fstat(top.Fd(), &st) == 0;
  if (!ok || fs.f_type != BTRFS_SUPER_MAGIC) {
    Reason = "btrfs: \"" + Request.MountPoint + "\" is no btrfs filesystem";
    return false;
  }
  if (st.st_ino != SubvolumeRootInode) {
    Reason = "btrfs: \"" + Request.MountPoint + "\" is no subvolume root (a folder of a subvolume mounted elsewhere)";
    return false;
  }
  return true;
}

bool CreateBtrfsSnapshot(const TSnapshotRequest& Request, const TPrivateFolder& Folder, TSnapshotRecord& Record,
                         std::string& Reason) {
  if (!CanUseBtrfs(Request, Reason)) return false;
  int top = Folder.Top.Fd();

  // Nested subvolumes that hold a file of the scope, each with the ones on its way.
  std::set<std::string> nested;
  for (const std::string& entry : Request.ScopeEntries)
    for (const std::string& file : MatchScopeEntry(entry)) {
      if (MountPointOfPath(file) != Request.MountPoint) continue;
      std::string relative = PathRelativeToMountPoint(file);
      size_t slash = relative.rfind('/');
      if (relative.empty() || slash == std::string::npos) continue;
      for (const std::string& root : NestedSubvolumesOf(top, relative.substr(0, slash))) nested.insert(root);
    }
  TSnapshotRecord made = Record;
  made.Provider = TSnapshotProviderKind::Btrfs;
  made.PrivateFolder = Folder.Path;
  made.MountPoint = Request.MountPoint;
  made.DeviceObject = Folder.Path + "/root";
  auto fail = [&](const std::string& Why) {
    Reason = "btrfs: " + Why;
    return false;
  };

  std::string error;
  if (!Snapshot(top, Folder.Folder.Fd(), Folder.Path, "root", error)) return fail(error);
  made.Subvolumes.push_back(Folder.Path + "/root");

  // The nested snapshots are mounted only where the job's files are read: in the mount namespace of the
  // process that copies them (see snapshot_mounts.h). Here they are taken and checked.
  TSnapshotMounts mounts;
  mounts.PrivateFolder = Folder.Path;
  mounts.FolderDevice = Folder.Device;
  mounts.FolderInode = Folder.Inode;
  int index = 0;
  for (const std::string& root : nested) {
    std::string name = "sub-" + std::to_string(++index);
    TFileDescriptor source = OpenBelow(top, root, O_RDONLY);
    struct stat st {};
    if (source.Fd() < 0 || fstat(source.Fd(), &st) != 0 || st.st_ino != SubvolumeRootInode)
      return fail("the nested subvolume \"" + root + "\" changed while the snapshot was taken");
    if (!Snapshot(source.Fd(), Folder.Folder.Fd(), Folder.Path, name, error)) return fail(error);
    made.Subvolumes.push_back(Folder.Path + "/" + name);
    struct stat taken {};
    if (fstatat(Folder.Folder.Fd(), name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0)
      return fail("cannot open the snapshot of \"" + root + "\": " + std::strerror(errno));
    mounts.Nested.push_back({name, root, static_cast<uint64_t>(taken.st_dev)});
  }
  // std::set orders parents before their children: every place exists once its parent is mounted.
  RememberSnapshotMounts(made.DeviceObject, mounts);
  // Removal goes the other way: nested snapshots before the outer one.
  std::reverse(made.Subvolumes.begin(), made.Subvolumes.end());
  Record = std::move(made);
  return true;
}
