#pragma once
// run --dry-run: everything a run does but the copy, the shutdown and the mail. Wakes the computers and
// waits for them, waits for the target folders, names the snapshot provider of each job's volumes and
// compares free space with the job's size and the limits. Writes what it finds to Out.

#include <ostream>

class TSettings;
struct TRunReport;

// 0 when the run would start every job, 1 otherwise. Planned, when given, receives the planned result
// in the form of a run's result: per job whether it would run, why not, its files and bytes, the
// snapshot providers and the free space of its target.
int DryRun(const TSettings& Settings, std::ostream& Out, TRunReport* Planned = nullptr);
