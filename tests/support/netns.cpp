/*
 * Builds and tears down throwaway network namespaces with the ip tool run through the shell:
 * TNetNamespacePair makes two namespaces joined by a veth pair, and TIsolatedNamespace makes one
 * empty namespace. Each constructor records success in FOk, and each destructor deletes by the
 * names it stored, so a half-built pair is still removed. RunIn enters a namespace on a fresh
 * thread, so the caller's own thread never changes namespace.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

#include "support/test_run.h"

namespace {
// Counts per process, so two objects made in one run get different names: process 4321 yields
// "4321x0", then "4321x1".
std::string UniqueTag() {
  static std::atomic<int> counter{0};
  return std::to_string(getpid()) + "x" + std::to_string(counter++);
}

// Output is discarded; true only when the shell reports exit status 0.
bool Run(const std::string& Command) { return std::system((Command + " >/dev/null 2>&1").c_str()) == 0; }
}  // namespace

TNetNamespacePair::TNetNamespacePair() {
  if (geteuid() != 0) {
    FError = "network namespaces need root";
    return;
  }
  std::string tag = UniqueTag();
  FClient = "pallaston-c" + TestRunMark() + tag;
  FTarget = "pallaston-t" + TestRunMark() + tag;
  // Interface names have at most 15 characters.
  std::string clientIf = ("pc" + tag).substr(0, 15), targetIf = ("pt" + tag).substr(0, 15);
  // Order matters: both namespaces must exist before the veth is made in the client one with its
  // peer moved into the target, and addresses are set before the links come up.
  const std::string steps[] = {
      "ip netns add " + FClient,
      "ip netns add " + FTarget,
      "ip -n " + FClient + " link add " + clientIf + " type veth peer name " + targetIf + " netns " + FTarget,
      "ip -n " + FClient + " addr add " + ClientAddress + "/30 broadcast " + BroadcastAddress + " dev " + clientIf,
      "ip -n " + FTarget + " addr add " + TargetAddress + "/30 broadcast " + BroadcastAddress + " dev " + targetIf,
      "ip -n " + FClient + " link set lo up",
      "ip -n " + FTarget + " link set lo up",
      "ip -n " + FClient + " link set " + clientIf + " up",
      "ip -n " + FTarget + " link set " + targetIf + " up",
  };
  for (const std::string& step : steps) {
    if (!Run(step)) {
      FError = "failed: " + step;
      return;
    }
  }
  // A veth end reports carrier a moment after "link set up"; a datagram sent before that is dropped.
  const std::string ready[] = {
      "ip -n " + FClient + " -o link show dev " + clientIf + " | grep -q 'state UP'",
      "ip -n " + FTarget + " -o link show dev " + targetIf + " | grep -q 'state UP'",
  };
  for (const std::string& check : ready) {
    int tries = 0;
    while (!Run(check)) {
      // At most 100 retries 50 ms apart, about five seconds for each end.
      if (++tries > 100) {
        FError = "the test link did not come up";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  FOk = true;
}

TNetNamespacePair::~TNetNamespacePair() {
  // Deleting a namespace removes its end of the veth pair, and with it the other end.
  if (!FClient.empty()) Run("ip netns del " + FClient);
  if (!FTarget.empty()) Run("ip netns del " + FTarget);
}

bool TNetNamespacePair::Exec(const std::string& Name, const std::string& Command) {
  return Run("ip netns exec " + Name + " sh -c '" + Command + "'");
}

void TNetNamespacePair::RunIn(const std::string& Name, const std::function<void()>& Work) {
  std::exception_ptr failure;
  // setns changes only the calling thread, so a separate thread keeps the caller out of the
  // namespace; an exception from Work is carried back and rethrown after the join.
  std::thread thread([&] {
    try {
      int fd = open(("/run/netns/" + Name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open namespace " + Name);
      int rc = setns(fd, CLONE_NEWNET);
      close(fd);
      if (rc != 0) throw std::runtime_error("cannot enter namespace " + Name);
      Work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

TIsolatedNamespace::TIsolatedNamespace() {
  if (geteuid() != 0) return;
  FName = "pallaston-i" + TestRunMark() + UniqueTag();
  FOk = Run("ip netns add " + FName);
  if (!FOk) FName.clear();
}

TIsolatedNamespace::~TIsolatedNamespace() {
  if (!FName.empty()) Run("ip netns del " + FName);
}
