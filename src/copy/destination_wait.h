#pragma once
// The steps before anything touches a job's destination, the same for a run's copy job and for the
// commands that read or change the kept copies there: the Wake-on-LAN packet, the wait for the computer
// to answer a ping (TimeOutWOL tries, one a second) and the wait for the target folder to open (within
// TimeOutStartUp seconds). Every wait is bounded and ends at once on a stop request; the log lines are
// the run's own, so a waiting command reads like a waiting run.

#include <cstdint>
#include <functional>
#include <string>

#include "copy/target_folder.h"

class TDestination;

using TDestinationLog = std::function<void(const std::string& Text, bool ReplaceLastLine)>;

// Sends the Wake-on-LAN packet to Computer. A packet that cannot be sent is logged, not raised: the
// ping wait that follows still gives the computer its chance to come up.
void WakeUpDestination(const TDestination& Computer, const TDestinationLog& Log);

struct TDestinationWait {
  std::string Address;         // the computer's IP address (or name)
  int32_t TimeOutWOL = 0;      // ping tries, one a second
  int32_t TimeOutStartUp = 0;  // seconds for the target folder
  // Looked at all the time, at least every 100 ms; true ends the wait. Also the waits' sign of life.
  std::function<bool()> Stop;
  TDestinationLog Log;
};

enum class TDestinationReach {
  drReached,     // the computer answered and Folder is open
  drStopped,     // a stop request ended a wait
  drNoResponse,  // no answer to ping within TimeOutWOL tries
  drNoFolder     // the target folder did not open within TimeOutStartUp; Check says why
};

struct TDestinationResult {
  TDestinationReach Reach = TDestinationReach::drNoResponse;
  TTargetCheck Check;  // the last look at the target folder
  bool Ok() const { return Reach == TDestinationReach::drReached; }
};

// Waits for the computer of Wait, then opens Path in Folder (which carries the AllowLocalTarget choice).
TDestinationResult WaitForDestination(TTargetFolder& Folder, const std::string& Path, const TDestinationWait& Wait);
