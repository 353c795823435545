/*
 * Keeps, per device object, the set of nested subvolume snapshots a snapshot consists of, and
 * writes that set to text and reads it back. Three functions share one map guarded by GLock:
 * RememberSnapshotMounts, ForgetSnapshotMounts and SnapshotMountsOf. EnterSnapshotMountNamespace
 * unshares the mount namespace and makes it a slave of the host's. It then checks the private
 * folder by device and inode and mounts a clone of each recorded subvolume snapshot onto its
 * placeholder below "root".
 */
#include "shadowcopy/service/snapshot_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "util/file_descriptor.h"

#ifndef OPEN_TREE_CLONE
#define OPEN_TREE_CLONE 1
#endif
#ifndef OPEN_TREE_CLOEXEC
#define OPEN_TREE_CLOEXEC O_CLOEXEC
#endif
#ifndef MOVE_MOUNT_F_EMPTY_PATH
#define MOVE_MOUNT_F_EMPTY_PATH 0x00000004
#endif
#ifndef MOVE_MOUNT_T_EMPTY_PATH
#define MOVE_MOUNT_T_EMPTY_PATH 0x00000040
#endif

namespace {
// The inode a subvolume's root carries; a nested entry with any other inode is refused.
constexpr ino_t SubvolumeRootInode = 256;
// The inode a snapshot gives the empty folder standing in for a nested subvolume; a target with it
// is accepted on any device.
constexpr ino_t EmptySubvolumePlaceholderInode = 2;

std::mutex GLock;
// A function-local static, so the map exists before its first use; every access holds GLock.
std::map<std::string, TSnapshotMounts>& Known() {
  static std::map<std::string, TSnapshotMounts> known;
  return known;
}

// One folder at a time, never through a link.
TFileDescriptor WalkBelow(int Base, const std::string& Relative) {
  // Starts from a duplicate, so Base stays open. Empty parts are skipped, and "." or ".." give an
  // invalid descriptor. A missing or linked part fails openat and ends the loop invalid.
  TFileDescriptor current(fcntl(Base, F_DUPFD_CLOEXEC, 0));
  size_t start = 0;
  while (current.Valid() && start < Relative.size()) {
    size_t slash = Relative.find('/', start);
    if (slash == std::string::npos) slash = Relative.size();
    const std::string part = Relative.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return TFileDescriptor();
    current = TFileDescriptor(openat(current.Fd(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}
}  // namespace

void RememberSnapshotMounts(const std::string& DeviceObject, const TSnapshotMounts& Mounts) {
  std::lock_guard<std::mutex> lock(GLock);
  // An empty set is erased rather than stored, so looking it up gives the same empty value as an
  // unknown name.
  if (Mounts.Empty())
    Known().erase(DeviceObject);
  else
    Known()[DeviceObject] = Mounts;
}

void ForgetSnapshotMounts(const std::string& DeviceObject) {
  std::lock_guard<std::mutex> lock(GLock);
  Known().erase(DeviceObject);
}

TSnapshotMounts SnapshotMountsOf(const std::string& DeviceObject) {
  std::lock_guard<std::mutex> lock(GLock);
  auto it = Known().find(DeviceObject);
  return it == Known().end() ? TSnapshotMounts{} : it->second;
}

std::string SnapshotMountsToText(const TSnapshotMounts& Mounts) {
  std::ostringstream out;
  // Writes one field per line: folder, device, inode and count, then name, place and device for
  // each nested mount.
  out << Mounts.PrivateFolder << '\n' << Mounts.FolderDevice << '\n' << Mounts.FolderInode << '\n'
      << Mounts.Nested.size() << '\n';
  for (const TNestedMount& m : Mounts.Nested) out << m.Name << '\n' << m.Place << '\n' << m.Device << '\n';
  return out.str();
}

bool SnapshotMountsFromText(const std::string& Text, TSnapshotMounts& Mounts) {
  std::istringstream in(Text);
  TSnapshotMounts m;
  std::string line;
  size_t count = 0;
  if (!std::getline(in, m.PrivateFolder) || !(in >> m.FolderDevice >> m.FolderInode >> count)) return false;
  // Drops the rest of the count line, so the next getline reads the first name and not an empty
  // remainder.
  std::getline(in, line);
  for (size_t i = 0; i < count; ++i) {
    TNestedMount n;
    if (!std::getline(in, n.Name) || !std::getline(in, n.Place) || !(in >> n.Device)) return false;
    std::getline(in, line);
    m.Nested.push_back(n);
  }
  // Mounts changes only after every counted entry was read.
  Mounts = std::move(m);
  return true;
}

bool EnterSnapshotMountNamespace(const TSnapshotMounts& Mounts, std::string& Error) {
  if (unshare(CLONE_NEWNS) != 0) {
    Error = std::string("cannot make a mount namespace for the snapshot: ") + std::strerror(errno);
    return false;
  }
  // As slaves, the snapshot's mounts never propagate back to the host, while the host's changes
  // still arrive here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    Error = std::string("cannot detach the snapshot's mount namespace from the host's: ") + std::strerror(errno);
    return false;
  }
  if (Mounts.Empty()) return true;
  TFileDescriptor top(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The folder is reached from "/" without links and compared by device and inode, so a folder
  // replaced since the snapshot is refused.
  TFileDescriptor folder = WalkBelow(top.Fd(), Mounts.PrivateFolder);
  struct stat st {};
  if (!folder.Valid() || fstat(folder.Fd(), &st) != 0 || st.st_dev != Mounts.FolderDevice ||
      st.st_ino != Mounts.FolderInode) {
    Error = "the snapshot's folder \"" + Mounts.PrivateFolder + "\" is not the one the snapshot was taken in";
    return false;
  }
  TFileDescriptor root(openat(folder.Fd(), "root", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.Valid() || fstat(root.Fd(), &st) != 0) {
    Error = "cannot open \"" + Mounts.PrivateFolder + "/root\": " + std::strerror(errno);
    return false;
  }
  // Devices a target may lie on: root's own, plus each subvolume snapshot once mounted, so places
  // inside earlier mounted ones pass.
  std::set<dev_t> ours{st.st_dev};
  for (const TNestedMount& nested : Mounts.Nested) {
    const std::string where = Mounts.PrivateFolder + "/root/" + nested.Place;
    struct stat source {};
    // The name must be one entry of the private folder, not a link, and must be the recorded
    // subvolume root.
    if (nested.Name.find('/') != std::string::npos ||
        fstatat(folder.Fd(), nested.Name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0 ||
        source.st_ino != SubvolumeRootInode || source.st_dev != nested.Device) {
      Error = "the snapshot \"" + Mounts.PrivateFolder + "/" + nested.Name + "\" is not the one taken";
      return false;
    }
    // A snapshot shows a nested subvolume as an empty placeholder folder of the filesystem itself.
    TFileDescriptor target = WalkBelow(root.Fd(), nested.Place);
    struct stat t {};
    if (!target.Valid() || fstat(target.Fd(), &t) != 0 || !S_ISDIR(t.st_mode) ||
        (t.st_ino != EmptySubvolumePlaceholderInode && ours.count(t.st_dev) == 0)) {
      Error = "no place for the snapshot of \"" + nested.Place + "\" at \"" + where + "\"";
      return false;
    }
    // Clones the subvolume as a detached mount and moves it onto the checked descriptor, so no
    // path is resolved again between the check and the mount.
    int tree = static_cast<int>(syscall(SYS_open_tree, folder.Fd(), nested.Name.c_str(),
                                        OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW));
    TFileDescriptor owned(tree);
    if (tree < 0 ||
        syscall(SYS_move_mount, tree, "", target.Fd(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
      Error = "cannot mount the snapshot of \"" + nested.Place + "\" at \"" + where + "\": " + std::strerror(errno);
      return false;
    }
    ours.insert(source.st_dev);
  }
  return true;
}
