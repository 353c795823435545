// A sparse virtual disk image, 20 GiB with 8 MiB of data in 64 places, copied by the copy job's copy
// (TThCopyFile::CopyFiles), without and with its checksum (which hashes the data only: a hole is a block of
// zeros, whose digest is known), side by side with `cp --sparse=always` followed by a sync of the copied file and
// with the block loop the copy had before it knew holes (reads of the buffer size until a short read,
// fdatasync). Time and allocated size of each copy. The old loop writes all 20 GiB and runs once.
//
//   build/bench/sparse_copy_bench [FOLDER [TARGET [ROUNDS [OLD]]]]
//     FOLDER: where the image lies (default $TMPDIR or /var/tmp); TARGET: where the copies go (default a
//     folder beside the image; another filesystem, /dev/shm for one, measures the copy across them);
//     ROUNDS (default 5, the median counts); OLD 0 leaves the old loop out (default 1).

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include "copy/copy_worker.h"
#include "copy/th_copyfile.h"

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;
constexpr int64_t kSize = 20LL << 30;
constexpr int kRuns = 64;
constexpr int64_t kRunLength = (8LL << 20) / kRuns;

int Run(const std::vector<std::string>& Argv) {
  std::vector<char*> args;
  for (const std::string& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int64_t Allocated(const std::string& Path) {
  struct stat st {};
  stat(Path.c_str(), &st);
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// The copy's loop as it was: blocks of the buffer size until the first short read, then fdatasync.
bool OldBlockLoop(const std::string& Source, const std::string& Target, size_t Buffer) {
  int in = open(Source.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(Target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::unique_ptr<char[]> buffer(new char[Buffer]);
  bool ok = in >= 0 && out >= 0;
  for (ssize_t n = 0; ok;) {
    n = read(in, buffer.get(), Buffer);
    ok = n >= 0 && (n == 0 || write(out, buffer.get(), static_cast<size_t>(n)) == n);
    if (static_cast<size_t>(n) < Buffer) break;
  }
  ok = ok && fdatasync(out) == 0;
  close(in);
  close(out);
  return ok;
}
}  // namespace

int main(int argc, char** argv) {
  // The copy runs in a worker process started from this same program.
  if (IsCopyWorkerCall(argc, argv)) return CopyWorkerMain();
  const char* tmp = std::getenv("TMPDIR");
  std::string base = argc > 1 ? argv[1] : (tmp ? tmp : "/var/tmp");
  std::string targetBase = argc > 2 ? argv[2] : base;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  bool old = argc > 4 ? std::atoi(argv[4]) != 0 : true;
  std::string folder = base + "/pallaston-sparse-bench-XXXXXX";
  std::string targetFolder = targetBase + "/pallaston-sparse-bench-target-XXXXXX";
  if (!mkdtemp(folder.data()) || !mkdtemp(targetFolder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string source = folder + "/disk.img", target = targetFolder + "/disk.img";
  {
    int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, kSize) != 0) {
      std::perror("image");
      return 1;
    }
    std::mt19937 random(1);
    std::vector<char> data(kRunLength);
    for (int i = 0; i < kRuns; ++i) {
      for (char& c : data) c = static_cast<char>(random());
      if (pwrite(fd, data.data(), data.size(), i * (kSize / kRuns) + 4096 * i) != kRunLength) {
        std::perror("pwrite");
        return 1;
      }
    }
    fsync(fd);
    close(fd);
  }
  std::printf("20 GiB image with 8 MiB of data in 64 places (%lld bytes allocated) in %s, copies into %s\n",
              static_cast<long long>(Allocated(source)), folder.c_str(), targetFolder.c_str());
  std::printf("median of %d rounds, load %s\n", rounds, LoadAverage().c_str());
  std::vector<double> copy, hashed, cp;
  int64_t copyAllocated = 0, cpAllocated = 0;
  int events = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const bool checksums : {false, true}) {
      unlink(target.c_str());
      unlink((targetFolder + "/pallaston.sha256").c_str());
      TThCopyFile thread(true, {}, targetFolder, "127.0.0.1", 8192, 0, 0, 0, 0);
      thread.SetAllowLocalTarget(true);
      thread.SetChecksums(checksums);
      int roundEvents = 0;
      thread.SetOnUpdateProgress([&](TThCopyFile*, int64_t, const std::string&) { ++roundEvents; });
      auto start = Clock::now();
      if (!thread.CopyFiles(source, targetFolder)) std::fprintf(stderr, "copy failed\n");
      (checksums ? hashed : copy).push_back(std::chrono::duration<double>(Clock::now() - start).count());
      copyAllocated = std::max(copyAllocated, Allocated(target));
      events = std::max(events, roundEvents);
    }
    unlink(target.c_str());
    unlink((targetFolder + "/pallaston.sha256").c_str());
    auto start = Clock::now();
    if (Run({"cp", "--sparse=always", source, target}) != 0 || Run({"sync", target}) != 0)
      std::fprintf(stderr, "cp failed\n");
    cp.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    cpAllocated = Allocated(target);
  }
  const int64_t sourceAllocated = Allocated(source);
  std::printf("%-32s %9s %14s\n", "", "seconds", "allocated");
  std::printf("%-32s %9.3f %14lld  (%d progress events)\n", "copy", Median(copy),
              static_cast<long long>(copyAllocated), events);
  std::printf("%-32s %9.3f\n", "copy with its checksum", Median(hashed));
  std::printf("%-32s %9.3f %14lld\n", "cp --sparse=always + sync", Median(cp), static_cast<long long>(cpAllocated));
  if (old) {
    unlink(target.c_str());
    auto start = Clock::now();
    if (!OldBlockLoop(source, target, 8192)) std::fprintf(stderr, "old loop failed\n");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-32s %9.3f %14lld  (once)\n", "old block loop, 8192 bytes", seconds,
                static_cast<long long>(Allocated(target)));
  }
  unlink(target.c_str());
  unlink((targetFolder + "/pallaston.sha256").c_str());
  unlink(source.c_str());
  rmdir(targetFolder.c_str());
  rmdir(folder.c_str());
  bool met = Median(copy) <= 1.1 * Median(cp) && copyAllocated <= sourceAllocated + (1 << 20);
  const bool hashedMet = Median(hashed) <= 1.1 * Median(cp) + 0.3;
  std::printf("load after: %s\n", LoadAverage().c_str());
  std::printf("target (copy <= 1.1x the time of cp, allocation within 1 MiB of the source's): %s\n",
              met ? "met" : "NOT met");
  std::printf("target (copy with its checksum <= 1.1x the time of cp + 0.3 s): %s\n", hashedMet ? "met" : "NOT met");
  return 0;
}
