// The price of the checksum: the copy job's copy (TThCopyFile::CopyFiles) of a dense file with its SHA-256
// computed from the bytes read (as every run does) against the same copy without it (bytes moved inside
// the kernel), side by side in one run; and the SHA-256 alone over the file in memory, to show what a hash
// after the copy would add. Target: the copy with its checksum within 1.15x the time of the copy without.
//
// Other programs share the machine, so every figure is the median of the rounds, and the load average is
// printed before and after.
//
//   build/bench/checksum_bench [FOLDER [SIZE_MB [ROUNDS [cold]]]]   (default: $TMPDIR or /var/tmp, 1024 MB, 5)
//
// With "cold" (root only) the page cache is dropped before each copy, so the source comes from the disk as
// a night's snapshot does; without it the source is in memory, the hardest case for the hash.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "copy/sha256_stream.h"
#include "copy/copy_worker.h"
#include "copy/th_copyfile.h"

namespace {
using Clock = std::chrono::steady_clock;

// Processor time of the whole process (every thread), user and system.
double CpuSeconds() {
  rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Wall-clock seconds; the processor time it took in Cpu.
double Copy(const std::string& Source, const std::string& Folder, bool Checksums, double& Cpu) {
  TThCopyFile thread(true, {}, Folder, "127.0.0.1", 65536, 0, 0, 0, 0);
  thread.SetAllowLocalTarget(true);
  thread.SetChecksums(Checksums);
  const double cpu = CpuSeconds();
  auto start = Clock::now();
  if (!thread.CopyFiles(Source, Folder)) std::fprintf(stderr, "copy failed\n");
  Cpu = CpuSeconds() - cpu;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // The copy runs in a worker process started from this same program.
  if (IsCopyWorkerCall(argc, argv)) return CopyWorkerMain();
  const char* tmp = std::getenv("TMPDIR");
  std::string base = argc > 1 ? argv[1] : (tmp ? tmp : "/var/tmp");
  long sizeMB = argc > 2 ? std::atol(argv[2]) : 1024;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const bool cold = argc > 4 && std::string(argv[4]) == "cold";
  std::string folder = base + "/pallaston-checksum-bench-XXXXXX";
  if (!mkdtemp(folder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string sourceFolder = folder + "/src", targetFolder = folder + "/dst";
  mkdir(sourceFolder.c_str(), 0755);
  mkdir(targetFolder.c_str(), 0755);
  std::string source = sourceFolder + "/image.img";
  if (!WriteDenseFile(source, sizeMB)) return 1;
  std::vector<char> block(1 << 20, 'h');  // what the hash alone is measured on
  std::printf("file %ld MB in %s, median of %d rounds, page cache %s before each copy, load %s\n", sizeMB,
              folder.c_str(), rounds, cold ? "dropped" : "warm", LoadAverage().c_str());
  std::vector<double> plain, hashed, hashOnly, plainCpu, hashedCpu;
  for (int round = 0; round < rounds; ++round) {
    // The order alternates, so that neither side always meets the other's writeback.
    for (bool checksums : {round % 2 == 0, round % 2 != 0}) {
      unlink((targetFolder + "/image.img").c_str());
      unlink((targetFolder + "/pallaston.sha256").c_str());
      if (cold)
        DropCaches();
      else
        Warm(source);
      double cpu = 0;
      (checksums ? hashed : plain).push_back(Copy(source, targetFolder, checksums, cpu));
      (checksums ? hashedCpu : plainCpu).push_back(cpu);
    }
    TSha256Stream stream;
    auto start = Clock::now();
    for (long i = 0; i < sizeMB; ++i) stream.Update(block.data(), block.size());
    stream.FinalHex();
    hashOnly.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double mb = static_cast<double>(sizeMB);
  const double mPlain = Median(plain), mHashed = Median(hashed), mHash = Median(hashOnly);
  std::printf("%-34s %8.0f MB/s  %6.2f s\n", "copy without checksum (in kernel)", mb / mPlain, mPlain);
  std::printf("%-34s %8.0f MB/s  %6.2f s\n", "copy with checksum (beside it)", mb / mHashed, mHashed);
  std::printf("%-34s %8.0f MB/s  %6.2f s\n", "SHA-256 alone, in memory", mb / mHash, mHash);
  std::printf("with / without: %.2fx; a hash after the copy would be about %.2fx\n", mHashed / mPlain,
              (mPlain + mHash) / mPlain);
  // On a machine whose processors are shared the wall clock also counts the waits for a processor; the
  // processor time shows the work itself.
  std::printf("processor time: without %.2f s, with %.2f s\n", Median(plainCpu), Median(hashedCpu));
  unlink((targetFolder + "/image.img").c_str());
  unlink((targetFolder + "/pallaston.sha256").c_str());
  unlink(source.c_str());
  rmdir(sourceFolder.c_str());
  rmdir(targetFolder.c_str());
  rmdir(folder.c_str());
  std::printf("load after: %s\n", LoadAverage().c_str());
  std::printf("target (with checksum <= 1.15x without): %s\n", mHashed / mPlain <= 1.15 ? "met" : "NOT met");
  return 0;
}
