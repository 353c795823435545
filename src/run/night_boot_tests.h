#pragma once
// The boot tests after a run's last job: each job that succeeded and whose boot test is due has the
// copies it just made started in a test domain (boottest/boot_test.h), one job after the other. A boot
// test that fails is a warning of its job, never a failure of the copy.

#include <functional>
#include <string>
#include <vector>

#include "boottest/boot_test.h"

class TSettings;
class TResultInfoList;

struct TJobBootTest {
  size_t Job = 0;  // index in the run's results and jobs
  std::string Description;
  TBootTestResult Result;
  bool Good() const { return Result.State == TBootTestState::Ok || Result.State == TBootTestState::NotConfirmed; }
};

// Runs the due boot tests; Log gets the log lines (from this thread), Stop is looked at every second.
std::vector<TJobBootTest> RunNightBootTests(const TSettings& Settings, const TResultInfoList& Results,
                                           const std::function<bool()>& Stop,
                                           const std::function<void(const std::string&)>& Log);

// "Boot test of job ...: ok after 23 s (copies of ...)" and its warning form.
std::string NightBootTestLine(const TJobBootTest& Test);
