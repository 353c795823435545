#pragma once
// Points in time as the settings, results and report keep them: local date-times counted in days since
// 30 December 1899 00:00, the fraction being the time of day.

#include <cstdint>
#include <string>

using TDateTime = double;

// The current local time.
TDateTime Now();
// Local date-time of a Unix time (seconds, with fraction).
TDateTime UnixToDateTime(double UnixSeconds);
// Whole milliseconds between two points, whatever their order.
int64_t MilliSecondsBetween(TDateTime A, TDateTime B);
// Whole seconds between two points, whatever their order (the fraction is dropped: 59.9 s gives 59).
int64_t SecondsBetween(TDateTime A, TDateTime B);
// Formats with the pictures yyyy, mm, dd, hh, nn, ss; ":" stands for the time separator (":" here),
// every other character stands for itself.
std::string FormatDateTime(const std::string& Picture, TDateTime Value);
// Builds a date-time from its parts (local time).
TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int MilliSecond = 0);
