#include "util/u_tools.h"

#include <langinfo.h>
#include <locale.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

std::string GetVersionString() {
  return "Version " + std::to_string(PALLASTON_VERSION_MAJOR) + "." + std::to_string(PALLASTON_VERSION_MINOR) +
         "." + std::to_string(PALLASTON_VERSION_PATCH) + "." + std::to_string(PALLASTON_VERSION_TWEAK);
}

TBitness GetProgramBitness() {
  if constexpr (sizeof(void*) == 8) return bn64Bit;
  struct utsname name {};
  if (uname(&name) != 0) return bnUnknown;
  std::string machine = name.machine;
  bool kernel64 = machine == "x86_64" || machine == "aarch64" || machine == "ppc64" || machine == "ppc64le" ||
                  machine == "s390x" || machine == "riscv64" || machine == "mips64" || machine == "sparc64";
  return kernel64 ? bn32Bit : bn64Bit;
}

TBitness GetWindowsBitness() { return bn64Bit; }

std::string UserDecimalSeparator() {
  const char* name = nullptr;
  for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  }
  if (name == nullptr) return ".";
  // A locale object of our own leaves the process-wide locale (and other threads) untouched.
  locale_t locale = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return ".";
  const char* radix = nl_langinfo_l(RADIXCHAR, locale);
  std::string separator = (radix != nullptr && *radix != '\0') ? radix : ".";
  freelocale(locale);
  return separator;
}

std::string FormatByteSize(int64_t Bytes) { return FormatByteSize(Bytes, UserDecimalSeparator()); }

std::string FormatByteSize(int64_t Bytes, const std::string& DecimalSeparator) {
  static const char* const kUnits[] = {"Bytes", "KB", "MB", "GB"};
  double x = static_cast<double>(Bytes);
  int unit = 0;
  while (unit < 3 && x > 1024.0) {
    x /= 1024.0;
    ++unit;
  }
  std::string number;
  if (unit == 0) {
    // Whole bytes: the pattern prints no digit for zero.
    if (Bytes != 0) number = std::to_string(Bytes);
  } else {
    // Scaled values are above 1 and below 2^54 tenths, so the rounding to tenths is exact enough.
    auto tenths = static_cast<int64_t>(std::llround(x * 10.0));
    number = std::to_string(tenths / 10);
    if (tenths % 10 != 0) number += DecimalSeparator + std::to_string(tenths % 10);
  }
  return number + " " + kUnits[unit];
}

THoursMinutesSeconds SplitSeconds(int64_t Seconds) {
  THoursMinutesSeconds t;
  t.Seconds = Seconds;
  if (t.Seconds > 60) {
    t.Minutes = t.Seconds / 60;
    t.Seconds -= 60 * t.Minutes;
    if (t.Minutes > 60) {
      t.Hours = t.Minutes / 60;
      t.Minutes -= 60 * t.Hours;
    }
  }
  return t;
}

std::string FormatDuration(int64_t Seconds) {
  const auto [h, m, s] = SplitSeconds(Seconds);
  std::string text;
  if (h > 0) text += std::to_string(h) + ":";
  if (m > 0 || h > 0) text += std::to_string(m) + ":";
  return text + std::to_string(s);
}

namespace {
// statvfs of Path, or of its nearest existing parent when Path is a pattern or does not exist yet.
bool VolumeOf(const std::string& Path, struct statvfs& Info) {
  if (Path.empty()) return false;
  std::string path = Path;
  for (;;) {
    bool pattern = path.find_first_of("*?") != std::string::npos;
    if (!pattern) {
      if (statvfs(path.c_str(), &Info) == 0) return true;
      if (errno != ENOENT && errno != ENOTDIR) return false;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      // A relative path none of whose folders exists (such as a Windows share name) names no volume;
      // the working directory's would be the wrong answer.
      return false;
    } else if (slash == 0) {
      if (path == "/") return false;
      path = "/";
    } else {
      path.erase(slash);
    }
  }
}
}  // namespace

int64_t GetDiskFree(const std::string& Path) {
  struct statvfs info {};
  if (!VolumeOf(Path, info)) return -1;
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

int64_t GetDiskSize(const std::string& Path) {
  struct statvfs info {};
  if (!VolumeOf(Path, info)) return -1;
  return static_cast<int64_t>(info.f_blocks) * static_cast<int64_t>(info.f_frsize);
}
