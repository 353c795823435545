#pragma once
// The older copies of a file kept beside it in the target folder: NAME.YYYY-MM-DD_HHMMSS, the stamp being
// the local time at which that copy was completed. Everything works on an open folder descriptor and reads
// only names and inode data, never file contents.

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

// The time the destination's history counts with: the system clock, unless a test has set it.
time_t HistoryNow();
// Sets the clock HistoryNow answers (0: the system clock again). For tests that simulate days and months.
void SetHistoryClock(time_t Now);
// The time a test has set (0: none), to hand on to the copy process.
time_t HistoryClockSet();

// "YYYY-MM-DD_HHMMSS" of Time in local time.
std::string GenerationStamp(time_t Time);
// The time of a stamp of exactly that form (a valid local date and time); -1 for anything else.
time_t ParseGenerationStamp(const std::string& Stamp);
// NAME.STAMP
std::string GenerationName(const std::string& Name, time_t Time);
// The stamp when Entry is NAME followed by "." and a stamp of exactly the form above; empty otherwise.
std::string GenerationStampOf(const std::string& Name, const std::string& Entry);

struct TGenerationFile {
  std::string FileName;  // NAME.STAMP
  std::string Stamp;
  time_t Time = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  time_t Modified = 0;  // modification time, seconds
};

// The regular files of Folder that are named like a generation of Name, oldest first. Whether this
// program made them is for the checksum manifest to say.
std::vector<TGenerationFile> ListGenerationFiles(int Folder, const std::string& Name);
