#include "shadowcopy/service/private_folder.h"
#include "shadowcopy/service/snapshot_providers.h"
#include "shadowcopy/service/volumes.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

const char* const SnapshotFolderName = ".pallaston-snapshots";

namespace {

bool StartsWithFolder(const std::string& Path, const std::string& Folder) {
  return Path.size() > Folder.size() + 1 && Path.compare(0, Folder.size(), Folder) == 0 && Path[Folder.size()] == '/' &&
         Path.find("/../") == std::string::npos && Path.find("/./") == std::string::npos &&
         Path.compare(Path.size() - 3, 3, "/..") != 0;
}

bool DestroySubvolume(const std::string& Path, std::string& Error) {
  size_t slash = Path.rfind('/');
  std::string parent = Path.substr(0, slash);
  std::string name = Path.substr(slash + 1);
  struct stat st {};
  if (lstat(Path.c_str(), &st) != 0 && errno == ENOENT) return true;
  int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    Error = "cannot open \"" + parent + "\": " + std::strerror(errno);
    return false;
  }
  struct btrfs_ioctl_vol_args args {};
  std::strncpy(args.name, name.c_str(), BTRFS_PATH_NAME_MAX);
  int rc = ioctl(fd, BTRFS_IOC_SNAP_DESTROY, &args);
  int err = errno;
  close(fd);
  if (rc != 0 && err != ENOENT) {
    Error = "cannot destroy the btrfs snapshot \"" + Path + "\": " + std::strerror(err);
    return false;
  }
  return true;
}

thread_local std::string GRemoveError;

int RemoveEntry(const char* Path, const struct stat*, int Type, struct FTW*) {
  int rc = (Type == FTW_DP || Type == FTW_D) ? rmdir(Path) : unlink(Path);
  if (rc != 0 && errno != ENOENT && GRemoveError.empty())
    GRemoveError = std::string("cannot remove \"") + Path + "\": " + std::strerror(errno);
  return 0;
}

}  // namespace

std::string SnapshotFolderRoot(const std::string& MountPoint) {
  std::string mp = MountPoint;
  if (mp.empty() || mp.back() != '/') mp += '/';
  return mp + SnapshotFolderName;
}

bool EnsureSnapshotFolderRoot(const std::string& MountPoint, std::string& Error) {
  std::string root = SnapshotFolderRoot(MountPoint);
  if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    Error = "cannot create \"" + root + "\": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 066) != 0) {
    // Others may pass through (QEMU reaches the libvirt provider's overlays), never list or change it.
    Error = "\"" + root + "\" is no private folder of this user (mode 0700 or 0711 expected)";
    return false;
  }
  return true;
}

std::string CreatePrivateFolder(const std::string& MountPoint, const TGUID& SnapshotId, std::string& Error) {
  std::string folder = SnapshotFolderRoot(MountPoint) + "/" + GUIDToString(SnapshotId);
  // Another process may remove the (empty) root between our check and our mkdir: try again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!EnsureSnapshotFolderRoot(MountPoint, Error)) return "";
    if (mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != ENOENT) break;
  }
  Error = "cannot create \"" + folder + "\": " + std::strerror(errno);
  RemoveSnapshotFolderRootIfEmpty(MountPoint);
  return "";
}

bool IsPrivateFolderPath(const std::string& Path) {
  size_t slash = Path.rfind('/');
  if (Path.empty() || Path[0] != '/' || slash == std::string::npos || slash == 0) return false;
  TGUID id;
  if (!TryStringToGUID(Path.substr(slash + 1), id)) return false;
  std::string parent = Path.substr(0, slash);
  size_t parentSlash = parent.rfind('/');
  if (parent.substr(parentSlash + 1) != SnapshotFolderName) return false;
  struct stat st {};
  if (lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return true;
}

bool RemoveSnapshotData(const TSnapshotRecord& Record, std::string& Error) {
  if (Record.PrivateFolder.empty()) return true;
  // An overlay still in use holds the guest's latest writes: its folder stays until it is merged back.
  if (!Record.LibvirtOverlays.empty() && !CommitLibvirtOverlays(Record, Error)) return false;
  const std::string& folder = Record.PrivateFolder;
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    std::string root = folder.substr(0, folder.rfind('/'));
    if (root.size() > 1 && root.substr(root.rfind('/') + 1) == SnapshotFolderName) rmdir(root.c_str());
    return true;
  }
  if (!IsPrivateFolderPath(folder)) {
    Error = "\"" + folder + "\" is no snapshot folder; it is left alone";
    return false;
  }
  bool ok = true;
  for (const std::string& m : Record.BindMounts) {
    if (!StartsWithFolder(m, folder)) continue;
    if (umount2(m.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT) {
      if (ok) Error = "cannot unmount \"" + m + "\": " + std::strerror(errno);
      ok = false;
    }
  }
  for (const std::string& s : Record.Subvolumes) {
    std::string error;
    if (!StartsWithFolder(s, folder)) continue;
    if (!DestroySubvolume(s, error)) {
      if (ok) Error = error;
      ok = false;
    }
  }
  // What a crash may have left unrecorded: mounts below the folder and btrfs snapshots in it.
  std::vector<std::string> mounts;
  for (const TMountEntry& e : ReadMountTable())
    if (StartsWithFolder(e.MountPoint, folder)) mounts.push_back(e.MountPoint);
  std::sort(mounts.begin(), mounts.end(), [](const std::string& A, const std::string& B) { return A.size() > B.size(); });
  for (const std::string& m : mounts) umount2(m.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  if (DIR* dir = opendir(folder.c_str())) {
    struct stat folderStat {};
    fstat(dirfd(dir), &folderStat);
    std::vector<std::string> subvolumes;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      std::string path = folder + "/" + name;
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == 256 && st.st_dev != folderStat.st_dev)
        subvolumes.push_back(path);
    }
    closedir(dir);
    for (const std::string& s : subvolumes) {
      std::string error;
      if (!DestroySubvolume(s, error) && ok) {
        Error = error;
        ok = false;
      }
    }
  }
  GRemoveError.clear();
  // FTW_MOUNT keeps the walk on this filesystem: it never descends into something mounted below.
  nftw(folder.c_str(), RemoveEntry, 16, FTW_PHYS | FTW_DEPTH | FTW_MOUNT);
  if (lstat(folder.c_str(), &st) == 0) {
    if (ok) Error = GRemoveError.empty() ? "cannot remove \"" + folder + "\"" : GRemoveError;
    ok = false;
  }
  std::string root = folder.substr(0, folder.rfind('/'));
  rmdir(root.c_str());  // only succeeds when no other snapshot lives there
  return ok;
}

void RemoveSnapshotFolderRootIfEmpty(const std::string& MountPoint) {
  rmdir(SnapshotFolderRoot(MountPoint).c_str());
}
