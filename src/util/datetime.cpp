/*
 * Converts between Unix time and day-counted local date-times, and formats them. UnixToDateTime
 * and Now shift by the local UTC offset, so a value holds local wall-clock time counted as if it
 * were UTC. Decode and EncodeDateTime then use the UTC routines gmtime_r and timegm, so taking a
 * value apart or building one needs no further time-zone lookup.
 */
#include "util/datetime.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace {
constexpr double kSecondsPerDay = 86400.0;
// Days between 30 December 1899 and 1 January 1970.
constexpr double kUnixEpochDays = 25569.0;

struct TParts {
  int Year, Month, Day, Hour, Minute, Second;
};

// Date-times are local: the value is the local calendar time counted as if it were UTC.
TParts Decode(TDateTime Value) {
  // Half a millisecond is added before flooring so a value a hair below a whole second still lands
  // on it: 86399.9996 s into a day becomes 86400, which is 00:00:00 of the next day.
  double seconds = std::floor((Value - kUnixEpochDays) * kSecondsPerDay + 0.0005);
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void AppendPadded(std::string& Out, int Value, int Width) {
  std::string digits = std::to_string(Value);
  if (static_cast<int>(digits.size()) < Width) Out.append(Width - digits.size(), '0');
  Out += digits;
}
}  // namespace

TDateTime UnixToDateTime(double UnixSeconds) {
  time_t whole = static_cast<time_t>(std::floor(UnixSeconds));
  struct tm local {};
  localtime_r(&whole, &local);
  // tm_gmtoff is the local offset at that instant; at UTC+2, Unix 0 gives 7200 s, that is
  // 25569.0833 days.
  double localSeconds = static_cast<double>(whole + local.tm_gmtoff) + (UnixSeconds - std::floor(UnixSeconds));
  return localSeconds / kSecondsPerDay + kUnixEpochDays;
}

TDateTime Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return UnixToDateTime(std::chrono::duration<double>(now).count());
}

int64_t MilliSecondsBetween(TDateTime A, TDateTime B) {
  // Rounds the absolute difference to the nearest whole millisecond.
  return static_cast<int64_t>(std::fabs(A - B) * kSecondsPerDay * 1000.0 + 0.5);
}

int64_t SecondsBetween(TDateTime A, TDateTime B) { return MilliSecondsBetween(A, B) / 1000; }

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int MilliSecond) {
  struct tm tm {};
  tm.tm_year = Year - 1900;
  tm.tm_mon = Month - 1;
  tm.tm_mday = Day;
  tm.tm_hour = Hour;
  tm.tm_min = Minute;
  tm.tm_sec = Second;
  time_t t = timegm(&tm);
  return (static_cast<double>(t) + MilliSecond / 1000.0) / kSecondsPerDay + kUnixEpochDays;
}

std::string FormatDateTime(const std::string& Picture, TDateTime Value) {
  TParts p = Decode(Value);
  std::string out;
  size_t i = 0;
  auto starts = [&](const char* token) { return Picture.compare(i, std::char_traits<char>::length(token), token) == 0; };
  while (i < Picture.size()) {
    // yyyy is tried before the two-letter tokens; a lone letter matches no token and is copied as
    // it is.
    if (starts("yyyy")) { AppendPadded(out, p.Year, 4); i += 4; }
    else if (starts("mm")) { AppendPadded(out, p.Month, 2); i += 2; }
    else if (starts("dd")) { AppendPadded(out, p.Day, 2); i += 2; }
    else if (starts("hh")) { AppendPadded(out, p.Hour, 2); i += 2; }
    else if (starts("nn")) { AppendPadded(out, p.Minute, 2); i += 2; }
    else if (starts("ss")) { AppendPadded(out, p.Second, 2); i += 2; }
    else { out += Picture[i]; ++i; }
  }
  return out;
}
