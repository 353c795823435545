/*
 * Reads /proc/<pid>/stat both to list the processes whose parent is a given pid and to report a
 * process's state letter. Both functions parse only after the last ')', because the command name
 * in parentheses may itself contain spaces or ')'.
 */
#include "support/child_processes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

std::vector<pid_t> ChildProcessesOf(pid_t Pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    // The state follows ") ", and the parent pid is the next field. Lines that end too early are
    // skipped.
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream fields(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == Pid) children.push_back(static_cast<pid_t>(std::atoi(e.path().filename().c_str())));
  }
  return children;
}

char ProcessState(pid_t Pid) {
  std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const size_t close = line.rfind(')');
  // The result is 0 when nothing follows ") ".
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}
