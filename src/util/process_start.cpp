#include "util/process_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

uint64_t ProcessStartTime(pid_t Pid) {
  if (Pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(Pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields after its last ")" are plain.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // After ")" come state (field 3) ... starttime (field 22): skip 19 fields.
  for (int i = 3; i < 22; ++i)
    if (!(fields >> field)) return 0;
  uint64_t start = 0;
  fields >> start;
  return start;
}

bool ProcessRuns(pid_t Pid, uint64_t Start) {
  if (Pid <= 0) return false;
  const uint64_t now = ProcessStartTime(Pid);
  if (now == 0 || now != Start) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(Pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // "PID (NAME) STATE ...": the name may hold blanks and parentheses.
  const char* close = std::strrchr(text, ')');
  return !(close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X'));
}

std::string CurrentBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}
