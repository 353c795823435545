#pragma once
// Free helpers: size and duration texts for the report, free and total space of the volume that holds a
// path, and what the program knows about itself (version, bitness).

#include <cstdint>
#include <string>

// Compared by numeric value by the callers.
enum TBitness { bnUnknown = 0, bn32Bit = 1, bn64Bit = 2 };

// "Version " and the four numbers of the version compiled into the program, joined by ".".
std::string GetVersionString();
// bn32Bit for a 32-bit process on a 64-bit kernel, otherwise bn64Bit; bnUnknown when it cannot be told.
TBitness GetProgramBitness();
// Always bn64Bit: the start-up check only warns about a 32-bit program on a 64-bit system.
TBitness GetWindowsBitness();

// Bytes, KB, MB or GB (each step only above 1024), at most one decimal, in the user's decimal
// separator; 0 gives " Bytes", negative values stay unscaled.
std::string FormatByteSize(int64_t Bytes);
// The same with an explicit decimal separator.
std::string FormatByteSize(int64_t Bytes, const std::string& DecimalSeparator);
// [h:][m:]s, carrying only above 60: 60 gives "60", 61 gives "1:1", 3600 gives "60:0".
std::string FormatDuration(int64_t Seconds);
// Hours, minutes and seconds of a second count as the duration texts show them: minutes are carried only
// above 60 seconds and hours only above 60 minutes (60 stays 60 s, 3600 is 60 min 0 s).
struct THoursMinutesSeconds {
  int64_t Hours = 0, Minutes = 0, Seconds = 0;
};
THoursMinutesSeconds SplitSeconds(int64_t Seconds);
// The decimal separator of the user's locale (LC_ALL, LC_NUMERIC, LANG in this order); "." when none.
std::string UserDecimalSeparator();

// Free bytes available to the caller / total bytes of the volume that holds Path. A pattern or a path that
// does not exist measures its nearest existing parent directory. -1 on failure or for an empty path.
int64_t GetDiskFree(const std::string& Path);
int64_t GetDiskSize(const std::string& Path);
