#pragma once
// Holds a run's copy process at a point of the test's choosing: the copy process stops itself once it has
// passed the given number of bytes (see PALLASTON_TEST_HOLD_AFTER in the copy process), so that a test can
// change the source or ask for a stop while the copy is certainly still going on.

#include <sys/types.h>

#include <cstdint>
#include <vector>

class THeldCopyProcess {
 public:
  // Copy processes started from now on stop themselves after Bytes.
  explicit THeldCopyProcess(int64_t Bytes);
  ~THeldCopyProcess();  // lets every held copy process go on
  THeldCopyProcess(const THeldCopyProcess&) = delete;
  THeldCopyProcess& operator=(const THeldCopyProcess&) = delete;

  // Waits (at most 60 s) until a copy process of Parent (this process when 0) has stopped itself; false
  // when none did.
  bool WaitUntilHeld(pid_t Parent = 0);
  // Waits (at most 60 s) until Signal is pending for every held copy process.
  void WaitUntilSignalled(int Signal);
  // Lets the held copy processes go on.
  void Release();

 private:
  std::vector<pid_t> FHeld;
};
