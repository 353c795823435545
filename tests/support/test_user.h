#pragma once
// An unprivileged local user made for one test (useradd: no home, no login shell, a group of its own) and
// removed again at its end (userdel), also when the test fails, for attacks that another user than root
// makes. Needs root.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class TTestUser {
 public:
  TTestUser();
  ~TTestUser();
  TTestUser(const TTestUser&) = delete;
  TTestUser& operator=(const TTestUser&) = delete;

  bool Ok() const { return FOk; }
  const std::string& Error() const { return FError; }
  const std::string& Name() const { return FName; }
  uid_t Uid() const { return FUid; }
  gid_t Gid() const { return FGid; }

  // Runs Body in a child process as this user; answers the child's pid (the caller waits for it; the
  // child ends with 0, or 1 when Body threw).
  pid_t Spawn(const std::function<void()>& Body) const;

  // Runs Args as this user (runuser, no shell) and returns its exit status (-1 when it did not end within
  // TimeoutMs, or could not start); Output gets its standard output and error. The tests end what they
  // started as this user: userdel refuses a user with processes left.
  int Run(const std::vector<std::string>& Args, std::string* Output = nullptr, int TimeoutMs = 60000) const;

 private:
  std::string FName;
  uid_t FUid = 0;
  gid_t FGid = 0;
  bool FOk = false;
  std::string FError;
};

// A child of TTestUser::Spawn that runs until the test is done with it: killed and waited for at the end
// of its scope (userdel refuses a user with processes left).
class TSpawnedChild {
 public:
  explicit TSpawnedChild(pid_t Pid) : FPid(Pid) {}
  ~TSpawnedChild();
  TSpawnedChild(const TSpawnedChild&) = delete;
  TSpawnedChild& operator=(const TSpawnedChild&) = delete;

 private:
  pid_t FPid;
};
