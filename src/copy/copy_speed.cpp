/*
 * Builds the remaining-time and speed text for a running copy. GetSpeedStr derives a rate and a
 * remaining time from the start and current ticks and the byte counts, then formats them with
 * FormatRemaining and FormatSpeed. RemainingKnown tells when that estimate is worth showing.
 */
#include "copy/copy_speed.h"

#include <chrono>
#include <cmath>

#include "util/u_tools.h"

namespace {
// The number picture "#.#": at most one decimal, rounded; no zero decimal, no leading zero, nothing at all for 0.
std::string FormatOneDecimal(double Value, const std::string& DecimalSeparator) {
  bool negative = Value < 0;
  // Rounding to tenths comes before the split, so 2.96 gives 30 tenths and prints "3", while 0.04
  // gives 0 and prints nothing.
  long long tenths = std::llround(std::fabs(Value) * 10.0);
  long long whole = tenths / 10;
  long long decimal = tenths % 10;
  std::string text;
  if (whole > 0) text = std::to_string(whole);
  if (decimal > 0) text += DecimalSeparator + std::to_string(decimal);
  // The sign is added only to a non-empty text, so -0.04 stays empty rather than "-".
  if (negative && !text.empty()) text = "-" + text;
  return text;
}
}  // namespace

uint32_t GetTickCount32() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string FormatRemaining(int64_t MilliSeconds) {
  const auto [hours, minutes, seconds] = SplitSeconds(MilliSeconds / 1000);
  std::string text;
  if (hours > 0) text += std::to_string(hours) + " Stunden ";
  if (minutes > 0 || hours > 0) text += std::to_string(minutes) + " Minuten ";
  text += std::to_string(seconds) + " Sekunden ";
  return text;
}

std::string FormatSpeed(int64_t BytesPerMilliSecond) {
  double value = static_cast<double>(BytesPerMilliSecond) * 1000.0;
  const char* unit = "Bytes/Sec";
  // Each unit step needs strictly more than 1024, so 1024 bytes a second stays "1024 Bytes/Sec". A
  // rate of 3 bytes/ms is 3000 bytes a second, which becomes 2.93 KB and prints "2.9 KB/Sec" when
  // the separator is '.'.
  if (value > 1024) {
    value /= 1024;
    unit = "KB/Sec";
    if (value > 1024) {
      value /= 1024;
      unit = "MB/Sec";
      if (value > 1024) {
        value /= 1024;
        unit = "GB/Sec";
      }
    }
  }
  return FormatOneDecimal(value, UserDecimalSeparator()) + " " + unit;
}

std::string GetSpeedStr(uint32_t StartTick, uint32_t CurrentTick, int64_t Total, int64_t Copied) {
  int64_t rate = 0;
  if (CurrentTick > StartTick)
    rate = static_cast<int64_t>(static_cast<double>(Copied) / static_cast<double>(CurrentTick - StartTick));
  // From the bytes and milliseconds themselves: a rate below one byte per millisecond is 0 when rounded.
  int64_t remaining = 0;
  // Remaining time is the rest times the elapsed time over the bytes copied. For 100 of 400 bytes
  // in 2000 ms, 300 × 2000 / 100 gives 6000 ms. It is 0 when no time has passed, nothing is copied
  // or nothing is left.
  if (CurrentTick > StartTick && Copied > 0 && Total > Copied)
    remaining = static_cast<int64_t>(static_cast<double>(Total - Copied) * static_cast<double>(CurrentTick - StartTick) /
                                     static_cast<double>(Copied));
  return FormatRemaining(remaining) + " (" + FormatSpeed(rate) + ")";
}

bool RemainingKnown(uint32_t StartTick, uint32_t CurrentTick, int64_t Copied) {
  constexpr uint32_t kMinimumMilliseconds = 1000;
  // StartTick is compared first so that the unsigned difference cannot wrap around.
  return Copied > 0 && CurrentTick > StartTick && CurrentTick - StartTick >= kMinimumMilliseconds;
}

std::string GetSpeedStr(uint32_t StartTick, int64_t Total, int64_t Copied) {
  return GetSpeedStr(StartTick, GetTickCount32(), Total, Copied);
}
