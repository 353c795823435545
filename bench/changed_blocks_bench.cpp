// The second night of a mostly unchanged image: a 4 GiB image is copied in full onto an XFS volume with
// reflink (a loop device), then 1 % of its 1 MiB blocks are changed at random places and it is copied again
// by changed blocks into a clone of the first copy. Printed: what each night wrote to the target's block
// device (its write statistics) and the space the target gained, the second night's time beside the time of
// reading the image alone, each night's processor time (all threads), and whether both copies compare equal
// to what they must be.
//
//   build/bench/changed_blocks_bench [FOLDER [SIZE_MIB]]
//     FOLDER: where the image and the target's volume file lie (default $TMPDIR or /var/tmp);
//     SIZE_MIB: the image's size (default 4096). Needs root (loop devices, mounts, dropping the page cache).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "copy/block_digester.h"
#include "copy/block_index.h"
#include "copy/changed_blocks_copy.h"
#include "copy/copy_data.h"
#include "copy/file_checksum.h"
#include "util/file_descriptor.h"

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;
constexpr int64_t MiB = 1024 * 1024;

// Runs Argv (no shell); its standard output, or empty with Ok false when it failed.
std::string RunOut(const std::vector<std::string>& Argv, bool* Ok = nullptr) {
  int out[2];
  if (pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const std::string& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  if (started) waitpid(pid, &status, 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const bool ran = started && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (Ok) *Ok = ran;
  return ran ? text : "";
}

// Bytes the block device has written so far (its statistics count 512-byte sectors).
int64_t DeviceWritten(const std::string& Device) {
  std::ifstream in("/sys/block/" + Device.substr(Device.rfind('/') + 1) + "/stat");
  int64_t field[8] = {};
  for (int64_t& f : field) in >> f;
  return field[6] * 512;
}

int64_t Used(const std::string& Path) {
  struct statvfs vfs {};
  statvfs(Path.c_str(), &vfs);
  return static_cast<int64_t>(vfs.f_blocks - vfs.f_bfree) * static_cast<int64_t>(vfs.f_frsize);
}

std::string ChecksumOfPath(const std::string& Path) {
  TFileDescriptor fd(open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string error;
  return ChecksumOfFileUncached(fd.Fd(), "", error);
}

// Processor time of this process so far (user and system, every thread).
double ProcessorSeconds() {
  rusage use {};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }
}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  const std::string base = argc > 1 ? argv[1] : tmp && *tmp ? tmp : "/var/tmp";
  const int64_t size = (argc > 2 ? std::atoll(argv[2]) : 4096) * MiB;
  if (geteuid() != 0) {
    std::fprintf(stderr, "changed_blocks_bench: needs root\n");
    return 2;
  }
  std::string work = base + "/pallaston-changed-bench.XXXXXX";
  if (!mkdtemp(work.data())) return 2;
  const std::string image = work + "/disk.img", volumeFile = work + "/target.xfs", mount = work + "/target";
  mkdir(mount.c_str(), 0700);

  // The target: XFS with reflink on a loop device of its own, big enough for two copies and their change.
  {
    TFileDescriptor v(open(volumeFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (ftruncate(v.Fd(), size * 2 + 512 * MiB) != 0) return 2;
  }
  const std::string device = RunOut({"losetup", "--find", "--show", volumeFile});
  bool ok = !device.empty();
  if (ok) RunOut({"mkfs.xfs", "-q", "-f", "-m", "reflink=1", device}, &ok);
  if (ok) RunOut({"mount", device, mount}, &ok);
  std::printf("changed_blocks_bench: %lld MiB image, target %s on %s, load %s\n", static_cast<long long>(size / MiB),
              mount.c_str(), device.c_str(), LoadAverage().c_str());

  // The image: random bytes, so that nothing compresses or deduplicates.
  {
    TFileDescriptor out(open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::mt19937_64 random(1);
    std::vector<uint64_t> block(MiB / 8);
    for (int64_t at = 0; ok && at < size; at += MiB) {
      for (uint64_t& w : block) w = random();
      ok = pwrite(out.Fd(), block.data(), MiB, at) == MiB;
    }
    fsync(out.Fd());
  }
  TFileDescriptor folder(open(mount.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  // First night: a full copy with its index.
  std::string firstHash;
  double fullProcessor = 0;
  if (ok) {
    DropCaches();
    const int64_t written = DeviceWritten(device);
    const auto start = Clock::now();
    const double processor = ProcessorSeconds();
    TFileDescriptor source(open(image.c_str(), O_RDONLY | O_CLOEXEC));
    TFileDescriptor copy(openat(folder.Fd(), "disk.img", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    TBlockIndexWriter index(folder.Fd(), "disk.img");
    TBlockHasher hasher(&index);
    TCopyDataRequest request;
    request.SourceFd = source.Fd();
    request.DestinationFd = copy.Fd();
    request.BufferSize = MiB;
    request.Hasher = &hasher;
    ok = CopyData(request).Ok();
    firstHash = hasher.FinalHex();
    struct stat st {};
    fstat(copy.Fd(), &st);
    ok = ok && index.Finish(CopyIdentityOf(st), firstHash).empty();
    fullProcessor = ProcessorSeconds() - processor;
    sync();
    std::printf("  first night (full):        %6.2f s, %6.2f s of processor, %8.1f MiB written to the device\n",
                Seconds(start), fullProcessor, static_cast<double>(DeviceWritten(device) - written) / MiB);
  }

  // 1 % of the blocks change, at random places.
  if (ok) {
    TFileDescriptor out(open(image.c_str(), O_WRONLY | O_CLOEXEC));
    const int64_t blocks = size / MiB;
    std::vector<int64_t> order(blocks);
    for (int64_t i = 0; i < blocks; ++i) order[i] = i;
    std::mt19937 random(2);
    std::shuffle(order.begin(), order.end(), random);
    std::vector<char> bytes(4096);
    for (int64_t i = 0; i < std::max<int64_t>(1, blocks / 100); ++i) {
      for (char& c : bytes) c = static_cast<char>(random());
      ok = ok && pwrite(out.Fd(), bytes.data(), bytes.size(), order[i] * MiB + 100) == 4096;
    }
    fsync(out.Fd());
  }

  // The reading alone, as the measure of the second night.
  double readSeconds = 0;
  if (ok) {
    DropCaches();
    const auto start = Clock::now();
    TFileDescriptor in(open(image.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> buffer(MiB);
    while (read(in.Fd(), buffer.data(), buffer.size()) > 0) {
    }
    readSeconds = Seconds(start);
    std::printf("  reading the image alone:   %6.2f s\n", readSeconds);
  }

  // Second night: changed blocks into a clone of the first copy.
  if (ok) {
    DropCaches();
    const int64_t written = DeviceWritten(device);
    const int64_t used = Used(mount);
    const auto start = Clock::now();
    const double processor = ProcessorSeconds();
    TFileDescriptor source(open(image.c_str(), O_RDONLY | O_CLOEXEC));
    TFileDescriptor last(openat(folder.Fd(), "disk.img", O_RDONLY | O_CLOEXEC));
    TBlockIndexReader index;
    std::string why;
    ok = index.Open(folder.Fd(), "disk.img", last.Fd(), why) && index.Describes(last.Fd(), why);
    TFileDescriptor copy(openat(folder.Fd(), ".disk.img.new", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    TBlockIndexWriter newIndex(folder.Fd(), "disk.img.new");
    TBlockHasher hasher(&newIndex);
    TChangedBlocksRequest request;
    request.SourceFd = source.Fd();
    request.BaseFd = last.Fd();
    request.DestinationFd = copy.Fd();
    request.Base = &index;
    request.Hasher = &hasher;
    TChangedBlocksResult result = ok ? CopyChangedBlocks(request) : TChangedBlocksResult{};
    const std::string hash = hasher.FinalHex();
    struct stat st {};
    fstat(copy.Fd(), &st);
    ok = ok && result.Ok() && newIndex.Finish(CopyIdentityOf(st), hash).empty();
    const double seconds = Seconds(start);
    const double processorSeconds = ProcessorSeconds() - processor;
    sync();
    const int64_t devWritten = DeviceWritten(device) - written;
    std::printf("  second night (%s): %6.2f s (%.2fx the reading), %8.1f MiB written by the copy, "
                "%8.1f MiB to the device (%.2f %% of the image), target grew by %.1f MiB\n",
                CopyWayText(result.Way), seconds, readSeconds > 0 ? seconds / readSeconds : 0,
                static_cast<double>(result.BytesWritten) / MiB, static_cast<double>(devWritten) / MiB,
                100.0 * static_cast<double>(devWritten) / static_cast<double>(size),
                static_cast<double>(Used(mount) - used) / MiB);
    std::printf("  second night's processor time: %6.2f s (%.2fx the full copy's)\n", processorSeconds,
                fullProcessor > 0 ? processorSeconds / fullProcessor : 0);
    if (!ok) std::printf("  failed: %s%s\n", why.c_str(), result.Error.c_str());
    const bool newSame = ChecksumOfPath(mount + "/.disk.img.new") == ChecksumOfPath(image) &&
                         ChecksumOfPath(image) == hash;
    const bool oldSame = ChecksumOfPath(mount + "/disk.img") == firstHash;
    std::printf("  new copy equals the image: %s; first copy unchanged: %s\n", newSame ? "yes" : "NO",
                oldSame ? "yes" : "NO");
    ok = ok && newSame && oldSame;
  }

  folder.Close();
  RunOut({"umount", mount});
  RunOut({"losetup", "-d", device});
  unlink(volumeFile.c_str());
  unlink(image.c_str());
  rmdir(mount.c_str());
  rmdir(work.c_str());
  return ok ? 0 : 1;
}
