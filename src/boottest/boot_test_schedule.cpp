/*
 * Decides whether a job's boot test is due from a per-job mark file holding the Unix time of its
 * last test, and writes that mark by replacing it whole.
 */
#include "boottest/boot_test_schedule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "config/u_copyfiles.h"
#include "config/u_programm.h"
#include "util/guid.h"

namespace {

// "last-<job GUID>", or the description's letters and digits for a job without one.
std::string MarkPath(const TProgramm& Program, const TCopyFile& Job) {
  std::string key;
  if (!IsNullGUID(Job.GUID())) key = GUIDToString(Job.GUID());
  else key = Job.Description();
  std::string name;
  // GUID braces and any other character except letters, digits and "-" become "_", so the name
  // stays a single path component.
  for (const unsigned char c : key) name += std::isalnum(c) || c == '-' ? static_cast<char>(c) : '_';
  return Program.BootTestDir() + "/last-" + name;
}

}  // namespace

int JobBootTestDays(const TProgramm& Program, const TCopyFile& Job) {
  return Job.BootTestDays() >= 0 ? Job.BootTestDays() : Program.BootTestDays();
}

bool BootTestDue(const TProgramm& Program, const TCopyFile& Job, time_t Now) {
  const int days = JobBootTestDays(Program, Job);
  // Zero or less, from the job or from [Program], switches the test off.
  if (days <= 0) return false;
  const int fd = open(MarkPath(Program, Job).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // No mark yet means the job was never tested, so the test is due.
  if (fd < 0) return true;
  char text[32] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  // An empty read gives 0. For example, with days = 7 the check below needs 601200 s (6 days 23
  // hours) since this time.
  const time_t last = n > 0 ? static_cast<time_t>(std::strtoll(text, nullptr, 10)) : 0;
  // A night's run starts at about the same time each day: an hour's grace keeps "7 days" from becoming 8.
  return Now - last >= static_cast<time_t>(days) * 86400 - 3600;
}

void NoteBootTestDone(const TProgramm& Program, const TCopyFile& Job, time_t Now) {
  mkdir(Program.BootTestDir().c_str(), 0700);
  const std::string path = MarkPath(Program, Job), temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string text = std::to_string(static_cast<long long>(Now)) + "\n";
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  // Written to ".new" and renamed over the mark, so a reader sees the old or the new time and
  // never part of one; on failure the old mark stays.
  if (ok) rename(temporary.c_str(), path.c_str());
  else unlink(temporary.c_str());
}
