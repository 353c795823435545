#pragma once
// Which copies of a file a retention policy keeps: the last N, then one per day, per ISO week, per month
// and per year for the N most recent such periods that hold a copy. A period is represented by its newest
// copy; a period whose newest copy an earlier rule kept is covered already and does not count for a later
// rule, so each rule covers only what the rules before it did not keep.

#include <cstdint>
#include <ctime>
#include <vector>

struct TRetentionPolicy {
  int32_t KeepLast = 0;
  int32_t KeepDaily = 0;
  int32_t KeepWeekly = 0;
  int32_t KeepMonthly = 0;
  int32_t KeepYearly = 0;
  // All zero: no history, a new copy replaces the old one as it always did.
  bool KeepsHistory() const { return KeepLast > 0 || KeepDaily > 0 || KeepWeekly > 0 || KeepMonthly > 0 || KeepYearly > 0; }
  bool operator==(const TRetentionPolicy&) const = default;
};

// For copies completed at Times (any order; local time decides days, weeks, months and years), whether
// each is kept. The newest copy is always kept, whatever the policy.
std::vector<bool> RetainedCopies(const TRetentionPolicy& Policy, const std::vector<time_t>& Times);
