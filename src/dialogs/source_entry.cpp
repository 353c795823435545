#include "dialogs/source_entry.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as three octal digits.
std::string Unescape(const std::string& Text) {
  std::string Out;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '\\' && i + 3 < Text.size()) {
      const std::string Digits = Text.substr(i + 1, 3);
      if (Digits.size() == 3 && Digits.find_first_not_of("01234567") == std::string::npos) {
        Out += static_cast<char>(std::stoi(Digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    Out += Text[i];
  }
  return Out;
}

std::string RealPathOfNearestExisting(const std::string& Path) {
  std::string Current = Path;
  while (!Current.empty()) {
    char Buffer[PATH_MAX];
    if (realpath(Current.c_str(), Buffer)) return Buffer;
    if (Current == "/") break;
    const size_t Slash = Current.find_last_of('/');
    if (Slash == std::string::npos) return {};
    Current = Slash == 0 ? "/" : Current.substr(0, Slash);
  }
  return {};
}

bool Below(const std::string& Path, const std::string& MountPoint) {
  if (MountPoint == "/") return true;
  return Path.compare(0, MountPoint.size(), MountPoint) == 0 &&
         (Path.size() == MountPoint.size() || Path[MountPoint.size()] == '/');
}

}  // namespace

TMountOfPath MountOfPath(const std::string& Path) {
  if (Path.empty() || Path[0] != '/') return {};
  const std::string Real = RealPathOfNearestExisting(Path);
  if (Real.empty()) return {};
  std::ifstream Info("/proc/self/mountinfo");
  TMountOfPath Best;
  size_t BestLength = 0;
  std::string Line;
  while (std::getline(Info, Line)) {
    std::istringstream Fields(Line);
    std::vector<std::string> Parts;
    std::string Field;
    while (Fields >> Field) Parts.push_back(Field);
    if (Parts.size() < 7) continue;
    size_t Separator = 6;
    while (Separator < Parts.size() && Parts[Separator] != "-") ++Separator;
    if (Separator + 1 >= Parts.size()) continue;
    const std::string MountPoint = Unescape(Parts[4]);
    // Later lines mount over earlier ones at the same place, so ">=" keeps the one that is visible.
    if (Below(Real, MountPoint) && MountPoint.size() >= BestLength) {
      BestLength = MountPoint.size();
      Best.MountPoint = MountPoint;
      Best.FsType = Parts[Separator + 1];
    }
  }
  if (!Best.MountPoint.empty() && Best.MountPoint.back() != '/') Best.MountPoint += '/';
  return Best;
}

bool IsNetworkFsType(const std::string& FsType) {
  static const char* const Network[] = {"nfs",   "nfs4",      "cifs",      "smb3",           "smbfs", "ncpfs",
                                        "afs",   "ceph",      "glusterfs", "fuse.glusterfs", "9p",    "lustre",
                                        "gpfs",  "fuse.sshfs", "sshfs",    "davfs",          "fuse.davfs2",
                                        "fuse.rclone", "fuse.s3fs", "fuse.cephfs"};
  for (const char* Name : Network)
    if (FsType == Name) return true;
  return false;
}

TSourceEntryCheck CheckSourceEntry(const std::string& Entry, const std::string& FirstEntry, bool ListEmpty) {
  const TMountOfPath Mount = MountOfPath(Entry);
  if (Mount.MountPoint.empty() || IsNetworkFsType(Mount.FsType)) return TSourceEntryCheck::NotLocal;
  if (ListEmpty) return TSourceEntryCheck::Accepted;
  const TMountOfPath FirstMount = MountOfPath(FirstEntry);
  if (FirstMount.MountPoint.empty() || FirstMount.MountPoint != Mount.MountPoint) return TSourceEntryCheck::OtherVolume;
  return TSourceEntryCheck::Accepted;
}
