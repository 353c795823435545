#include "copy/destination_wait.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "config/u_computers.h"
#include "remote/u_ping.h"
#include "remote/u_wol.h"

namespace {
// The least time one look at the target folder gets, also when the directory wait has (almost) run out:
// a look runs in a forked helper, which a busy machine may not schedule for seconds.
constexpr std::chrono::milliseconds kLeastProbeTime{15000};

bool Stopped(const TDestinationWait& Wait) { return Wait.Stop && Wait.Stop(); }

void Log(const TDestinationWait& Wait, const std::string& Text, bool Replace) {
  if (Wait.Log) Wait.Log(Text, Replace);
}

// Sleeps, but returns at once (false) on a stop request.
bool SleepUnlessStopped(const TDestinationWait& Wait, int MilliSeconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(MilliSeconds);
  while (!Stopped(Wait)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left.count(), 50)));
  }
  return false;
}

bool WaitForPing(const TDestinationWait& Wait) {
  TPing ping;
  ping.SetAddress(Wait.Address);
  ping.SetStopRequested([&Wait] { return Stopped(Wait); });
  bool answered = false;
  for (int32_t attempts = 0; !answered && attempts < Wait.TimeOutWOL && !Stopped(Wait);) {
    answered = ping.Ping() == 1;
    ++attempts;
    if (!answered) SleepUnlessStopped(Wait, 1000);
  }
  return answered;
}

TTargetCheck WaitForTargetFolder(TTargetFolder& Folder, const std::string& Path, const TDestinationWait& Wait) {
  // Each look runs in a helper process with the time that is left, so a share that does not answer ends
  // the wait at its limit instead of blocking the caller.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int32_t>(Wait.TimeOutStartUp, 0));
  auto stop = [&Wait] { return Stopped(Wait); };
  for (int32_t waits = 0;; ++waits) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    TTargetCheck check = Folder.Open(Path, std::max(left, kLeastProbeTime), stop);
    if (check.Ok() || check.State == TTargetState::tsStopped || check.State == TTargetState::tsTimedOut) return check;
    if (waits >= Wait.TimeOutStartUp || std::chrono::steady_clock::now() >= deadline) return check;
    if (!SleepUnlessStopped(Wait, 1000)) return {TTargetState::tsStopped, "stopped"};
  }
}
}  // namespace

void WakeUpDestination(const TDestination& Computer, const TDestinationLog& Log) {
  if (Log) Log("WakeUp: " + Computer.Computername(), false);
  try {
    WakeOnLan(Computer.MACAddress(), Computer.BCAddress(), Computer.WOLPort());
  } catch (const std::exception& e) {
    if (Log) Log(std::string("WakeUp fehlgeschlagen: ") + e.what(), false);
  }
}

TDestinationResult WaitForDestination(TTargetFolder& Folder, const std::string& Path, const TDestinationWait& Wait) {
  TDestinationResult result;
  Log(Wait, "Waiting for Ping-Response...", false);
  const bool answered = WaitForPing(Wait);
  if (!answered && Stopped(Wait)) {
    Log(Wait, "Waiting for Ping-Respons...aborted", true);
    result.Reach = TDestinationReach::drStopped;
    return result;
  }
  if (!answered) {
    Log(Wait, "Waiting for Ping-Respons...failed (timeout)", true);
    result.Reach = TDestinationReach::drNoResponse;
    return result;
  }
  Log(Wait, "Waiting for Ping-Respons...success (PC is starting)", true);

  Log(Wait, "Waiting for directoryaccees...", false);
  result.Check = WaitForTargetFolder(Folder, Path, Wait);
  if (result.Check.State == TTargetState::tsStopped) {
    Log(Wait, "Waiting for directoryaccees...aborted", true);
    result.Reach = TDestinationReach::drStopped;
    return result;
  }
  if (!result.Check.Ok()) {
    Log(Wait, "Waiting for directoryaccees...failed (timeout)", true);
    Log(Wait, "Error: target folder " + result.Check.Reason, false);
    result.Reach = TDestinationReach::drNoFolder;
    return result;
  }
  Log(Wait, "Waiting for directoryaccees...success (Directory is reachable)", true);
  result.Reach = TDestinationReach::drReached;
  return result;
}
