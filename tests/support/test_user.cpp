#include "support/test_user.h"

#include "support/captured_run.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

TTestUser::TTestUser() {
  if (geteuid() != 0) {
    FError = "needs root";
    return;
  }
  std::random_device Random;
  char Suffix[16];
  snprintf(Suffix, sizeof Suffix, "%06x", Random() & 0xFFFFFF);
  FName = std::string("pallaston-t") + Suffix;
  // Other tests may hold the account files' lock for a moment.
  std::string Output;
  for (int Attempt = 0; Attempt < 20 && !FOk; ++Attempt) {
    const int Status = RunCaptured({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                                   "--user-group", FName},
                                  &Output, 30000);
    if (Status == 0) FOk = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (!FOk) {
    FError = "useradd " + FName + " failed: " + Output;
    return;
  }
  const struct passwd* Pw = getpwnam(FName.c_str());
  if (!Pw) {
    FOk = false;
    FError = "the new user " + FName + " is not found";
    return;
  }
  FUid = Pw->pw_uid;
  FGid = Pw->pw_gid;
}

TTestUser::~TTestUser() {
  if (FName.empty() || FUid == 0) return;
  // The tests end what they started as this user; userdel refuses a user with processes left.
  for (int Attempt = 0; Attempt < 20; ++Attempt) {
    if (RunCaptured({"userdel", FName}, nullptr, 30000) == 0) break;
    if (!getpwnam(FName.c_str())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

int TTestUser::Run(const std::vector<std::string>& Args, std::string* Output, int TimeoutMs) const {
  std::vector<std::string> Full = {"runuser", "-u", FName, "--"};
  Full.insert(Full.end(), Args.begin(), Args.end());
  return RunCaptured(Full, Output, TimeoutMs);
}
