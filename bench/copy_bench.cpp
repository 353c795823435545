// Throughput of the copy job's copy (TThCopyFile::CopyFiles) on a dense file with a warm page cache, for
// every buffer size the settings dialog offers, side by side in one run with `dd bs=N conv=fdatasync` and
// `cp --reflink=never` followed by a sync of the copied file. The copy is measured as it runs in a job
// (bytes moved inside the kernel, pages dropped from the cache) and with the block loop alone (the buffer
// size at work). Also: progress events per entry and the growth of the process's resident memory.
//
// Other programs share the machine, so every figure is the median of the rounds, and the load average is
// printed before and after.
//
//   build/bench/copy_bench [FOLDER [SIZE_MB [ROUNDS]]]     (default: $TMPDIR or /var/tmp, 1024 MB, 5)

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
#include <string>
#include <vector>

#include "bench_figures.h"
#include "copy/copy_worker.h"
#include "copy/th_copyfile.h"

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;

// Runs a program without a shell and answers its exit status.
int Run(const std::vector<std::string>& Argv) {
  std::vector<char*> args;
  for (const std::string& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Seconds(const std::vector<std::string>& Argv) {
  auto start = Clock::now();
  if (Run(Argv) != 0) std::fprintf(stderr, "%s failed\n", Argv[0].c_str());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's resident high-water mark.
long PeakResidentKB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct TCopyFigures {
  double Seconds = 0;
  int Events = 0;
  long PeakGrowthKB = 0;
};

TCopyFigures CopyWithEngine(const std::string& Source, const std::string& Folder, int32_t Buffer, bool InKernel) {
  TThCopyFile thread(true, {}, Folder, "127.0.0.1", Buffer, 0, 0, 0, 0);
  thread.SetAllowLocalTarget(true);
  thread.SetInKernelCopy(InKernel);
  TCopyFigures figures;
  thread.SetOnUpdateProgress([&](TThCopyFile*, int64_t, const std::string&) { ++figures.Events; });
  long base = PeakResidentKB();
  auto start = Clock::now();
  if (!thread.CopyFiles(Source, Folder)) std::fprintf(stderr, "copy failed\n");
  figures.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.PeakGrowthKB = PeakResidentKB() - base;
  return figures;
}
}  // namespace

int main(int argc, char** argv) {
  // The copy runs in a worker process started from this same program.
  if (IsCopyWorkerCall(argc, argv)) return CopyWorkerMain();
  const char* tmp = std::getenv("TMPDIR");
  std::string base = argc > 1 ? argv[1] : (tmp ? tmp : "/var/tmp");
  long sizeMB = argc > 2 ? std::atol(argv[2]) : 1024;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::string folder = base + "/pallaston-copy-bench-XXXXXX";
  if (!mkdtemp(folder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string sourceFolder = folder + "/src", targetFolder = folder + "/dst";
  mkdir(sourceFolder.c_str(), 0755);
  mkdir(targetFolder.c_str(), 0755);
  std::string source = sourceFolder + "/image.img", target = targetFolder + "/image.img";
  if (!WriteDenseFile(source, sizeMB)) return 1;
  std::printf("file %ld MB in %s, median of %d rounds, page cache warm before each copy, load %s\n", sizeMB,
              folder.c_str(), rounds, LoadAverage().c_str());
  std::printf("%8s %9s %9s %9s %9s %8s %8s %8s %7s %8s\n", "buffer", "dd+sync", "cp+sync", "copy", "blocks",
              "copy/dd", "copy/cp", "blk/dd", "events", "RSS+ KB");
  const int32_t sizes[] = {4096, 8192, 16384, 32768, 65536, 131072};
  bool allMet = true;
  for (int32_t buffer : sizes) {
    std::vector<double> dd, cp, copy, blocks;
    int events = 0;
    long growth = 0;
    for (int round = 0; round < rounds; ++round) {
      unlink(target.c_str());
      Warm(source);
      dd.push_back(Seconds({"dd", "if=" + source, "of=" + target, "bs=" + std::to_string(buffer), "conv=fdatasync"}));
      unlink(target.c_str());
      Warm(source);
      // cp does not write its file through; sync FILE does, as the copy does before it takes its name.
      auto start = Clock::now();
      if (Run({"cp", "--reflink=never", source, target}) != 0 || Run({"sync", target}) != 0)
        std::fprintf(stderr, "cp failed\n");
      cp.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      unlink(target.c_str());
      Warm(source);
      TCopyFigures k = CopyWithEngine(source, targetFolder, buffer, true);
      copy.push_back(k.Seconds);
      events = std::max(events, k.Events);
      growth = std::max(growth, k.PeakGrowthKB);
      unlink(target.c_str());
      Warm(source);
      TCopyFigures b = CopyWithEngine(source, targetFolder, buffer, false);
      blocks.push_back(b.Seconds);
      events = std::max(events, b.Events);
      growth = std::max(growth, b.PeakGrowthKB);
    }
    double mb = static_cast<double>(sizeMB);
    double mDd = Median(dd), mCp = Median(cp), mCopy = Median(copy), mBlocks = Median(blocks);
    double toDd = mDd / mCopy, toCp = mCp / mCopy;
    allMet = allMet && toDd >= 1.0 && (buffer < 65536 || toCp >= 1.0) && events <= 101;
    std::printf("%8d %9.0f %9.0f %9.0f %9.0f %8.2f %8.2f %8.2f %7d %8ld\n", buffer, mb / mDd, mb / mCp, mb / mCopy,
                mb / mBlocks, toDd, toCp, mDd / mBlocks, events, growth);
  }
  unlink(target.c_str());
  unlink(source.c_str());
  rmdir(sourceFolder.c_str());
  rmdir(targetFolder.c_str());
  rmdir(folder.c_str());
  std::printf("load after: %s\n", LoadAverage().c_str());
  std::printf("target (copy >= 1.0x dd+sync at every size and >= 1.0x cp+sync from 64 KiB, <= 101 events): %s\n",
              allMet ? "met" : "NOT met");
  return 0;
}
