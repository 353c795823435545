#pragma once
// Small helpers for the settings tests: whole files in and out, and a tmpfs with no room left.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/loop_volume.h"

inline void WriteFile(const std::string& Path, const std::string& Content) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out << Content;
}

inline std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool FileExists(const std::string& Path) {
  struct stat st;
  return stat(Path.c_str(), &st) == 0;
}

// Number of directory entries in Folder (without "." and "..").
inline int CountEntries(const std::string& Folder) {
  int n = 0;
  if (DIR* d = opendir(Folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    closedir(d);
  }
  return n;
}

// Fills a filesystem up to its last byte with a filler file.
inline void FillUp(const std::string& Folder) {
  const int fd = open((Folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> block(65536, 'x');
  for (size_t size = block.size(); size > 0;) {
    if (write(fd, block.data(), size) <= 0) size /= 2;
  }
  fsync(fd);
  close(fd);
}
