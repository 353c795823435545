#pragma once
// Shared by the copy benchmarks: the figures printed beside every measurement, and the files and page
// cache states they measure with.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// The 1/5/15-minute load of the machine, so a slow figure can be told from a busy machine.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  size_t n = Values.size();
  return n == 0 ? 0 : n % 2 ? Values[n / 2] : (Values[n / 2 - 1] + Values[n / 2]) / 2;
}

// Writes everything to disk and empties the page cache (root only), so the next read comes from the disk.
inline void DropCaches() {
  sync();
  std::ofstream out("/proc/sys/vm/drop_caches");
  if (!(out << "3\n" << std::flush)) std::fprintf(stderr, "cannot drop the page cache\n");
}

// Reads the whole file so that it sits in the page cache.
inline void Warm(const std::string& Path) {
  int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(1 << 20);
  while (fd >= 0 && read(fd, buffer.data(), buffer.size()) > 0) {
  }
  if (fd >= 0) close(fd);
}

// A file of SizeMB dense MiB blocks, each a little different, flushed to disk; false (and why on standard
// error) when it cannot be written.
inline bool WriteDenseFile(const std::string& Path, long SizeMB) {
  int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open");
    return false;
  }
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  bool ok = true;
  for (long i = 0; ok && i < SizeMB; ++i) {
    block[0] = static_cast<char>(i);
    ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  if (!ok) std::perror("write");
  fsync(fd);
  close(fd);
  return ok;
}
