#pragma once
// An unprivileged local account for the tests that attack as another user: made with useradd (no home,
// no login shell, a group of its own) and removed with userdel when the object goes, also when the test
// fails. Needs root.

#include <sys/types.h>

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

  // Runs Args as this user (runuser, no shell) and returns its exit status (-1 when it did not end within
  // TimeoutMs, or could not start); Output gets its standard output and error.
  int Run(const std::vector<std::string>& Args, std::string* Output = nullptr, int TimeoutMs = 60000) const;

 private:
  bool FOk = false;
  std::string FError;
  std::string FName;
  uid_t FUid = 0;
  gid_t FGid = 0;
};
