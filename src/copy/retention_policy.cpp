#include "copy/retention_policy.h"

#include <algorithm>
#include <numeric>
#include <cstdlib>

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

  int32_t last = std::max<int32_t>(Policy.KeepLast, 0);
  for (size_t i = 0; i < newestFirst.size() && last > 0; ++i, --last) kept[newestFirst[i]] = true;

  auto rule = [&](int32_t Count, long long (*Key)(const tm&)) {
    // A period is represented by its newest copy. When an earlier rule kept that one already, the period
    // is covered and does not count; an older copy of the same period is never taken instead.
    int32_t taken = 0;
    bool first = true;
    long long previous = 0;
    for (size_t index : newestFirst) {
      if (taken >= Count) break;
      const long long key = Key(local[index]);
      if (!first && key == previous) continue;
      first = false;
      previous = key;
      if (kept[index]) continue;
      kept[index] = true;
      ++taken;
    }
  };
  rule(Policy.KeepDaily, DayKey);
  rule(Policy.KeepWeekly, IsoWeekKey);
  rule(Policy.KeepMonthly, MonthKey);
  rule(Policy.KeepYearly, YearKey);
  kept[newestFirst.front()] = true;
  return kept;
}
