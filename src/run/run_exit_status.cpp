/*
 * Exit status of a finished run; a false overall result outranks any failed shutdown or mail step.
 */
#include "run/run_exit_status.h"

#include "run/run_controller.h"

int RunExitStatus(const TRunController& Controller) {
  // Returns 1 here before any end-of-run outcome is looked at.
  if (!Controller.ResultInfoList().Result()) return 1;
  for (const TRunController::TEndOfRunOutcome& Outcome : Controller.EndOfRunOutcomes())
    if (!Outcome.Succeeded) return RunEndOfRunFailedExitStatus;
  return 0;
}
