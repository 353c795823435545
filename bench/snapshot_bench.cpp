// Snapshot creation and removal time for large files on btrfs and on XFS with reflink.
// Run as root: build/bench/snapshot_bench [FOLDER [ROUNDS]]   (default $TMPDIR or /var/tmp, 5 rounds)

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shadowcopy/service/linux_backup_components.h"
#include "shadowcopy/service/snapshot_service.h"
#include "shadowcopy/service/volumes.h"

extern char** environ;

namespace {

// Runs Argv through a PATH lookup with stdout and stderr sent to /dev/null, so mkfs and mount
// print nothing. Returns the child's exit code, or -1 if the spawn fails or the child does not
// exit normally.
int Run(const std::vector<std::string>& Argv) {
  std::vector<char*> args;
  for (const std::string& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file with real extents: preallocated, then a pattern written into every MiB.
bool MakeFile(const std::string& Path, long long Bytes) {
  int fd = open(Path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  // fallocate reserves real extents for the whole size up front, so the snapshot has allocated
  // blocks to share rather than a sparse file.
  if (fd < 0 || fallocate(fd, 0, 0, Bytes) != 0) return false;
  char block[4096];
  // Writes one 4 KiB block at the start of each MiB, filled with the MiB index cut to a byte by
  // memset: offset 3 MiB gets 3s, and offset 256 MiB gets 0s.
  for (long long off = 0; off < Bytes; off += 1 << 20) {
    std::memset(block, static_cast<int>(off >> 20), sizeof(block));
    if (pwrite(fd, block, sizeof(block), off) != static_cast<ssize_t>(sizeof(block))) return false;
  }
  fsync(fd);
  close(fd);
  return true;
}

// Takes a copy and sorts it; with an even count it picks the upper middle, so for 4 values it
// returns index 2. The vector must not be empty, which is why the caller checks create first.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Ms(std::chrono::steady_clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "snapshot_bench needs root (it loop-mounts filesystems)\n");
    return 2;
  }
  std::string base = argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/var/tmp");
  // A given round count is raised to at least 1, so "0" or a non-number still runs one round.
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::string work = base + "/pallaston-snapshot-bench-XXXXXX";
  if (!mkdtemp(work.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  struct TFs {
    const char* Name;
    std::vector<std::string> Mkfs;
  } filesystems[] = {{"btrfs", {"mkfs.btrfs", "-q", "-f"}}, {"xfs-reflink", {"mkfs.xfs", "-q", "-f", "-m", "reflink=1"}}};
  // 1 GiB and 10 GiB files, both of which fit the 12 GiB volume made below.
  const long long sizes[] = {1LL << 30, 10LL << 30};

  std::printf("%-12s %8s %14s %14s\n", "filesystem", "file", "create ms", "remove ms");
  int status = 0;
  for (const TFs& fs : filesystems) {
    std::string image = work + "/" + fs.Name + ".img";
    std::string mountPoint = work + "/" + fs.Name;
    mkdir(mountPoint.c_str(), 0755);
    // A sparse 12 GiB image: only what is written takes space on the disk below.
    int fd = open(image.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0 || ftruncate(fd, 12LL << 30) != 0) return 1;
    close(fd);
    std::vector<std::string> mkfs = fs.Mkfs;
    mkfs.push_back(image);
    // If mkfs or the loop mount fails, that filesystem is skipped and the exit status becomes 1.
    if (Run(mkfs) != 0 || Run({"mount", "-o", "loop", image, mountPoint}) != 0) {
      std::fprintf(stderr, "cannot make the %s volume\n", fs.Name);
      status = 1;
      continue;
    }
    TSnapshotServiceOptions options;
    options.StateDir = work + "/state";
    options.WritersDir = work + "/no-writers";
    options.OnLogMessage = [](const std::string& Line) { std::fprintf(stderr, "%s\n", Line.c_str()); };
    auto engine = std::make_shared<TLinuxSnapshotService>(options);
    engine->Start();
    for (long long size : sizes) {
      std::string file = mountPoint + "/disk.img";
      if (!MakeFile(file, size)) {
        std::fprintf(stderr, "cannot write %lld bytes on %s\n", size, fs.Name);
        status = 1;
        break;
      }
      std::string volume;
      VolumeNameForPath(file, volume);
      std::vector<double> create, remove;
      // Each round opens a fresh backup-components session on the shared engine, with its scope
      // limited to the one file.
      for (int r = 0; r < rounds; ++r) {
        auto c = std::make_unique<TLinuxBackupComponents>(engine);
        c->InitializeForBackup(std::nullopt);
        VSS_ID set, id;
        std::shared_ptr<IVssAsync> async;
        c->SetSnapshotScope({file});
        c->StartSnapshotSet(set);
        // The create time covers only AddToSnapshotSet and DoSnapshotSet; the status check comes
        // after t1.
        auto t0 = std::chrono::steady_clock::now();
        c->AddToSnapshotSet(volume, GUID_NULL, id);
        c->DoSnapshotSet(async);
        auto t1 = std::chrono::steady_clock::now();
        HRESULT hr = S_OK;
        async->QueryStatus(hr);
        // On failure the remaining rounds are skipped, but any earlier samples are still printed
        // below.
        if (Failed(hr)) {
          std::fprintf(stderr, "snapshot failed on %s\n", fs.Name);
          status = 1;
          break;
        }
        c.reset();  // releasing the session ends the snapshot
        // The remove time runs from t1, so it includes QueryStatus as well as the release of the
        // session.
        auto t2 = std::chrono::steady_clock::now();
        create.push_back(Ms(t1 - t0));
        remove.push_back(Ms(t2 - t1));
      }
      if (!create.empty())
        std::printf("%-12s %6lld G %14.1f %14.1f\n", fs.Name, size >> 30, Median(create), Median(remove));
      std::fflush(stdout);
      // Deleting the 1 GiB file frees its space before the 10 GiB file is made on the same volume.
      unlink(file.c_str());
    }
    umount2(mountPoint.c_str(), 0);
    unlink(image.c_str());
  }
  std::error_code ec;
  // The error_code overload reports failures into ec instead of throwing, so the program still
  // exits with status.
  std::filesystem::remove_all(work, ec);
  return status;
}
