/*
 * Compares the device and inode named in JOURNAL_STREAM with fstat of a descriptor, and gives the
 * host name.
 */
#include "util/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

bool IsJournalStream(int Fd, const std::string& Value) {
  const size_t colon = Value.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= Value.size()) return false;
  char* end = nullptr;
  const std::string device = Value.substr(0, colon), inode = Value.substr(colon + 1);
  const unsigned long long dev = std::strtoull(device.c_str(), &end, 10);
  // strtoull must consume the whole part, so "12:34x" or "1 2:3" is refused.
  if (*end != '\0') return false;
  const unsigned long long ino = std::strtoull(inode.c_str(), &end, 10);
  if (*end != '\0') return false;
  struct stat st {};
  if (fstat(Fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

bool IsJournalStream(int Fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  return value && IsJournalStream(Fd, value);
}

std::string LocalHostName() {
  char name[256] = {};
  // One byte is held back so the name ends with a NUL even when gethostname truncates it.
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}
