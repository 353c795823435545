// Copy throughput of the copy job's block copy (TThCopyFile::CopyFiles) against dd with the same block
// size on the same file, for every buffer size the settings dialog offers, with a warm page cache.
// Also: progress events per entry, the process's memory growth, and how much page cache each copy
// leaves behind with and without dropping the pages it has passed through.
//
//   build/bench/copy_bench [FOLDER [SIZE_MB [ROUNDS]]]     (default: $TMPDIR or /var/tmp, 1024 MB, 3)

#include <fcntl.h>
#include <spawn.h>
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

long ResidentKB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct TCopyFigures {
  double Seconds = 0;
  int Events = 0;
  long PeakGrowthKB = 0;
  long CacheGrowthKB = 0;
};

TCopyFigures CopyWithEngine(const std::string& Source, const std::string& Folder, int32_t Buffer, bool Drop) {
  TThCopyFile thread(true, {}, Folder, "127.0.0.1", Buffer, 0, 0, 0, 0);
  thread.SetDropCache(Drop);
  TCopyFigures figures;
  long base = ResidentKB();
  thread.SetOnUpdateProgress([&](TThCopyFile*, int64_t, const std::string&) {
    ++figures.Events;
    figures.PeakGrowthKB = std::max(figures.PeakGrowthKB, ResidentKB() - base);
  });
  long cacheBefore = MemInfoKB("Cached:");
  auto start = Clock::now();
  if (!thread.CopyFiles(Source, Folder)) std::fprintf(stderr, "copy failed\n");
  figures.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.CacheGrowthKB = MemInfoKB("Cached:") - cacheBefore;
  return figures;
}

double CopyWithDd(const std::string& Source, const std::string& Target, int32_t Buffer, bool Sync) {
  std::vector<std::string> argv = {"dd", "if=" + Source, "of=" + Target, "bs=" + std::to_string(Buffer)};
  if (Sync) argv.push_back("conv=fdatasync");
  auto start = Clock::now();
  if (Run(argv) != 0) std::fprintf(stderr, "dd failed\n");
  return std::chrono::duration<double>(Clock::now() - start).count();
}
}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = argc > 1 ? argv[1] : (tmp ? tmp : "/var/tmp");
  long sizeMB = argc > 2 ? std::atol(argv[2]) : 1024;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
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
  std::printf("%8s %10s %10s %10s %10s %7s %7s %7s %9s %11s %11s\n", "buffer", "dd MB/s", "dd+sync", "copy MB/s",
              "copy+drop", "ratio", "r.drop", "events", "RSS+ KB", "cache+ KB", "cache+drop");
  const int32_t sizes[] = {4096, 8192, 16384, 32768, 65536, 131072};
  bool allMet = true;
  for (int32_t buffer : sizes) {
    double dd = 1e9, ddSync = 1e9, copy = 1e9, copyDrop = 1e9;
    TCopyFigures keep, drop;
    for (int round = 0; round < rounds; ++round) {
      unlink(target.c_str());
      Warm(source);
      dd = std::min(dd, CopyWithDd(source, target, buffer, false));
      unlink(target.c_str());
      Warm(source);
      ddSync = std::min(ddSync, CopyWithDd(source, target, buffer, true));
      unlink(target.c_str());
      Warm(source);
      TCopyFigures k = CopyWithEngine(source, targetFolder, buffer, false);
      if (k.Seconds < copy) {
        copy = k.Seconds;
        keep = k;
      }
      unlink(target.c_str());
      Warm(source);
      TCopyFigures d = CopyWithEngine(source, targetFolder, buffer, true);
      if (d.Seconds < copyDrop) {
        copyDrop = d.Seconds;
        drop = d;
      }
    }
    double mb = static_cast<double>(sizeMB);
    // The copy always writes its file through to the disk before it takes the final name, so the fair
    // comparison is dd with conv=fdatasync.
    double ratio = ddSync / copy, ratioDrop = ddSync / copyDrop;
    allMet = allMet && ratio >= 0.95 && keep.Events <= 101 && drop.Events <= 101;
    std::printf("%8d %10.0f %10.0f %10.0f %10.0f %7.2f %7.2f %7d %9ld %11ld %11ld\n", buffer, mb / dd, mb / ddSync,
                mb / copy, mb / copyDrop, ratio, ratioDrop, keep.Events, std::max(keep.PeakGrowthKB, drop.PeakGrowthKB),
                keep.CacheGrowthKB, drop.CacheGrowthKB);
  }
  unlink(target.c_str());
  unlink(source.c_str());
  rmdir(sourceFolder.c_str());
  rmdir(targetFolder.c_str());
  rmdir(folder.c_str());
  std::printf("target (copy >= 0.95 of dd+sync at every size, <= 101 events): %s\n", allMet ? "met" : "NOT met");
  return 0;
}
