#include "copy/retention_policy.h"

#include <algorithm>
#include <numeric>
#include <set>

namespace {
// The period a copy falls into for one rule, as a number that differs between periods.
long long DayKey(const tm& T) { return (T.tm_year + 1900LL) * 1000 + T.tm_yday; }
long long MonthKey(const tm& T) { return (T.tm_year + 1900LL) * 100 + T.tm_mon; }
long long YearKey(const tm& T) { return T.tm_year + 1900LL; }
long long IsoWeekKey(const tm& T) {
  char text[16];
  strftime(text, sizeof(text), "%G%V", &T);  // ISO year and week: 31 Dec may belong to week 1
  return std::atoll(text);
}
}  // namespace

std::vector<bool> RetainedCopies(const TRetentionPolicy& Policy, const std::vector<time_t>& Times) {
  std::vector<bool> kept(Times.size(), false);
  if (Times.empty()) return kept;
  std::vector<size_t> newestFirst(Times.size());
  std::iota(newestFirst.begin(), newestFirst.end(), 0);
  std::stable_sort(newestFirst.begin(), newestFirst.end(), [&](size_t A, size_t B) { return Times[A] > Times[B]; });
  std::vector<tm> local(Times.size());
  for (size_t i = 0; i < Times.size(); ++i) localtime_r(&Times[i], &local[i]);

  kept[newestFirst.front()] = true;
  int32_t last = std::max<int32_t>(Policy.KeepLast, 0);
  for (size_t i = 0; i < newestFirst.size() && last > 0; ++i, --last) kept[newestFirst[i]] = true;

  auto rule = [&](int32_t Count, long long (*Key)(const tm&)) {
    if (Count <= 0) return;
    // Only the copies no earlier rule kept are looked at; going from the newest, the first of a period is
    // its newest.
    std::set<long long> periods;
    std::vector<size_t> chosen;
    for (size_t index : newestFirst) {
      if (kept[index]) continue;
      const long long key = Key(local[index]);
      if (periods.count(key)) continue;
      if (static_cast<int32_t>(periods.size()) >= Count) break;
      periods.insert(key);
      chosen.push_back(index);
    }
    for (size_t index : chosen) kept[index] = true;
  };
  rule(Policy.KeepDaily, DayKey);
  rule(Policy.KeepWeekly, IsoWeekKey);
  rule(Policy.KeepMonthly, MonthKey);
  rule(Policy.KeepYearly, YearKey);
  return kept;
}
