#pragma once
// Whole-file reads and writes, and reproducible random content, for tests that compare copied bytes.

#include <fstream>
#include <iterator>
#include <random>
#include <string>

inline std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& Path, const std::string& Data) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out << Data;
}

inline std::string RandomBytes(size_t Size, unsigned Seed) {
  std::mt19937 random(Seed);
  std::string data(Size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}
