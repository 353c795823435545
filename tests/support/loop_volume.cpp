/*
 * Provides the temporary folders and loop-mounted or memory filesystems used by tests, plus
 * RunQuiet for running tools without a shell. Each TLoopVolume owns a TTempFolder holding its
 * image and mount point. A successful mount is added to a mutex-guarded set of mount points, and
 * IsOwnTestVolume answers from that set. The destructor removes the mount from the set before
 * unmounting it, and the folder member then deletes the image and mount point.
 */
#include "support/loop_volume.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "support/test_run.h"

extern char** environ;

// The child inherits stdin and the environment, and its stdout and stderr go to /dev/null.
// posix_spawnp looks the program up in PATH. waitpid is retried when a signal interrupts it.
int RunQuiet(const std::vector<std::string>& Argv) {
  if (Argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal is reported as -1, the same as a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Uses TMPDIR if set, otherwise /tmp. mkdtemp needs a writable buffer. On failure Path() stays
// empty, which TLoopVolume checks.
TTempFolder::TTempFolder() {
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string pattern = base + "/" + TestRunPrefix() + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data())) FPath = buffer.data();
}

TTempFolder::~TTempFolder() {
  if (FPath.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing in a destructor.
  std::filesystem::remove_all(FPath, ec);
}

namespace {
// The set is locked on every access, so it can be queried from any thread.
std::mutex gOwnVolumesMutex;
std::set<std::string> gOwnVolumes;

void SetOwnVolume(const std::string& MountPoint, bool Own) {
  std::lock_guard<std::mutex> guard(gOwnVolumesMutex);
  if (Own) gOwnVolumes.insert(MountPoint);
  else gOwnVolumes.erase(MountPoint);
}

// Retries every 100 ms for up to 50 tries, about 5 s, while the mount is busy. EINVAL and ENOENT
// mean nothing is mounted there, which counts as done. Any other error, or a mount still busy at
// the end, falls back to a lazy detach.
bool Unmount(const std::string& MountPoint) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (umount2(MountPoint.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT) return true;
    if (errno != EBUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return umount2(MountPoint.c_str(), MNT_DETACH) == 0;
}
}  // namespace

bool IsOwnTestVolume(const std::string& MountPoint) {
  std::string path = MountPoint;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::lock_guard<std::mutex> guard(gOwnVolumesMutex);
  return gOwnVolumes.count(path) != 0;
}

bool CanMountLoopVolumes() { return geteuid() == 0 && access("/dev/loop-control", F_OK) == 0; }

TLoopVolume::TLoopVolume(TLoopFs Fs, int SizeMB) : FFs(Fs) {
  if (FFolder.Path().empty()) {
    FError = "no temporary folder";
    return;
  }
  FMountPoint = FFolder.Path() + "/mnt";
  mkdir(FMountPoint.c_str(), 0755);
  if (Fs == TLoopFs::Tmpfs) {
    // A size of 0 becomes 64, giving the mount option "size=64m".
    std::string options = "size=" + std::to_string(SizeMB ? SizeMB : 64) + "m";
    if (mount("tmpfs", FMountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) FError = std::strerror(errno);
    else FOk = true;
    // The mount point is registered only when the mount succeeded.
    SetOwnVolume(FMountPoint, FOk);
    return;
  }
  if (Fs == TLoopFs::Ramfs) {
    if (mount("ramfs", FMountPoint.c_str(), "ramfs", 0, "") != 0) FError = std::strerror(errno);
    else FOk = true;
    SetOwnVolume(FMountPoint, FOk);
    return;
  }
  // 0 means the default size for the filesystem type: 256 MB for btrfs, 300 MB for XFS, and 64 MB
  // otherwise.
  if (SizeMB == 0) SizeMB = Fs == TLoopFs::Btrfs ? 256 : Fs == TLoopFs::Xfs ? 300 : 64;
  FImage = FFolder.Path() + "/image";
  int fd = open(FImage.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  // ftruncate makes a sparse file of the full size, so the image takes almost no disk space until
  // written.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(SizeMB) * 1024 * 1024) != 0) {
    FError = "cannot create the image";
    if (fd >= 0) close(fd);
    return;
  }
  close(fd);
  std::vector<std::string> mkfs;
  // -f and -F let mkfs write without asking, even over data already in the file.
  if (Fs == TLoopFs::Btrfs) mkfs = {"mkfs.btrfs", "-q", "-f", FImage};
  else if (Fs == TLoopFs::Xfs) mkfs = {"mkfs.xfs", "-q", "-f", "-m", "reflink=1", FImage};
  else if (Fs == TLoopFs::Vfat) mkfs = {"mkfs.vfat", FImage};
  else mkfs = {"mkfs.ext4", "-q", "-F", FImage};
  if (RunQuiet(mkfs) != 0) {
    FError = "mkfs failed for " + FImage;
    return;
  }
  // mount(8) attaches a loop device that detaches itself at unmount.
  if (RunQuiet({"mount", "-o", "loop", FImage, FMountPoint}) != 0) {
    FError = "mount failed for " + FImage;
    return;
  }
  FOk = true;
  SetOwnVolume(FMountPoint, true);
}

TLoopVolume::~TLoopVolume() {
  if (!FOk) return;
  // The volume is removed from the set before unmounting, so a search running meanwhile no longer
  // takes it as its own.
  SetOwnVolume(FMountPoint, false);
  Unmount(FMountPoint);
}
