#pragma once
// The exit status of a finished run, the same for both programs, so that a scheduler reads a failure
// alike from pallaston-cli run and from the window program started with "/A".

class TRunController;

// 0 every job succeeded (and the report mail and every shutdown request); 1 a job failed; 3 every job
// succeeded but the report mail or a shutdown request failed.
constexpr int RunEndOfRunFailedExitStatus = 3;
int RunExitStatus(const TRunController& Controller);
