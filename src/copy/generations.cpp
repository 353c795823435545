/*
 * Names, parses and lists the dated generations of a file. GenerationStamp formats a time in local
 * time, and ParseGenerationStamp checks the exact 17-character shape and reverses it through
 * mktime. GenerationStampOf uses that check to recognise NAME.STAMP entries, which
 * ListGenerationFiles collects from a folder descriptor and sorts by stamp. HistoryNow supplies
 * the clock the stamps count with, and SetHistoryClock can override it through one shared atomic
 * value.
 */
#include "copy/generations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {
// Zero means no clock was set. The atomic lets HistoryNow and SetHistoryClock be called from
// different threads.
std::atomic<time_t> GClock{0};
constexpr size_t kStampLength = 17;  // YYYY-MM-DD_HHMMSS
}  // namespace

time_t HistoryNow() {
  const time_t set = GClock.load();
  return set != 0 ? set : time(nullptr);
}

void SetHistoryClock(time_t Now) { GClock.store(Now); }

time_t HistoryClockSet() { return GClock.load(); }

std::string GenerationStamp(time_t Time) {
  struct tm local {};
  localtime_r(&Time, &local);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%d_%H%M%S", &local);
  return text;
}

time_t ParseGenerationStamp(const std::string& Stamp) {
  // Positions 4 and 7 must be '-', position 10 must be '_', and the other fourteen must be digits.
  // So std::stoi below only ever sees plain digit runs, never a sign or a space.
  if (Stamp.size() != kStampLength) return -1;
  for (size_t i = 0; i < kStampLength; ++i) {
    const char c = Stamp[i];
    const bool separator = i == 4 || i == 7 || i == 10;
    if (separator ? c != (i == 10 ? '_' : '-') : (c < '0' || c > '9')) return -1;
  }
  struct tm local {};
  local.tm_year = std::stoi(Stamp.substr(0, 4)) - 1900;
  local.tm_mon = std::stoi(Stamp.substr(5, 2)) - 1;
  local.tm_mday = std::stoi(Stamp.substr(8, 2));
  local.tm_hour = std::stoi(Stamp.substr(11, 2));
  local.tm_min = std::stoi(Stamp.substr(13, 2));
  local.tm_sec = std::stoi(Stamp.substr(15, 2));
  // With -1, mktime decides whether daylight saving applies, so a stamp written in summer time
  // parses back to the time it was made from.
  local.tm_isdst = -1;
  // mktime normalises the struct it is given, so it works on a copy and the fields are compared
  // with the originals afterwards.
  struct tm check = local;
  const time_t time = mktime(&check);
  // mktime moves 31 February to March: such a name is no stamp of ours.
  if (time == -1 || check.tm_mday != local.tm_mday || check.tm_mon != local.tm_mon || check.tm_year != local.tm_year)
    return -1;
  return time;
}

std::string GenerationName(const std::string& Name, time_t Time) { return Name + "." + GenerationStamp(Time); }

std::string GenerationStampOf(const std::string& Name, const std::string& Entry) {
  if (Entry.size() != Name.size() + 1 + kStampLength || Entry.compare(0, Name.size(), Name) != 0 ||
      Entry[Name.size()] != '.')
    return "";
  std::string stamp = Entry.substr(Name.size() + 1);
  return ParseGenerationStamp(stamp) == -1 ? "" : stamp;
}

std::vector<TGenerationFile> ListGenerationFiles(int Folder, const std::string& Name) {
  std::vector<TGenerationFile> files;
  // The folder is opened again as "." so that fdopendir takes over a descriptor of its own, and
  // closedir closes that one rather than the caller's Folder.
  const int own = openat(Folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return files;
  DIR* dir = fdopendir(own);
  if (!dir) {
    close(own);
    return files;
  }
  while (dirent* e = readdir(dir)) {
    std::string stamp = GenerationStampOf(Name, e->d_name);
    if (stamp.empty()) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW means a link named like a generation is skipped, not followed.
    // Directories and other non-regular entries are skipped too.
    if (fstatat(Folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({e->d_name, stamp, ParseGenerationStamp(stamp), st.st_ino, st.st_size, st.st_mtim.tv_sec});
  }
  closedir(dir);
  // Stamps have fixed width with zero-padded fields, so string order is time order, and the result
  // comes out oldest first.
  std::sort(files.begin(), files.end(),
            [](const TGenerationFile& A, const TGenerationFile& B) { return A.Stamp < B.Stamp; });
  return files;
}
