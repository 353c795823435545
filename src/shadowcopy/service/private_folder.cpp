/*
 * Manages per-snapshot private folders under a hidden folder at the top of each mounted
 * filesystem, working through directory descriptors and openat-family calls with O_NOFOLLOW rather
 * than through full paths. Creation opens and verifies the mount's top folder, makes the snapshot
 * root and then a folder named by the snapshot id, and WriteDurableRecord stores the record there
 * by write, fsync and rename. FindDurableRecords walks the mount table to recover records, or
 * ownerless folders, left in those roots, and RemoveSnapshotData undoes mounts below one folder,
 * empties it and removes it with the record going last. Owner and mode checks reject folders that
 * are not private to this user.
 */
#include "shadowcopy/service/private_folder.h"
#include "shadowcopy/service/snapshot_providers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "shadowcopy/service/volumes.h"

#ifndef STATX_MNT_ID
// Fallback definitions for system headers that predate these statx flags.
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

// The hidden folder made at a mount's top; each private folder is a child of it named by a
// snapshot id.
const char* const SnapshotFolderName = ".pallaston-snapshots";
// Name of the record file in a private folder; it is written first as record.new and renamed to
// this name.
const char* const DurableRecordName = "record";

namespace {

constexpr ino_t SubvolumeRootInode = 256;  // the root folder of every btrfs subvolume
// A recordless folder younger than this and made in this boot is passed over by
// FindDurableRecords, since its maker may still be about to write the record.
constexpr time_t RecordlessFolderAgeSeconds = 3600;

// Appends one slash unless there is one already; an empty path becomes "/".
std::string WithSlash(std::string Path) {
  if (Path.empty() || Path.back() != '/') Path += '/';
  return Path;
}

// Strips trailing slashes but keeps a lone "/"; e.g. "/mnt//" becomes "/mnt" and "/" stays.
std::string WithoutSlash(std::string Path) {
  while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
  return Path;
}

std::string Errno(int Err) { return std::strerror(Err); }

// Filesystems that never hold a snapshot folder, or whose folders must not be touched at all (a mount of
// these may hang, or trigger an automount).
bool IsSkippedFilesystem(const std::string& FsType) {
  static const std::set<std::string> virtualTypes = {
      "proc",   "sysfs",  "devtmpfs", "devpts",   "cgroup",   "cgroup2", "securityfs", "debugfs", "tracefs",
      "pstore", "bpf",    "mqueue",   "hugetlbfs", "configfs", "fusectl", "autofs",     "binfmt_misc",
      "efivarfs", "nsfs", "rpc_pipefs", "nfsd",   "ramfs",    "tmpfs",   "overlay",    "squashfs", "iso9660"};
  // Any type beginning with "fuse" counts, so "fuseblk" and "fuse.sshfs" are both skipped.
  return IsNetworkFilesystemType(FsType) || FsType.compare(0, 4, "fuse") == 0 || virtualTypes.count(FsType) > 0;
}

// Reads a small file from Dir into Text, refusing anything that is not a regular file owned by
// this effective user, is group- or world-writable, or is larger than 1 MiB; O_NOFOLLOW refuses a
// symlink in the file's place.
bool ReadAllAt(int Dir, const char* Name, std::string& Text) {
  TFileDescriptor fd(openat(Dir, Name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (fd.Fd() < 0) return false;
  struct stat st {};
  if (fstat(fd.Fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0 ||
      st.st_size > 1024 * 1024)
    return false;
  char buffer[4096];
  ssize_t n;
  Text.clear();
  while ((n = read(fd.Fd(), buffer, sizeof(buffer))) > 0) Text.append(buffer, static_cast<size_t>(n));
  // A read that failed part way leaves n at -1; only a clean end of file answers true.
  return n == 0;
}

// Checks that Fd is a folder owned by this user, without group or other read or write bits, and on
// Device, so a folder from another filesystem mounted at that name is refused.
bool CheckOwnFolder(int Fd, dev_t Device, const std::string& What, std::string& Error) {
  struct stat st {};
  if (fstat(Fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    Error = "\"" + What + "\" is no folder";
    return false;
  }
  // Others may pass through (QEMU reaches the libvirt provider's overlays), never list or change it.
  if (st.st_uid != geteuid() || (st.st_mode & 066) != 0) {
    Error = "\"" + What + "\" is no private folder of this user (mode 0700 or 0711 expected)";
    return false;
  }
  if (st.st_dev != Device) {
    Error = "\"" + What + "\" lies on another filesystem";
    return false;
  }
  return true;
}

// A folder counts as a btrfs subvolume root when it has inode 256 and a device other than its
// parent's, as btrfs gives each subvolume its own device number.
bool IsSubvolumeRoot(const struct stat& St, dev_t ParentDevice) {
  return S_ISDIR(St.st_mode) && St.st_ino == SubvolumeRootInode && St.st_dev != ParentDevice;
}

// Asks btrfs, through the parent folder's descriptor, to delete the named subvolume; a name that
// is already gone counts as success.
bool DestroySubvolumeAt(int Dir, const std::string& Name, const std::string& Where, std::string& Error) {
  struct btrfs_ioctl_vol_args args {};
  std::strncpy(args.name, Name.c_str(), BTRFS_PATH_NAME_MAX);
  if (ioctl(Dir, BTRFS_IOC_SNAP_DESTROY, &args) != 0 && errno != ENOENT) {
    Error = "cannot destroy the btrfs snapshot \"" + Where + "/" + Name + "\": " + Errno(errno);
    return false;
  }
  return true;
}

// Removes everything in Dir (a folder on Device), never leaving that filesystem except to destroy btrfs
// snapshots made there; Keep names one entry of Dir to leave in place.
bool EmptyFolderAt(int Dir, dev_t Device, const std::string& Where, const char* Keep, std::string& Error) {
  // Works on a duplicate, because closedir closes the descriptor handed to fdopendir, while Dir is
  // still needed for the fstatat and unlinkat calls below.
  int copy = fcntl(Dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    Error = "cannot read \"" + Where + "\": " + Errno(errno);
    return false;
  }
  DIR* dir = fdopendir(copy);
  if (!dir) {
    close(copy);
    Error = "cannot read \"" + Where + "\": " + Errno(errno);
    return false;
  }
  // All names are collected and the stream is closed before anything is removed, so removals
  // cannot disturb the readdir walk.
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || (Keep && name == Keep)) continue;
    names.push_back(name);
  }
  closedir(dir);
  bool ok = true;
  // Keeps only the first error but goes on, so one stuck entry does not stop the others from being
  // removed.
  auto fail = [&](const std::string& Why) {
    if (ok) Error = Why;
    ok = false;
  };
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(Dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) fail("cannot examine \"" + Where + "/" + name + "\": " + Errno(errno));
      continue;
    }
    // Non-folders are unlinked directly; since fstatat used AT_SYMLINK_NOFOLLOW, a symlink itself
    // is removed and never its target.
    if (!S_ISDIR(st.st_mode)) {
      if (unlinkat(Dir, name.c_str(), 0) != 0 && errno != ENOENT)
        fail("cannot remove \"" + Where + "/" + name + "\": " + Errno(errno));
      continue;
    }
    // A folder on another device is either a btrfs snapshot made here, which is destroyed, or a
    // foreign mount, which is reported and never entered.
    if (st.st_dev != Device) {
      std::string error;
      if (!IsSubvolumeRoot(st, Device)) fail("\"" + Where + "/" + name + "\" is another filesystem; it is left alone");
      else if (!DestroySubvolumeAt(Dir, name, Where, error)) fail(error);
      continue;
    }
    // Subfolders on the same filesystem are emptied recursively without Keep and then removed; the
    // child descriptor is closed before its folder is removed.
    TFileDescriptor sub(openat(Dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string error;
    if (sub.Fd() < 0) {
      fail("cannot open \"" + Where + "/" + name + "\": " + Errno(errno));
      continue;
    }
    if (!EmptyFolderAt(sub.Fd(), Device, Where + "/" + name, nullptr, error)) fail(error);
    sub.Close();
    if (unlinkat(Dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      fail("cannot remove \"" + Where + "/" + name + "\": " + Errno(errno));
  }
  return ok;
}

// Returns the last mount-table line whose mount point is exactly MountFolder, or null when none
// matches.
const TMountEntry* TopmostMountAt(const std::vector<TMountEntry>& Table, const std::string& MountFolder) {
  const TMountEntry* found = nullptr;
  for (const TMountEntry& e : Table)
    if (e.MountPoint == MountFolder) found = &e;  // later lines lie on top of earlier ones
  return found;
}

// Undoes every mount below the folder (innermost first), through the folder's descriptor.
bool UnmountBelow(const TPrivateFolder& Folder, std::string& Error) {
  // The prefix ends in a slash, so a sibling such as "/a/b-c" is not taken to lie below "/a/b".
  std::string prefix = Folder.Path + "/";
  std::vector<std::string> below;
  for (const TMountEntry& e : ReadMountTable())
    if (e.MountPoint.compare(0, prefix.size(), prefix) == 0) below.push_back(e.MountPoint.substr(prefix.size()));
  // Longest relative paths first, so nested mounts go before the mounts they sit on; e.g. "x/y" is
  // unmounted before "x".
  std::sort(below.begin(), below.end(), [](const std::string& A, const std::string& B) { return A.size() > B.size(); });
  bool ok = true;
  for (const std::string& relative : below) {
    // Entries containing ".." are skipped, so a path from the table cannot climb out of the
    // folder.
    if (relative.find("..") != std::string::npos) continue;
    // Going through /proc/self/fd/N resolves the path from the folder already opened, not by
    // walking Folder.Path again.
    std::string viaFd = "/proc/self/fd/" + std::to_string(Folder.Folder.Fd()) + "/" + relative;
    // EINVAL (no longer a mount point) and ENOENT (gone) count as already undone, not as failures.
    if (umount2(viaFd.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT) {
      if (ok) Error = "cannot unmount \"" + prefix + relative + "\": " + Errno(errno);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

// E.g. "/data" gives "/data/.pallaston-snapshots"; a trailing slash in MountPoint is not doubled.
std::string SnapshotFolderRoot(const std::string& MountPoint) { return WithSlash(MountPoint) + SnapshotFolderName; }

std::string PrivateFolderPath(const std::string& MountPoint, const TGUID& SnapshotId) {
  return SnapshotFolderRoot(MountPoint) + "/" + GUIDToString(SnapshotId);
}

// Opens the top folder of the mount at MountPoint and proves that the descriptor is that mount's
// own root; with RequireSafe the folder must also be owned by this user and not group- or
// world-writable.
bool OpenTopFolder(const std::string& MountPoint, bool RequireSafe, TFileDescriptor& Top, std::string& Error) {
  std::string folder = WithoutSlash(MountPoint);
  if (folder.empty() || folder[0] != '/') {
    Error = "\"" + MountPoint + "\" is no absolute path";
    return false;
  }
  std::vector<TMountEntry> table = ReadMountTable();
  const TMountEntry* entry = TopmostMountAt(table, folder);
  if (!entry) {
    Error = "\"" + folder + "\" is no mount point";
    return false;
  }
  // Network and FUSE mounts are refused from the table alone, before anything under them is
  // opened.
  if (IsNetworkFilesystemType(entry->FsType) || entry->FsType.compare(0, 4, "fuse") == 0) {
    Error = "\"" + folder + "\" is a network or FUSE filesystem";
    return false;
  }
  // O_NOFOLLOW refuses a symlink placed at the mount point itself.
  Top.Reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (Top.Fd() < 0) {
    Error = "cannot open \"" + folder + "\": " + Errno(errno);
    return false;
  }
  struct statx sx {};
  // An empty path with AT_EMPTY_PATH examines the open descriptor itself rather than looking the
  // name up again.
  if (statx(Top.Fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
    Error = "cannot examine \"" + folder + "\": " + Errno(errno);
    return false;
  }
  // What was opened must be that mount's own root: a folder swapped in on the way lands elsewhere.
  // (btrfs reports a device of its own for each subvolume, so the mount id tells best.)
  bool isMount = (sx.stx_mask & STATX_MNT_ID)
                     ? sx.stx_mnt_id == static_cast<uint64_t>(entry->MountId)
                     : entry->FsType == "btrfs" ||
                           makedev(sx.stx_dev_major, sx.stx_dev_minor) == makedev(entry->Major, entry->Minor);
  // Where the kernel reports the mount-root attribute, a descriptor without it is refused even if
  // the ids matched.
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && !(sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) isMount = false;
  if (!isMount) {
    Error = "\"" + folder + "\" was replaced while it was opened; it is not the mounted filesystem's top folder";
    return false;
  }
  // E.g. a root-owned 0755 top folder fails when the process is not root, and a user-owned 0775
  // one fails on its 020 group bit.
  if (RequireSafe && (sx.stx_uid != geteuid() || (sx.stx_mode & 022) != 0)) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(sx.stx_mode & 07777));
    Error = "the top folder \"" + folder + "\" can be changed by other users (owner uid " + std::to_string(sx.stx_uid) +
            ", mode " + mode + "); a snapshot folder is made only in a top folder that no other user can write";
    return false;
  }
  return true;
}

// Opens the snapshot root in Top (making it first with mode 0700 when Create is set, an existing
// one accepted) and checks that it is a private folder on Top's own device.
bool OpenSnapshotRoot(int Top, bool Create, TFileDescriptor& Root, std::string& Error) {
  struct stat top {};
  if (fstat(Top, &top) != 0) {
    Error = std::string("cannot examine the top folder: ") + Errno(errno);
    return false;
  }
  if (Create && mkdirat(Top, SnapshotFolderName, 0700) != 0 && errno != EEXIST) {
    Error = std::string("cannot create \"") + SnapshotFolderName + "\": " + Errno(errno);
    return false;
  }
  Root.Reset(openat(Top, SnapshotFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (Root.Fd() < 0) {
    Error = std::string("cannot open \"") + SnapshotFolderName + "\": " + Errno(errno);
    return false;
  }
  return CheckOwnFolder(Root.Fd(), top.st_dev, SnapshotFolderName, Error);
}

// rmdir succeeds only on an empty folder, so nothing else is removed; the result is ignored on
// purpose, as a busy root simply stays.
void RemoveSnapshotRootIfEmpty(int Top) { unlinkat(Top, SnapshotFolderName, AT_REMOVEDIR); }

// Builds the private folder for SnapshotId under MountPoint and leaves the Top, Root and Folder
// descriptors open in Folder, together with the new folder's device and inode.
bool CreatePrivateFolder(const std::string& MountPoint, const TGUID& SnapshotId, TPrivateFolder& Folder,
                         std::string& Error) {
  Folder.Path = PrivateFolderPath(MountPoint, SnapshotId);
  if (!OpenTopFolder(MountPoint, true, Folder.Top, Error)) return false;
  std::string name = GUIDToString(SnapshotId);
  // Another process may remove the (empty) root between our check and our mkdir: try again then.
  int err = 0;
  // Up to three attempts; each reopens the root, so a root that was removed and made anew between
  // tries is picked up.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!OpenSnapshotRoot(Folder.Top.Fd(), true, Folder.Root, Error)) return false;
    if (mkdirat(Folder.Root.Fd(), name.c_str(), 0700) == 0) {
      err = 0;
      break;
    }
    err = errno;
    // A removed root leaves us a descriptor of a deleted folder: mkdirat answers ENOENT then.
    if (err != ENOENT) break;
  }
  if (err != 0) {
    Error = "cannot create \"" + Folder.Path + "\": " + Errno(err);
    // Drops the root only if it is now empty; a root holding other snapshots' folders stays.
    RemoveSnapshotRootIfEmpty(Folder.Top.Fd());
    return false;
  }
  Folder.Folder.Reset(openat(Folder.Root.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat root {};
  fstat(Folder.Root.Fd(), &root);
  // The new folder must be this user's private folder on the root's device, so a mount placed at
  // its name is refused.
  if (Folder.Folder.Fd() < 0 || !CheckOwnFolder(Folder.Folder.Fd(), root.st_dev, Folder.Path, Error)) {
    if (Folder.Folder.Fd() < 0) Error = "cannot open \"" + Folder.Path + "\": " + Errno(errno);
    return false;
  }
  struct stat st {};
  fstat(Folder.Folder.Fd(), &st);
  // Device and inode name this exact folder; RemoveSnapshotData refuses a folder whose device or
  // inode differs from the nonzero ones a record carries.
  Folder.Device = st.st_dev;
  Folder.Inode = st.st_ino;
  return true;
}

// Writes the record to record.new, syncs it, then renames it over record, so readers see either a
// complete earlier record or the complete new one.
bool WriteDurableRecord(const TPrivateFolder& Folder, const TSnapshotRecord& Record, std::string& Error) {
  std::string text = SnapshotRecordToText(Record);
  const std::string temp = std::string(DurableRecordName) + ".new";
  TFileDescriptor fd(
      openat(Folder.Folder.Fd(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Fd() < 0) {
    Error = "cannot write the record in \"" + Folder.Path + "\": " + Errno(errno);
    return false;
  }
  // A short write counts as a failure; errno is saved before Close can change it.
  bool ok = write(fd.Fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd.Fd()) == 0;
  int err = errno;
  fd.Close();
  if (!ok || renameat(Folder.Folder.Fd(), temp.c_str(), Folder.Folder.Fd(), DurableRecordName) != 0) {
    // When write or fsync failed, err already holds their errno; only a failed rename takes the
    // current one.
    if (ok) err = errno;
    // The temporary file is removed, so no half-written record.new is left in the folder.
    unlinkat(Folder.Folder.Fd(), temp.c_str(), 0);
    Error = "cannot write the record in \"" + Folder.Path + "\": " + Errno(err);
    return false;
  }
  // The folder's entries too: after a power loss the record must be there with the folder.
  fsync(Folder.Folder.Fd());
  // The root is synced too, as it holds the folder's own entry.
  fsync(Folder.Root.Fd());
  return true;
}

namespace {

// A record cut short would read as a snapshot without owner, which lives for ever: its last line, the
// owner's boot, must be there.
bool IsCompleteRecordText(const std::string& Text) {
  // E.g. "A=1\nOwnerBootId=x\n" passes, while the same text without its final newline, or with
  // another line after OwnerBootId, fails; OwnerBootId as the very first line never matches.
  const size_t last = Text.rfind("\nOwnerBootId=");
  return last != std::string::npos && !Text.empty() && Text.back() == '\n' && Text.find('\n', last + 1) == Text.size() - 1;
}

// Compares the folder's change time with btime, the boot time in seconds from /proc/stat; when
// btime cannot be read the answer is false, which treats the folder as made in this boot.
bool MadeBeforeThisBoot(const struct stat& St) {
  std::ifstream in("/proc/stat");
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value > 0 && static_cast<long long>(St.st_ctime) < value;
    std::string rest;
    // Lines whose first word is not btime are skipped whole.
    std::getline(in, rest);
  }
  return false;
}

}  // namespace

// Searched, when given, limits the walk to the mount points (with their trailing slash) it
// accepts.
std::vector<TSnapshotRecord> FindDurableRecords(const std::function<bool(const std::string&)>& Searched) {
  std::vector<TSnapshotRecord> found;
  std::vector<TMountEntry> table = ReadMountTable();
  std::map<int, const TMountEntry*> byId;
  // Indexes the table by mount id so each mount's chain of parents can be walked below.
  for (const TMountEntry& e : table) byId[e.MountId] = &e;
  // Bind mounts can show one snapshot root more than once; its device and inode pair lets each be
  // read only once.
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const TMountEntry& e : table) {
    // Neither the mount nor anything it lies on may be a network or FUSE filesystem: reaching a path
    // below a dead share hangs.
    bool skip = IsSkippedFilesystem(e.FsType);
    std::set<int> visited;
    // visited ends the parent walk at the first mount id met twice, so a cycle in the table cannot
    // loop for ever.
    for (auto it = byId.find(e.ParentId); !skip && it != byId.end() && visited.insert(it->first).second;
         it = byId.find(it->second->ParentId))
      if (IsNetworkFilesystemType(it->second->FsType) || it->second->FsType.compare(0, 4, "fuse") == 0 ||
          it->second->FsType == "autofs")
        skip = true;
    if (skip) continue;
    std::string mountPoint = WithSlash(e.MountPoint);
    if (Searched && !Searched(mountPoint)) continue;
    TFileDescriptor top, root;
    std::string error;
    // Top folders of any owner are searched, since RequireSafe is off, but OpenSnapshotRoot still
    // requires the root to be this user's private folder.
    if (!OpenTopFolder(mountPoint, false, top, error)) continue;
    if (!OpenSnapshotRoot(top.Fd(), false, root, error)) continue;
    struct stat rootStat {};
    if (fstat(root.Fd(), &rootStat) != 0 || !seen.insert({rootStat.st_dev, rootStat.st_ino}).second) continue;
    int copy = fcntl(root.Fd(), F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!dir) {
      if (copy >= 0) close(copy);
      continue;
    }
    std::vector<std::string> names;
    while (dirent* d = readdir(dir)) names.push_back(d->d_name);
    closedir(dir);
    std::string volume = VolumeNameForMountPoint(mountPoint);
    for (const std::string& name : names) {
      TGUID id;
      // Only names that round-trip exactly through the GUID parser count, so any other entry in
      // the root is ignored.
      if (!TryStringToGUID(name, id) || GUIDToString(id) != name) continue;
      TFileDescriptor folder(openat(root.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      // Folders on another device or owned by another user are passed over.
      if (folder.Fd() < 0 || fstat(folder.Fd(), &st) != 0 || st.st_dev != rootStat.st_dev || st.st_uid != geteuid())
        continue;
      TSnapshotRecord r;
      std::string text;
      if (ReadAllAt(folder.Fd(), DurableRecordName, text)) {
        // A record naming another id makes the whole folder be passed over.
        if (!SnapshotRecordFromText(text, r) || r.SnapshotId != id) continue;
      } else if (ReadAllAt(folder.Fd(), (std::string(DurableRecordName) + ".new").c_str(), text) &&
                 IsCompleteRecordText(text) && SnapshotRecordFromText(text, r) && r.SnapshotId == id) {
        // Its maker died between writing the record and putting it in place: the record still names it.
      } else {
        // Nothing tells the owner. A folder of an earlier boot has none any more; one of this boot may be
        // a living maker's that is about to write its record.
        if (!MadeBeforeThisBoot(st) && time(nullptr) - st.st_ctime < RecordlessFolderAgeSeconds) continue;
        r = TSnapshotRecord();
        r.SnapshotId = id;
        r.OwnerPid = -1;
      }
      // Location fields come from where the folder was found, overriding what the record text
      // held.
      r.MountPoint = mountPoint;
      // The record's own volume name is kept only when the mount point resolves to none.
      r.VolumeName = volume.empty() ? r.VolumeName : volume;
      r.PrivateFolder = mountPoint + SnapshotFolderName + "/" + name;
      r.FolderDevice = static_cast<uint64_t>(st.st_dev);
      r.FolderInode = static_cast<uint64_t>(st.st_ino);
      // Btrfs and reflink snapshots present their data in the folder's "root" subfolder.
      if (r.Provider == TSnapshotProviderKind::Btrfs) r.DeviceObject = r.PrivateFolder + "/root";
      else if (r.Provider == TSnapshotProviderKind::Reflink) r.DeviceObject = r.PrivateFolder + "/root";
      found.push_back(std::move(r));
    }
  }
  return found;
}

// Removes one snapshot's private folder only after checking it is the one the record names: the
// expected path, a private folder of this user, the recorded device and inode, and a record of the
// same id if one is there. With MustExist false, a missing root or folder counts as already
// removed.
bool RemoveSnapshotData(const TSnapshotRecord& Record, bool MustExist, std::string& Error) {
  // A record without a private folder has nothing on disk to remove.
  if (Record.PrivateFolder.empty()) return true;
  std::string name = GUIDToString(Record.SnapshotId);
  TPrivateFolder f;
  f.Path = PrivateFolderPath(Record.MountPoint, Record.SnapshotId);
  // The folder is the one under the recorded mount point named by the record's own id, nothing else.
  if (Record.PrivateFolder != f.Path) {
    Error = "the record names \"" + Record.PrivateFolder + "\", which is no snapshot folder of its own; it is left alone";
    return false;
  }
  if (!OpenTopFolder(Record.MountPoint, false, f.Top, Error)) return false;
  if (!OpenSnapshotRoot(f.Top.Fd(), false, f.Root, Error)) {
    // A snapshot root that is missing means its folder is gone too; that is success unless
    // MustExist is set.
    if (f.Root.Fd() < 0 && errno == ENOENT && !MustExist) return true;
    if (f.Root.Fd() < 0 && errno == ENOENT) Error = "the snapshot folder \"" + f.Path + "\" is missing";
    return false;
  }
  f.Folder.Reset(openat(f.Root.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (f.Folder.Fd() < 0) {
    int err = errno;
    if (err == ENOENT && !MustExist) {
      RemoveSnapshotRootIfEmpty(f.Top.Fd());
      return true;
    }
    Error = err == ENOENT ? "the snapshot folder \"" + f.Path + "\" is missing"
                          : "\"" + f.Path + "\" is no snapshot folder (" + Errno(err) + "); it is left alone";
    return false;
  }
  struct stat root {}, st {};
  fstat(f.Root.Fd(), &root);
  if (!CheckOwnFolder(f.Folder.Fd(), root.st_dev, f.Path, Error)) return false;
  fstat(f.Folder.Fd(), &st);
  // A zero device or inode in the record skips that comparison.
  if ((Record.FolderDevice != 0 && Record.FolderDevice != static_cast<uint64_t>(st.st_dev)) ||
      (Record.FolderInode != 0 && Record.FolderInode != static_cast<uint64_t>(st.st_ino))) {
    Error = "the snapshot folder \"" + f.Path + "\" was replaced by another folder; it is left alone";
    return false;
  }
  std::string text;
  TSnapshotRecord durable;
  // A folder without a readable record is still removed; one whose record names another snapshot
  // is not.
  if (ReadAllAt(f.Folder.Fd(), DurableRecordName, text) &&
      (!SnapshotRecordFromText(text, durable) || durable.SnapshotId != Record.SnapshotId)) {
    Error = "the snapshot folder \"" + f.Path + "\" holds the record of another snapshot; it is left alone";
    return false;
  }
  f.Device = st.st_dev;
  f.Inode = st.st_ino;
  // An overlay still in use holds the guest's latest writes: its folder stays until it is merged back.
  if (!Record.LibvirtOverlays.empty() && !CommitLibvirtOverlays(Record, Error)) return false;
  // Emptying still runs after a failed unmount, and the first error is the one reported.
  bool ok = UnmountBelow(f, Error);
  std::string error;
  // The durable record goes last: whatever stays after a failure is found again by it.
  if (!EmptyFolderAt(f.Folder.Fd(), f.Device, f.Path, DurableRecordName, error)) {
    if (ok) Error = error;
    return false;
  }
  if (!ok) return false;
  if (unlinkat(f.Folder.Fd(), DurableRecordName, 0) != 0 && errno != ENOENT) {
    Error = "cannot remove the record in \"" + f.Path + "\": " + Errno(errno);
    return false;
  }
  // A leftover record.new is removed as well, so the folder is empty for its own removal.
  unlinkat(f.Folder.Fd(), (std::string(DurableRecordName) + ".new").c_str(), 0);
  if (unlinkat(f.Root.Fd(), name.c_str(), AT_REMOVEDIR) != 0) {
    Error = "cannot remove \"" + f.Path + "\": " + Errno(errno);
    return false;
  }
  // Syncs the root, so the folder's removal is kept after a power loss.
  fsync(f.Root.Fd());
  RemoveSnapshotRootIfEmpty(f.Top.Fd());
  return true;
}

// Makes every folder of Relative except the last component below Base, one descriptor at a time,
// returns the descriptor of the deepest and puts the last component in Leaf. Parsing starts at
// index 1, so Relative begins with a slash; e.g. "/a/b/c" makes a and a/b and sets Leaf to "c".
TFileDescriptor MakeMirrorParentsAt(int Base, const std::string& Where, const std::string& Relative, std::string& Leaf,
                                    std::string& Error) {
  // Works on a duplicate of Base, so the returned descriptor can be closed without closing the
  // caller's.
  TFileDescriptor current(fcntl(Base, F_DUPFD_CLOEXEC, 0));
  size_t pos = 1;
  std::string path = Where;
  while (true) {
    size_t slash = Relative.find('/', pos);
    if (slash == std::string::npos) {
      Leaf = Relative.substr(pos);
      return current;
    }
    std::string part = Relative.substr(pos, slash - pos);
    pos = slash + 1;
    // Empty, "." and ".." parts are dropped; e.g. "/a//../b" makes only a, with Leaf "b".
    if (part.empty() || part == "." || part == "..") continue;
    path += "/" + part;
    if (mkdirat(current.Fd(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      Error = "cannot create \"" + path + "\": " + std::strerror(errno);
      // An invalid descriptor, with Error set, tells the caller the walk failed.
      return TFileDescriptor();
    }
    // An existing folder is accepted, but O_NOFOLLOW refuses a symlink at any step.
    current = TFileDescriptor(openat(current.Fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (current.Fd() < 0) {
      Error = "cannot open \"" + path + "\": " + std::strerror(errno);
      return current;
    }
  }
}
