#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "shadowcopy/service/private_folder.h"
#include "shadowcopy/service/scope.h"
#include "shadowcopy/service/snapshot_providers.h"
#include "shadowcopy/service/volumes.h"

namespace {

constexpr ino_t SubvolumeRootInode = 256;  // BTRFS_FIRST_FREE_OBJECTID: the root folder of every subvolume

std::string MountFolder(const std::string& MountPoint) {
  std::string m = MountPoint;
  while (m.size() > 1 && m.back() == '/') m.pop_back();
  return m;
}

// The subvolume roots between the mount point and a file (exclusive of the mount point), outermost first:
// every folder whose device differs from its parent's starts a nested subvolume.
std::vector<std::string> NestedSubvolumesOf(const std::string& Mount, const std::string& File) {
  std::vector<std::string> roots;
  std::string resolved = NearestExistingPath(File);
  if (resolved.empty()) return roots;
  std::string prefix = Mount == "/" ? "/" : Mount + "/";
  if (resolved.compare(0, prefix.size(), prefix) != 0) return roots;
  // Only subvolumes of this mount: another filesystem mounted below it is no part of the snapshot.
  if (MountPointOfPath(resolved) != prefix) return roots;
  std::string dir = resolved.substr(0, resolved.rfind('/'));
  while (dir.size() > Mount.size()) {
    std::string parent = dir.substr(0, dir.rfind('/'));
    if (parent.empty()) parent = "/";
    struct stat a {}, b {};
    if (stat(dir.c_str(), &a) == 0 && stat(parent.c_str(), &b) == 0 && a.st_dev != b.st_dev &&
        a.st_ino == SubvolumeRootInode)
      roots.push_back(dir);
    dir = parent;
  }
  std::reverse(roots.begin(), roots.end());
  return roots;
}

bool Snapshot(int SourceFd, const std::string& DestFolder, const std::string& Name, std::string& Reason) {
  int dest = open(DestFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dest < 0) {
    Reason = "cannot open \"" + DestFolder + "\": " + std::strerror(errno);
    return false;
  }
  struct btrfs_ioctl_vol_args_v2 args {};
  args.fd = SourceFd;
  args.flags = BTRFS_SUBVOL_RDONLY;
  std::strncpy(args.name, Name.c_str(), BTRFS_SUBVOL_NAME_MAX);
  int rc = ioctl(dest, BTRFS_IOC_SNAP_CREATE_V2, &args);
  int err = errno;
  close(dest);
  if (rc != 0) {
    Reason = "btrfs snapshot into \"" + DestFolder + "/" + Name + "\" failed: " + std::strerror(err);
    return false;
  }
  return true;
}

}  // namespace

bool CanUseBtrfs(const TSnapshotRequest& Request, std::string& Reason) {
  std::string mountDir = MountFolder(Request.MountPoint);
  int fd = open(mountDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    Reason = "btrfs: cannot open \"" + mountDir + "\": " + std::strerror(errno);
    return false;
  }
  struct statfs fs {};
  struct stat st {};
  bool ok = fstatfs(fd, &fs) == 0 && fstat(fd, &st) == 0;
  close(fd);
  if (!ok || fs.f_type != BTRFS_SUPER_MAGIC) {
    Reason = "btrfs: \"" + mountDir + "\" is no btrfs filesystem";
    return false;
  }
  if (st.st_ino != SubvolumeRootInode) {
    Reason = "btrfs: \"" + mountDir + "\" is no subvolume root (a folder of a subvolume mounted elsewhere)";
    return false;
  }
  return true;
}

bool CreateBtrfsSnapshot(const TSnapshotRequest& Request, TSnapshotRecord& Record, std::string& Reason) {
  if (!CanUseBtrfs(Request, Reason)) return false;
  std::string mountDir = MountFolder(Request.MountPoint);

  // Nested subvolumes that hold a file of the scope, each with the ones on its way.
  std::set<std::string> nested;
  for (const std::string& entry : Request.ScopeEntries)
    for (const std::string& file : MatchScopeEntry(entry))
      for (const std::string& root : NestedSubvolumesOf(mountDir, file)) nested.insert(root);

  std::string error;
  std::string folder = CreatePrivateFolder(Request.MountPoint, Request.SnapshotId, error);
  if (folder.empty()) {
    Reason = "btrfs: " + error;
    return false;
  }
  TSnapshotRecord made = Record;
  made.Provider = TSnapshotProviderKind::Btrfs;
  made.PrivateFolder = folder;
  made.MountPoint = Request.MountPoint;
  made.DeviceObject = folder + "/root";

  auto fail = [&](const std::string& Why) {
    Reason = "btrfs: " + Why;
    std::reverse(made.BindMounts.begin(), made.BindMounts.end());
    std::reverse(made.Subvolumes.begin(), made.Subvolumes.end());
    std::string ignored;
    RemoveSnapshotData(made, ignored);
    return false;
  };

  int source = open(mountDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (source < 0) return fail("cannot open \"" + mountDir + "\": " + std::strerror(errno));
  bool ok = Snapshot(source, folder, "root", error);
  close(source);
  if (!ok) return fail(error);
  made.Subvolumes.push_back(folder + "/root");

  // std::set orders parents before their children, so every place to mountDir on exists when it is reached.
  int index = 0;
  for (const std::string& root : nested) {
    std::string name = "sub-" + std::to_string(++index);
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open \"" + root + "\": " + std::strerror(errno));
    ok = Snapshot(fd, folder, name, error);
    close(fd);
    if (!ok) return fail(error);
    made.Subvolumes.push_back(folder + "/" + name);
    std::string target = made.DeviceObject + root.substr(mountDir == "/" ? 0 : mountDir.size());
    if (mount(std::string(folder + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return fail("cannot mountDir the snapshot of \"" + root + "\" at \"" + target + "\": " + std::strerror(errno));
    made.BindMounts.push_back(target);
    // Read-only like the snapshot it shows.
    mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
  }
  // Removal goes the other way: innermost mounts first, nested snapshots before the outer one.
  std::reverse(made.BindMounts.begin(), made.BindMounts.end());
  std::reverse(made.Subvolumes.begin(), made.Subvolumes.end());
  Record = std::move(made);
  return true;
}
