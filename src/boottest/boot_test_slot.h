#pragma once
// The one boot test that may run at a time, and what it leaves if its process is killed. The state
// folder holds "boottest.lock" (held with flock by the running test, so a killed process lets go of it
// at once) and "boottest.record" (its domain and folder, written before either exists). Whoever takes the
// lock and finds a record clears what the record names: the domain is destroyed, the folder removed.

#include <string>
#include <vector>

struct TBootTestRecord {
  std::string Uri;     // the libvirt daemon that runs the test domain
  std::string Domain;  // the test domain's name ("pallaston-boottest-...")
  std::string Uuid;
  std::string Folder;  // the folder with its overlays ("<BootTestDir>/pallaston-boottest-...")
};

// The prefix of every test domain's and test folder's name; nothing else is ever destroyed or removed.
extern const char* const BootTestPrefix;  // "pallaston-boottest-"

class TBootTestSlot {
 public:
  TBootTestSlot() = default;
  ~TBootTestSlot();
  TBootTestSlot(const TBootTestSlot&) = delete;
  TBootTestSlot& operator=(const TBootTestSlot&) = delete;

  // Takes the slot of StateDir (made when missing, refused when others can change it); false with the
  // reason when another boot test holds it or the folder is not fit.
  bool Take(const std::string& StateDir, std::string& Error);
  // Clears what a killed boot test left (see above); one line per thing cleared or left.
  std::vector<std::string> ClearLeftOver();
  bool Save(const TBootTestRecord& Record, std::string& Error);
  // The record is gone: everything it named has been cleared.
  void Forget();

 private:
  std::string FStateDir;
  int FLock = -1;
};

// Destroys the test domain and removes the folder that Record names (both only when their names carry
// the prefix). False with the reason when something stays.
bool ClearBootTest(const TBootTestRecord& Record, std::string& Error);

// At a run's start: clears what a killed boot test left, unless a boot test is running. Lines for the log.
std::vector<std::string> ClearLeftBootTest(const std::string& StateDir);
