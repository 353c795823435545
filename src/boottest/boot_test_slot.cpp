/*
 * Keeps at most one boot test running per state folder, through an exclusive flock on
 * boottest.lock, and records what a running test made in boottest.record. The record is saved
 * before anything exists and forgotten after teardown. This lets ClearLeftOver, run by the next
 * holder of the lock, destroy a domain and remove a folder that a killed run left. ClearBootTest
 * touches only names with BootTestPrefix.
 */
#include "boottest/boot_test_slot.h"

#include <fcntl.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "shadowcopy/service/libvirt_domains.h"
#include "shadowcopy/service/snapshot_record.h"
#include "util/folder_by_path.h"

const char* const BootTestPrefix = "pallaston-boottest-";

namespace {

const char* const LockName = "boottest.lock";
const char* const RecordName = "boottest.record";

// The prefix must start the name and no "/" may appear, so only a single name component with the
// prefix passes.
bool HasPrefix(const std::string& Name) { return Name.rfind(BootTestPrefix, 0) == 0 && Name.find('/') == std::string::npos; }

std::string RecordText(const TBootTestRecord& Record) {
  return "Uri=" + Record.Uri + "\nDomain=" + Record.Domain + "\nUuid=" + Record.Uuid + "\nFolder=" + Record.Folder + "\n";
}

// Reads up to about 64 KiB of key=value lines. Unknown keys and lines without "=" are skipped,
// missing keys stay empty, and any file that opens counts as success.
bool ReadRecord(const std::string& Path, TBootTestRecord& Record) {
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Uri") Record.Uri = value;
    else if (key == "Domain") Record.Domain = value;
    else if (key == "Uuid") Record.Uuid = value;
    else if (key == "Folder") Record.Folder = value;
  }
  return true;
}

}  // namespace

bool ClearBootTest(const TBootTestRecord& Record, std::string& Error) {
  bool ok = true;
  // The domain is touched only when a UUID is recorded and the name has the prefix; an empty Uuid,
  // as the teardown passes, clears the folder alone.
  if (!Record.Uuid.empty() && HasPrefix(Record.Domain)) {
    TLibvirtConnection connection;
    std::string why;
    if (!connection.Open(Record.Uri, why)) {
      Error = why;
      ok = false;
    } else {
      TLibvirtDomainHandle domain(connection, Record.Uuid);
      // Only the domain the record made: its UUID and its name must both match.
      const char* name = domain ? virDomainGetName(domain.Handle()) : nullptr;
      // A domain that the daemon ends meanwhile (it dies with the connection of a killed process) is gone
      // as wanted.
      if (name && Record.Domain == name && virDomainIsActive(domain.Handle()) == 1 &&
          virDomainDestroy(domain.Handle()) != 0 && virGetLastErrorCode() != VIR_ERR_NO_DOMAIN) {
        Error = "the test domain " + Record.Domain + " cannot be destroyed: " + LibvirtLastError();
        ok = false;
      }
    }
  }
  // The folder is removed only when its path is absolute and its last component carries the
  // prefix.
  if (!Record.Folder.empty() && Record.Folder.front() == '/' && HasPrefix(NameOfPath(Record.Folder))) {
    std::error_code error;
    // remove_all follows no link: a link inside is removed, not what it points to.
    std::filesystem::remove_all(Record.Folder, error);
    if (error) {
      // A domain failure and a folder failure are joined with "; " into one Error.
      Error += std::string(Error.empty() ? "" : "; ") + "the test folder " + Record.Folder + " cannot be removed: " +
               error.message();
      ok = false;
    }
  }
  return ok;
}

TBootTestSlot::~TBootTestSlot() {
  if (FLock >= 0) close(FLock);
}

bool TBootTestSlot::Take(const std::string& StateDir, std::string& Error) {
  // The state store is opened first, so its error comes before any attempt at the lock.
  TSnapshotStore store(StateDir);
  if (!store.Open(Error)) return false;
  FStateDir = StateDir;
  const std::string path = StateDir + "/" + LockName;
  FLock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (FLock < 0) {
    Error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // LOCK_NB fails at once instead of waiting; the lock lasts until the destructor closes FLock.
  if (flock(FLock, LOCK_EX | LOCK_NB) != 0) {
    close(FLock);
    FLock = -1;
    Error = "another boot test is running";
    return false;
  }
  return true;
}

std::vector<std::string> TBootTestSlot::ClearLeftOver() {
  std::vector<std::string> lines;
  TBootTestRecord record;
  // Only the lock holder clears, and no record means nothing was left.
  if (FLock < 0 || !ReadRecord(FStateDir + "/" + RecordName, record)) return lines;
  std::string error;
  if (ClearBootTest(record, error)) {
    lines.push_back("The boot test domain " + record.Domain + " that a killed run left was removed with its folder " +
                    record.Folder);
    Forget();
  } else {
    lines.push_back("Warning: the boot test domain " + record.Domain + " that a killed run left is not removed: " +
                    error);
  }
  return lines;
}

bool TBootTestSlot::Save(const TBootTestRecord& Record, std::string& Error) {
  const std::string path = FStateDir + "/" + RecordName, temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  const std::string text = RecordText(Record);
  // fsync comes before the rename, so after a crash the record is either the old one or the
  // complete new one.
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    Error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
  }
  return ok;
}

void TBootTestSlot::Forget() {
  // Removes only the record; the domain and the folder must already be gone.
  if (!FStateDir.empty()) unlink((FStateDir + "/" + RecordName).c_str());
}

std::vector<std::string> ClearLeftBootTest(const std::string& StateDir) {
  struct stat st {};
  // Without a record there is nothing to clear, and neither the store nor the lock is touched.
  if (lstat((StateDir + "/" + RecordName).c_str(), &st) != 0) return {};
  TBootTestSlot slot;
  std::string error;
  // A running test holds the lock, so its record is left alone.
  if (!slot.Take(StateDir, error)) return {};
  return slot.ClearLeftOver();
}
