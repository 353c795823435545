#pragma once
// The remaining-time and speed text that a copy shows with each new percentage.

#include <cstdint>
#include <string>

// Milliseconds of a monotonic clock, wrapping at 2^32 like the system tick count it stands for.
uint32_t GetTickCount32();

// "1 Stunden 1 Minuten 1 Sekunden " from milliseconds; minutes and hours carry only above 60.
std::string FormatRemaining(int64_t MilliSeconds);
// "1000 Bytes/Sec", "2 KB/Sec", ... from a rate in bytes per millisecond.
std::string FormatSpeed(int64_t BytesPerMilliSecond);
// FormatRemaining of the time the rest will take + " (" + FormatSpeed of the rate so far + ")".
std::string GetSpeedStr(uint32_t StartTick, int64_t Total, int64_t Copied);
// The same against a given current tick.
std::string GetSpeedStr(uint32_t StartTick, uint32_t CurrentTick, int64_t Total, int64_t Copied);

// What stands in for the remaining time until it can be estimated.
inline constexpr const char kRemainingUnknown[] = "wird berechnet...";
// Whether Copied bytes since StartTick say anything about the rest: a second of copying at least, and
// some bytes. Before that the rate is 0 or a guess from a few blocks, and the remaining time "0 Sekunden".
bool RemainingKnown(uint32_t StartTick, uint32_t CurrentTick, int64_t Copied);
