#include "util/process_start.h"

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

std::string CurrentBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}
