#pragma once
// Shared by the copy benchmarks: the figures printed beside every measurement.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

// The 1/5/15-minute load of the machine, so a slow figure can be told from a busy machine.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  size_t n = Values.size();
  return n == 0 ? 0 : n % 2 ? Values[n / 2] : (Values[n / 2 - 1] + Values[n / 2]) / 2;
}
