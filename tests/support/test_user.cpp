#include "support/test_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <random>

#include "support/loop_volume.h"

TTestUser::TTestUser() {
  std::random_device random;
  FName = "pst" + std::to_string(getpid()) + "x" + std::to_string(random() % 100000);
  if (RunQuiet({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", FName}) != 0) return;
  struct passwd* pw = getpwnam(FName.c_str());
  if (!pw) return;
  FUid = pw->pw_uid;
  FGid = pw->pw_gid;
  FOk = FUid != 0;
}

TTestUser::~TTestUser() {
  if (!FName.empty()) RunQuiet({"userdel", FName});
}

pid_t TTestUser::Spawn(const std::function<void()>& Body) const {
  pid_t child = fork();
  if (child == 0) {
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
