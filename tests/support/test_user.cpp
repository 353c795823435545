/*
 * Makes a throw-away system account with useradd and removes it with userdel, and runs code or
 * commands as that account. Spawn forks and drops to the account's ids, and Run puts runuser in
 * front of a command. TSpawnedChild kills and reaps one child spawned this way.
 */
#include "support/test_user.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "support/captured_run.h"
#include "support/test_run.h"

TTestUser::TTestUser() {
  if (geteuid() != 0) {
    FError = "needs root";
    return;
  }
  std::random_device random;
  // For example, pid 4321 gives a name like "pst4321x123", with a random part from 0 to 99999.
  FName = "pst" + std::to_string(getpid()) + "x" + std::to_string(random() % 100000);
  // Other tests may hold the account files' lock for a moment.
  std::string output;
  bool made = false;
  // Up to 20 tries half a second apart, so a lock held by a test running alongside only delays the
  // account.
  for (int attempt = 0; attempt < 20 && !made; ++attempt) {
    made = RunCaptured({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group",
                        "--comment", "pallaston test " + TestRunMark(), FName},
                       &output, 30000) == 0;
    if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (!made) {
    FError = "useradd " + FName + " failed: " + output;
    // Cleared so that the destructor does not run userdel for an account that was never made.
    FName.clear();
    return;
  }
  const struct passwd* pw = getpwnam(FName.c_str());
  if (!pw) {
    FError = "the new user " + FName + " is not found";
    return;
  }
  FUid = pw->pw_uid;
  FGid = pw->pw_gid;
  // Ok is set only when the account did not come out as uid 0.
  FOk = FUid != 0;
}

TTestUser::~TTestUser() {
  if (FName.empty()) return;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Stops once userdel succeeds or the name no longer resolves, with at most 20 tries.
    if (RunCaptured({"userdel", FName}, nullptr, 30000) == 0 || !getpwnam(FName.c_str())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

pid_t TTestUser::Spawn(const std::function<void()>& Body) const {
  pid_t child = fork();
  if (child == 0) {
    // Groups and gid are dropped before uid, because after setuid the process may no longer change
    // them. Failure exits with 126, and _exit skips the test's destructors in the child.
    if (setgroups(0, nullptr) != 0 || setgid(FGid) != 0 || setuid(FUid) != 0) _exit(126);
    try {
      Body();
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  return child;
}

int TTestUser::Run(const std::vector<std::string>& Args, std::string* Output, int TimeoutMs) const {
  std::vector<std::string> full = {"runuser", "-u", FName, "--"};
  full.insert(full.end(), Args.begin(), Args.end());
  return RunCaptured(full, Output, TimeoutMs);
}

TSpawnedChild::~TSpawnedChild() {
  // A pid of 0 or less, such as a failed fork's -1, has nothing to kill.
  if (FPid <= 0) return;
  kill(FPid, SIGKILL);
  waitpid(FPid, nullptr, 0);
}
