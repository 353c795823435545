#include "util/pid_namespace.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/process_start.h"

namespace {

// The initial PID namespace has had this fixed inode since namespaces appeared (PROC_PID_INIT_INO).
constexpr uint64_t InitialPidNamespaceInode = 0xEFFFFFFCu;

bool NamespaceOf(const std::string& ProcessFolder, TPidNamespace& Namespace) {
  struct stat st {};
  if (stat((ProcessFolder + "/ns/pid").c_str(), &st) != 0) return false;
  Namespace = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

TProcessPresence SameStart(pid_t LocalPid, uint64_t StartTime, pid_t* Found) {
  const uint64_t start = ProcessStartTime(LocalPid);
  if (start == 0 || start != StartTime) return TProcessPresence::Gone;
  if (Found) *Found = LocalPid;
  return TProcessPresence::Alive;
}

}  // namespace

pid_t PidInOwnNamespace(pid_t LocalPid) {
  std::ifstream in("/proc/" + std::to_string(LocalPid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "NSpid:") != 0) continue;
    // The pids in the namespaces from that of this /proc inwards: the last is its own namespace's.
    std::istringstream fields(line.substr(6));
    long pid = 0, last = 0;
    while (fields >> pid) last = pid;
    return static_cast<pid_t>(last);
  }
  return 0;
}

TPidNamespace OwnPidNamespace() {
  TPidNamespace own;
  NamespaceOf("/proc/self", own);
  return own;
}

std::string PidNamespaceToText(const TPidNamespace& Namespace) {
  if (!Namespace.Known()) return std::string();
  return std::to_string(Namespace.Device) + ":" + std::to_string(Namespace.Inode);
}

bool PidNamespaceFromText(const std::string& Text, TPidNamespace& Namespace) {
  const size_t colon = Text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= Text.size()) return false;
  if (Text.find_first_not_of("0123456789:") != std::string::npos || Text.find(':', colon + 1) != std::string::npos)
    return false;
  char* end = nullptr;
  const unsigned long long device = std::strtoull(Text.c_str(), &end, 10);
  const unsigned long long inode = std::strtoull(Text.c_str() + colon + 1, &end, 10);
  if (inode == 0) return false;
  Namespace = {device, inode};
  return true;
}

TProcessPresence FindProcess(pid_t Pid, uint64_t StartTime, const std::string& BootId, const TPidNamespace& Namespace,
                             pid_t* LocalPid) {
  if (Pid <= 0) return TProcessPresence::Gone;
  // Process ids and start times begin anew with every boot: a process of an earlier boot is gone.
  if (!BootId.empty() && BootId != CurrentBootId()) return TProcessPresence::Gone;
  const TPidNamespace own = OwnPidNamespace();
  if (!Namespace.Known() || !own.Known() || Namespace == own) return SameStart(Pid, StartTime, LocalPid);
  // Another namespace: its pid numbers mean nothing here. A process of it that we can see tells its own pid.
  bool visible = false;
  DIR* proc = opendir("/proc");
  if (proc) {
    while (dirent* e = readdir(proc)) {
      char* end = nullptr;
      const long local = std::strtol(e->d_name, &end, 10);
      if (local <= 0 || *end != '\0') continue;
      const std::string folder = std::string("/proc/") + e->d_name;
      TPidNamespace ns;
      if (!NamespaceOf(folder, ns) || !(ns == Namespace)) continue;
      visible = true;
      if (PidInOwnNamespace(static_cast<pid_t>(local)) != Pid) continue;
      closedir(proc);
      return SameStart(static_cast<pid_t>(local), StartTime, LocalPid);
    }
    closedir(proc);
  }
  if (visible || own.Inode == InitialPidNamespaceInode) return TProcessPresence::Gone;
  return TProcessPresence::Unseen;
}
