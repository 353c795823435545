#pragma once
// Real filesystems for tests: a small image file formatted as btrfs, XFS (with reflink) or ext4 and
// loop-mounted in a temporary folder, or a tmpfs mount. Everything is unmounted and removed in the
// destructor, also when the test fails. Needs root.

#include <string>
#include <vector>

// Runs a program with an argument vector (no shell), its output thrown away; answers the exit status
// (-1 when it could not be started or was killed).
int RunQuiet(const std::vector<std::string>& Argv);

// A temporary folder, removed with everything in it (mounts below it are not crossed).
class TTempFolder {
 public:
  TTempFolder();
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// Vfat is a filesystem without holes: a sparse file on it takes its full size. Ramfs, like tmpfs, needs
// no image, but does not tell where a file's holes are.
enum class TLoopFs { Btrfs, Xfs, Ext4, Tmpfs, Vfat, Ramfs };

class TLoopVolume {
 public:
  // SizeMB 0 picks the smallest size the filesystem accepts comfortably (btrfs 256, XFS 300, ext4 and FAT 64).
  explicit TLoopVolume(TLoopFs Fs, int SizeMB = 0);
  ~TLoopVolume();
  TLoopVolume(const TLoopVolume&) = delete;
  TLoopVolume& operator=(const TLoopVolume&) = delete;

  bool Ok() const { return FOk; }            // mounted; otherwise Error() says why
  const std::string& Error() const { return FError; }
  const std::string& MountPoint() const { return FMountPoint; }  // without trailing "/"
  std::string Path(const std::string& Relative) const { return FMountPoint + "/" + Relative; }
  TLoopFs Fs() const { return FFs; }

 private:
  TLoopFs FFs;
  TTempFolder FFolder;
  std::string FImage;
  std::string FMountPoint;
  bool FOk = false;
  std::string FError;
};

// Whether MountPoint (with or without a trailing "/") is a volume that this process made and still has
// mounted. The snapshot services of tests search only these for snapshots left behind, so a test never
// meets the snapshots of another program (another test run beside it) on the same machine.
bool IsOwnTestVolume(const std::string& MountPoint);

// Whether the test process runs as root and can loop-mount (tests skip otherwise).
bool CanMountLoopVolumes();
