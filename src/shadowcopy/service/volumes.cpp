#include "shadowcopy/service/volumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#ifndef FS_IOC_GETFSUUID
// Older kernel headers lack the generic UUID query; the kernel answers ENOTTY where it is missing.
struct fsuuid2 {
  __u8 len;
  __u8 uuid[16];
};
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif

namespace {

std::string WithSlash(const std::string& MountPoint) {
  if (MountPoint.empty() || MountPoint.back() == '/') return MountPoint;
  return MountPoint + "/";
}

std::string WithoutSlash(const std::string& Path) {
  std::string p = Path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsUnder(const std::string& Path, const std::string& MountPoint) {
  if (MountPoint == "/") return !Path.empty() && Path[0] == '/';
  return Path == MountPoint || (Path.size() > MountPoint.size() && Path.compare(0, MountPoint.size(), MountPoint) == 0 &&
                                Path[MountPoint.size()] == '/');
}

std::string GuidText(const unsigned char b[16]) {
  // The platform's text form stores the first three groups little-endian; a filesystem UUID is shown
  // big-endian by every Linux tool, so take the bytes in their written order to keep them recognisable.
  char text[40];
  std::snprintf(text, sizeof(text), "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

bool ParseUuidText(const std::string& Text, unsigned char b[16]) {
  int n = 0;
  for (size_t i = 0; i < Text.size() && n < 32; ++i) {
    char c = Text[i];
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (n % 2 == 0) b[n / 2] = static_cast<unsigned char>(v << 4);
    else b[n / 2] |= static_cast<unsigned char>(v);
    ++n;
  }
  return n == 32;
}

bool NonZero(const unsigned char b[16]) {
  for (int i = 0; i < 16; ++i)
    if (b[i]) return true;
  return false;
}

bool SuperblockUuid(const TMountEntry& Entry, unsigned char Uuid[16]) {
  if (Entry.Source.compare(0, 5, "/dev/") != 0) return false;
  struct stat st {};
  if (stat(Entry.Source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || major(st.st_rdev) != Entry.Major ||
      minor(st.st_rdev) != Entry.Minor)
    return false;
  std::string text = FilesystemUuidFromSuperblock(Entry.Source, Entry.FsType);
  return !text.empty() && ParseUuidText(text, Uuid);
}

// The UUID of a mounted filesystem: the kernel's generic query, the btrfs filesystem id, then the udev
// links of block devices. Network and automount filesystems are never opened (a dead server would hang us).
bool FilesystemUuid(const TMountEntry& Entry, unsigned char Uuid[16]) {
  // A hung server or FUSE daemon would hang the open: such filesystems are named by their device number.
  if (IsNetworkFilesystemType(Entry.FsType) || Entry.FsType == "autofs" || Entry.FsType.compare(0, 4, "fuse") == 0)
    return false;
  int fd = open(Entry.MountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct fsuuid2 u {};
    bool found = false;
    if (ioctl(fd, FS_IOC_GETFSUUID, &u) == 0 && u.len == 16) {
      std::memcpy(Uuid, u.uuid, 16);
      found = NonZero(Uuid);
    }
    if (!found && Entry.FsType == "btrfs") {
      struct btrfs_ioctl_fs_info_args info {};
      if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) == 0) {
        std::memcpy(Uuid, info.fsid, 16);
        found = NonZero(Uuid);
      }
    }
    close(fd);
    if (found) return true;
  }
  if (SuperblockUuid(Entry, Uuid)) return true;
  if (DIR* dir = opendir("/dev/disk/by-uuid")) {
    bool found = false;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      struct stat st {};
      std::string link = std::string("/dev/disk/by-uuid/") + e->d_name;
      if (stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == Entry.Major &&
          minor(st.st_rdev) == Entry.Minor && ParseUuidText(e->d_name, Uuid)) {
        found = true;
        break;
      }
    }
    closedir(dir);
    if (found) return true;
  }
  return false;
}

void DeviceGuid(unsigned Major, unsigned Minor, unsigned char b[16]) {
  // A fixed tag in the middle groups marks names derived from the device number; the rest is the number.
  const unsigned char tag[8] = {0x00, 0x00, 0x00, 0x00, 0x50, 0x4C, 0x00, 0x00};
  std::memcpy(b, tag, 8);
  b[0] = static_cast<unsigned char>(Major >> 24);
  b[1] = static_cast<unsigned char>(Major >> 16);
  b[2] = static_cast<unsigned char>(Major >> 8);
  b[3] = static_cast<unsigned char>(Major);
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<unsigned char>(static_cast<unsigned long long>(Minor) >> (8 * i));
}

std::string NormalizeVolumeName(const std::string& Name) {
  std::string n = Lower(Name);
  if (!n.empty() && n.back() != '\\') n += '\\';
  return n;
}

}  // namespace

std::string FilesystemUuidFromSuperblock(const std::string& Device, const std::string& FsType) {
  bool ext = FsType == "ext2" || FsType == "ext3" || FsType == "ext4";
  if (!ext && FsType != "xfs") return "";
  int fd = open(Device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  unsigned char uuid[16] = {};
  bool ok;
  if (ext) {
    unsigned char sb[0x78];
    ok = pread(fd, sb, sizeof(sb), 1024) == static_cast<ssize_t>(sizeof(sb)) && sb[0x38] == 0x53 && sb[0x39] == 0xEF;
    if (ok) std::memcpy(uuid, sb + 0x68, 16);
  } else {
    unsigned char sb[48];
    ok = pread(fd, sb, sizeof(sb), 0) == static_cast<ssize_t>(sizeof(sb)) && std::memcmp(sb, "XFSB", 4) == 0;
    if (ok) std::memcpy(uuid, sb + 32, 16);
  }
  close(fd);
  if (!ok || !NonZero(uuid)) return "";
  std::string text = GuidText(uuid);
  return text.substr(1, text.size() - 2);
}

std::string UnescapeMountField(const std::string& Field) {
  std::string out;
  out.reserve(Field.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < Field.size(); ++i) {
    if (Field[i] == '\\' && i + 3 < Field.size() && Field[i + 1] >= '0' &&
        Field[i + 1] <= '3' && octal(Field[i + 2]) && octal(Field[i + 3])) {
      out += static_cast<char>((Field[i + 1] - '0') * 64 + (Field[i + 2] - '0') * 8 + (Field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += Field[i];
  }
  return out;
}

std::vector<TMountEntry> ParseMountInfo(const std::string& Text) {
  std::vector<TMountEntry> entries;
  std::istringstream lines(Text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string word;
    while (fields >> word) f.push_back(word);
    // id parent major:minor root mountpoint options [optional fields...] - fstype source superoptions
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 10 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    TMountEntry e;
    unsigned maj = 0, min = 0;
    if (std::sscanf(f[2].c_str(), "%u:%u", &maj, &min) != 2) continue;
    try {
      e.MountId = std::stoi(f[0]);
      e.ParentId = std::stoi(f[1]);
    } catch (...) {
      continue;
    }
    e.Major = maj;
    e.Minor = min;
    e.Root = UnescapeMountField(f[3]);
    e.MountPoint = UnescapeMountField(f[4]);
    e.MountOptions = f[5];
    e.FsType = UnescapeMountField(*(dash + 1));
    e.Source = UnescapeMountField(*(dash + 2));
    e.SuperOptions = dash + 3 < f.end() ? *(dash + 3) : "";
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<TMountEntry> ReadMountTable() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return ParseMountInfo(text.str());
}

bool IsNetworkFilesystemType(const std::string& FsType) {
  static const std::set<std::string> network = {
      "nfs",   "nfs4",     "cifs",   "smb3",  "smbfs", "ncpfs",  "afs",       "coda",          "9p",
      "ceph",  "glusterfs", "lustre", "gfs2",  "ocfs2", "davfs",  "fuse.sshfs", "sshfs",         "fuse.glusterfs",
      "fuse.rclone", "fuse.davfs2", "fuse.s3fs", "fuse.cephfs", "fuse.ceph-fuse", "fuse.gvfsd-fuse", "orangefs", "beegfs", "pvfs2"};
  return network.count(Lower(FsType)) > 0;
}

std::vector<TLinuxVolume> ListLinuxVolumes() {
  std::vector<TMountEntry> table = ReadMountTable();
  std::vector<TLinuxVolume> volumes;
  std::map<std::pair<unsigned, unsigned>, size_t> byDevice;
  for (const TMountEntry& e : table) {
    auto key = std::make_pair(e.Major, e.Minor);
    auto it = byDevice.find(key);
    if (it == byDevice.end()) {
      TLinuxVolume v;
      v.FsType = e.FsType;
      v.Source = e.Source;
      v.Major = e.Major;
      v.Minor = e.Minor;
      v.IsNetwork = IsNetworkFilesystemType(e.FsType);
      unsigned char uuid[16];
      if (FilesystemUuid(e, uuid)) {
        v.HasUuid = true;
        v.VolumeName = "\\\\?\\Volume" + GuidText(uuid) + "\\";
      }
      byDevice[key] = volumes.size();
      volumes.push_back(std::move(v));
      it = byDevice.find(key);
    }
    TLinuxVolume& v = volumes[it->second];
    std::string mp = WithSlash(e.MountPoint);
    if (std::find(v.MountPoints.begin(), v.MountPoints.end(), mp) == v.MountPoints.end()) v.MountPoints.push_back(mp);
  }
  // Two filesystems answering the same UUID (a copied image mounted twice) must not share one name:
  // all but the first of them are named by their device number.
  std::set<std::string> seen;
  for (TLinuxVolume& v : volumes) {
    if (v.HasUuid && !seen.insert(Lower(v.VolumeName)).second) v.HasUuid = false;
    if (!v.HasUuid) {
      unsigned char b[16];
      DeviceGuid(v.Major, v.Minor, b);
      v.VolumeName = "\\\\?\\Volume" + GuidText(b) + "\\";
    }
    for (const std::string& mp : v.MountPoints)
      if (v.DisplayName.empty() || mp.size() < v.DisplayName.size()) v.DisplayName = mp;
  }
  return volumes;
}

bool FindLinuxVolumeByName(const std::string& VolumeName, TLinuxVolume& Volume) {
  if (VolumeName.empty()) return false;
  std::string wanted = NormalizeVolumeName(VolumeName);
  for (TLinuxVolume& v : ListLinuxVolumes()) {
    if (NormalizeVolumeName(v.VolumeName) == wanted) {
      Volume = std::move(v);
      return true;
    }
  }
  return false;
}

std::string NearestExistingPath(const std::string& Path) {
  if (Path.empty() || Path[0] != '/') return "";
  std::string p = Path;
  while (true) {
    char resolved[PATH_MAX];
    if (realpath(p.c_str(), resolved)) return resolved;
    if (p == "/") return "";
    std::string parent = WithoutSlash(p);
    size_t slash = parent.rfind('/');
    p = slash == 0 ? "/" : parent.substr(0, slash);
  }
}

bool MountEntryOfPath(const std::string& Path, TMountEntry& Entry) {
  std::string resolved = NearestExistingPath(Path);
  if (resolved.empty()) return false;
  std::vector<TMountEntry> table = ReadMountTable();
  const TMountEntry* best = nullptr;
  for (const TMountEntry& e : table) {
    // Of two mounts on one mount point the later one lies on top and is the one that is seen.
    if (IsUnder(resolved, e.MountPoint) && (!best || e.MountPoint.size() >= best->MountPoint.size())) best = &e;
  }
  if (!best) return false;
  Entry = *best;
  return true;
}

std::string MountPointOfPath(const std::string& Path) {
  TMountEntry e;
  return MountEntryOfPath(Path, e) ? WithSlash(e.MountPoint) : "";
}

std::string VolumeNameForMountPoint(const std::string& MountPoint) {
  if (MountPoint.empty() || MountPoint[0] != '/') return "";
  std::string wanted = WithSlash(MountPoint);
  // Of two mounts on one mount point the later one lies on top and is the one that is seen.
  const TMountEntry* top = nullptr;
  std::vector<TMountEntry> table = ReadMountTable();
  for (const TMountEntry& e : table)
    if (WithSlash(e.MountPoint) == wanted) top = &e;
  if (!top) return "";
  for (const TLinuxVolume& v : ListLinuxVolumes())
    if (v.Major == top->Major && v.Minor == top->Minor) return v.VolumeName;
  return "";
}

bool VolumeNameForPath(const std::string& Path, std::string& Volume) {
  TMountEntry e;
  if (!MountEntryOfPath(Path, e)) return false;
  for (const TLinuxVolume& v : ListLinuxVolumes()) {
    if (v.Major == e.Major && v.Minor == e.Minor) {
      Volume = v.VolumeName;
      return true;
    }
  }
  return false;
}

bool DisplayNameForVolume(const std::string& VolumeName, std::string& Display) {
  TLinuxVolume v;
  if (!FindLinuxVolumeByName(VolumeName, v) || v.DisplayName.empty()) return false;
  Display = v.DisplayName;
  return true;
}

std::string FilesystemTypeOfPath(const std::string& Path) {
  TMountEntry e;
  return MountEntryOfPath(Path, e) ? e.FsType : "";
}

bool IsOnNetworkFilesystem(const std::string& Path) {
  if (Path.empty() || Path[0] != '/') return true;
  return IsNetworkFilesystemType(FilesystemTypeOfPath(Path));
}

std::string PathRelativeToMountPoint(const std::string& Path) {
  if (Path.empty() || Path[0] != '/') return "";
  // Resolve the existing part so that a path through a symbolic link is cut at the mount it really reaches.
  std::string resolved = NearestExistingPath(Path);
  if (resolved.empty()) return "";
  std::string rest;
  {
    std::string p = WithoutSlash(Path);
    std::string probe = p;
    char buffer[PATH_MAX];
    while (!realpath(probe.c_str(), buffer)) {
      size_t slash = probe.rfind('/');
      rest = probe.substr(slash) + rest;
      probe = slash == 0 ? "/" : probe.substr(0, slash);
    }
  }
  // Appended, and no literal assigned: GCC 12 takes either copy into the string for an overlapping one
  // (-Wrestrict).
  std::string full = resolved == "/" ? std::string() : resolved;
  full += rest;
  if (full.empty()) full.push_back('/');
  TMountEntry e;
  if (!MountEntryOfPath(Path, e)) return "";
  if (e.MountPoint == "/") return full;
  // A folder swapped for a link between the two looks leads elsewhere: then the path is on no mount we know.
  if (full.compare(0, e.MountPoint.size(), e.MountPoint) != 0 ||
      (full.size() > e.MountPoint.size() && full[e.MountPoint.size()] != '/'))
    return "";
  std::string relative = full.substr(e.MountPoint.size());
  return relative.empty() ? "/" : relative;
}

std::string SnapshotRelativePath(const std::string& Path, const std::string& MountPoint) {
  if (Path.empty() || Path[0] != '/' || MountPoint.empty()) return "";
  const std::string mount = WithSlash(MountPoint);
  size_t slash = Path.rfind('/');
  std::string folder = slash == 0 ? "/" : Path.substr(0, slash);
  if (MountPointOfPath(folder) != mount) return "";
  // From the mount point's own closing slash on (not "/" + the rest: GCC 12 warns about that sum, -Wrestrict).
  if (Path.compare(0, mount.size(), mount) == 0 && Path.size() > mount.size()) return Path.substr(mount.size() - 1);
  std::string relative = PathRelativeToMountPoint(folder);
  if (relative.empty()) return "";
  return (relative == "/" ? "" : relative) + Path.substr(slash);
}
