#pragma once
// An unprivileged local user made for one test (useradd) and removed again at its end, for attacks that
// another user than root makes. Needs root.

#include <sys/types.h>

#include <functional>
#include <string>

class TTestUser {
 public:
  TTestUser();
  ~TTestUser();
  TTestUser(const TTestUser&) = delete;
  TTestUser& operator=(const TTestUser&) = delete;

  bool Ok() const { return FOk; }
  const std::string& Name() const { return FName; }
  uid_t Uid() const { return FUid; }
  gid_t Gid() const { return FGid; }

  // Runs Body in a child process as this user; answers the child's pid (the caller waits for it; the
  // child ends with 0, or 1 when Body threw).
  pid_t Spawn(const std::function<void()>& Body) const;

 private:
  std::string FName;
  uid_t FUid = 0;
  gid_t FGid = 0;
  bool FOk = false;
};
