// Copy throughput of the copy job's block copy (TThCopyFile::CopyFiles) against dd with the same block
// size on the same file, for every buffer size the settings dialog offers, with a warm page cache.
// Also: progress events per entry, the process's memory growth, and how much page cache each copy
// leaves behind with and without dropping the pages it has passed through.
//
// Wall-clock throughput suffers from whatever else the machine does, so the processor time of dd (with
// fdatasync) and of the copy is shown as well (best of the rounds each).
//
//   build/bench/copy_bench [FOLDER [SIZE_MB [ROUNDS]]]     (default: $TMPDIR or /var/tmp, 1024 MB, 5)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "copy/th_copyfile.h"

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;

double CpuSeconds(const rusage& Usage) {
  return static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
         static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

double SelfCpuSeconds() {
  rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

// Runs a program and answers its exit status; Cpu gets the processor time it used.
int Run(const std::vector<std::string>& Argv, double& Cpu) {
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
  rusage usage {};
  wait4(pid, &status, 0, &usage);
  Cpu = CpuSeconds(usage);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the whole file so that it sits in the page cache.
void Warm(const std::string& Path) {
  int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(1 << 20);
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
}

long MemInfoKB(const char* Key) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key >> value >> unit)
    if (key == Key) return value;
  return 0;
}

// The process's resident high-water mark.
long PeakResidentKB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct TCopyFigures {
  double Seconds = 0;
  double Cpu = 0;
  int Events = 0;
  long PeakGrowthKB = 0;
  long CacheGrowthKB = 0;
};

TCopyFigures CopyWithEngine(const std::string& Source, const std::string& Folder, int32_t Buffer, bool Drop) {
  TThCopyFile thread(true, {}, Folder, "127.0.0.1", Buffer, 0, 0, 0, 0);
  thread.SetAllowLocalTarget(true);
  thread.SetDropCache(Drop);
  TCopyFigures figures;
  long base = PeakResidentKB();
  thread.SetOnUpdateProgress([&](TThCopyFile*, int64_t, const std::string&) { ++figures.Events; });
  long cacheBefore = MemInfoKB("Cached:");
  double cpu = SelfCpuSeconds();
  auto start = Clock::now();
  if (!thread.CopyFiles(Source, Folder)) std::fprintf(stderr, "copy failed\n");
  figures.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.Cpu = SelfCpuSeconds() - cpu;
  figures.PeakGrowthKB = PeakResidentKB() - base;
  figures.CacheGrowthKB = MemInfoKB("Cached:") - cacheBefore;
  return figures;
}

double CopyWithDd(const std::string& Source, const std::string& Target, int32_t Buffer, bool Sync, double& Cpu) {
  std::vector<std::string> argv = {"dd", "if=" + Source, "of=" + Target, "bs=" + std::to_string(Buffer)};
  if (Sync) argv.push_back("conv=fdatasync");
  auto start = Clock::now();
  if (Run(argv, Cpu) != 0) std::fprintf(stderr, "dd failed\n");
  return std::chrono::duration<double>(Clock::now() - start).count();
}
}  // namespace

int main(int argc, char** argv) {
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
  {
    int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (long i = 0; i < sizeMB; ++i) {
      block[0] = static_cast<char>(i);
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        std::perror("write");
        return 1;
      }
    }
    fsync(fd);
    close(fd);
  }
  std::printf("file %ld MB in %s, best of %d rounds, page cache warm before each copy\n", sizeMB, folder.c_str(), rounds);
  std::printf("%8s %9s %9s %9s %9s %6s %6s %7s %7s %6s %6s %7s %8s %11s %11s\n", "buffer", "dd MB/s", "dd+sync",
              "copy", "copy+drop", "ratio", "r.drop", "dd cpu", "copycpu", "r.cpu", "r.cpuD", "events", "RSS+ KB",
              "cache+ KB", "cache+drop");
  const int32_t sizes[] = {4096, 8192, 16384, 32768, 65536, 131072};
  bool allMet = true;
  for (int32_t buffer : sizes) {
    double dd = 1e9, ddSync = 1e9, copy = 1e9, copyDrop = 1e9, ddCpu = 1e9, cpuIgnored = 0;
    TCopyFigures keep, drop;
    for (int round = 0; round < rounds; ++round) {
      unlink(target.c_str());
      Warm(source);
      double runCpu = 0;
      dd = std::min(dd, CopyWithDd(source, target, buffer, false, cpuIgnored));
      unlink(target.c_str());
      Warm(source);
      ddSync = std::min(ddSync, CopyWithDd(source, target, buffer, true, runCpu));
      ddCpu = std::min(ddCpu, runCpu);
      unlink(target.c_str());
      Warm(source);
      TCopyFigures k = CopyWithEngine(source, targetFolder, buffer, false);
      copy = std::min(copy, k.Seconds);
      if (round == 0 || k.Cpu < keep.Cpu) keep = k;
      unlink(target.c_str());
      Warm(source);
      TCopyFigures d = CopyWithEngine(source, targetFolder, buffer, true);
      copyDrop = std::min(copyDrop, d.Seconds);
      if (round == 0 || d.Cpu < drop.Cpu) drop = d;
    }
    double mb = static_cast<double>(sizeMB);
    // The copy always writes its file through to the disk before it takes the final name, so the fair
    // comparison is dd with conv=fdatasync.
    double ratio = ddSync / copy, ratioDrop = ddSync / copyDrop;
    allMet = allMet && ratio >= 0.95 && keep.Events <= 101 && drop.Events <= 101;
    std::printf("%8d %9.0f %9.0f %9.0f %9.0f %6.2f %6.2f %7.3f %7.3f %6.2f %6.2f %7d %8ld %11ld %11ld\n", buffer,
                mb / dd, mb / ddSync, mb / copy, mb / copyDrop, ratio, ratioDrop, ddCpu, keep.Cpu, ddCpu / keep.Cpu,
                ddCpu / drop.Cpu, keep.Events, std::max(keep.PeakGrowthKB, drop.PeakGrowthKB), keep.CacheGrowthKB,
                drop.CacheGrowthKB);
  }
  unlink(target.c_str());
  unlink(source.c_str());
  rmdir(sourceFolder.c_str());
  rmdir(targetFolder.c_str());
  rmdir(folder.c_str());
  std::printf("target (copy >= 0.95 of dd+sync at every size, <= 101 events): %s\n", allMet ? "met" : "NOT met");
  return 0;
}
